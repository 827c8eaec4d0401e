#include "core/safe_io.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/messages.hpp"
#include "platform/disk.hpp"
#include "platform/file_holders.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/safe_read.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

void sync_folder_of(const fs::path& file) { platform::sync_folder(file.has_parent_path() ? file.parent_path() : "."); }

// The temporary file goes; the failure is told of the file it was for.
Status remove_failed(const fs::path& temp, std::error_code err, const fs::path& target) {
  std::error_code ec;
  platform::remove_entry(temp, ec);
  return fail(file_error_text(target, err));
}

// Listing a folder costs as much as the write itself when a mod has thousands of small files:
// each folder is swept on the first write into it in this process run.
void sweep_folder_once(const fs::path& dir) {
  static std::mutex mu;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!swept.insert(platform::utf8_of(dir.lexically_normal())).second) return;
  }
  platform::sweep_dead_temps_in(dir);
}

bool inside(const fs::path& root, const fs::path& candidate) {
  auto c = candidate.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (c == candidate.end() || part != *c) return false;
    ++c;
  }
  return true;
}

// The rest of in into out: by the kernel where it offers that, else by reading and writing.
std::error_code copy_content(platform::File& in, platform::File& out) {
  std::error_code ec;
  const platform::SystemCopy by_system = platform::copy_by_system(in, out, ec);
  if (by_system != platform::SystemCopy::NotOffered) return ec;
  // Large reads, and never a buffer larger than the file.
  constexpr std::uint64_t kChunk = 4 << 20;
  const auto size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(in.size().value_or(kChunk), 64 << 10, kChunk));
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    const std::int64_t n = in.read(buf.get(), size);
    if (n < 0) return in.error();
    if (n == 0) return {};
    if (!out.write_all(buf.get(), static_cast<std::size_t>(n))) return out.error();
  }
}

}  // namespace

Status commit_temp(TempFile& temp, const fs::path& target) {
  std::error_code err;
  if (!temp.file.sync()) err = temp.file.error();
  if (!temp.file.close() && !err) err = temp.file.error();
  if (err) return remove_failed(temp.path, err, target);
  if (!platform::replace_file(temp.path, target, err)) return remove_failed(temp.path, err, target);
  sync_folder_of(target);
  return {};
}

Status abandon_temp(TempFile& temp) {
  const std::error_code err = temp.file.error();
  temp.file.close();
  return remove_failed(temp.path, err, temp.path);
}

Result<json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  json parsed;
  nlohmann::detail::json_sax_dom_parser<json> builder(parsed, /*allow_exceptions=*/false);
  if (auto parsed_ok = sax_parse_bounded(text, builder, max_depth); !parsed_ok) return parsed_ok.error();
  return parsed;
}

json parse_json_or_discarded(std::string_view text, std::size_t max_depth) {
  auto parsed = parse_json_bounded(text, max_depth);
  if (!parsed) return json(json::value_t::discarded);
  return std::move(parsed).value();
}

std::optional<std::string> json_text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> json_bool_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> json_int64_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes, bool follow_link) {
  std::string error;
  std::error_code code;
  auto bytes = platform::read_regular_file(path, max_bytes, follow_link, &error, &code);
  if (!bytes)
    return fail(platform::may_be_held_by_another_program(code) ? file_error_text(path, code, FileStep::Read)
                                                               : error);
  return std::move(*bytes);
}

Result<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes) {
  std::string error;
  auto bytes = platform::read_own_file(path, max_bytes, &error);
  if (!bytes) return fail(error);
  return std::move(*bytes);
}

OwnFileRead read_own_file_told(const fs::path& path, std::uint64_t max_bytes) {
  OwnFileRead out;
  std::error_code code;
  out.bytes = platform::read_own_file(path, max_bytes, &out.error, &code);
  if (out.bytes) {
    out.error.clear();
  } else if (code) {
    // The read's own error decides: no second look that might say something else.
    out.missing = platform::is_no_entry(code);
    out.may_pass = !out.missing && platform::look_error_may_pass(code);
  }
  return out;
}

std::string file_error_text(const fs::path& path, const std::error_code& ec, FileStep step) {
  if (!platform::may_be_held_by_another_program(ec)) return ec.message();
  const std::string shown = platform::utf8_of(path);
  const std::vector<std::string> programs = platform::programs_holding(path);
  if (!programs.empty()) {
    std::string names;
    for (const std::string& name : programs) names += (names.empty() ? "" : ", ") + name;
    return translate("heldFile.byProgram", {{"path", shown}, {"program", names}});
  }
  if (platform::surely_held_by_another_program(ec)) return translate("heldFile.byAnother", {{"path", shown}});
  return translate(step == FileStep::Read ? "heldFile.maybeRead" : "heldFile.maybe",
                   {{"path", shown}, {"error", ec.message()}});
}

Result<json> read_json_file(const fs::path& path, std::uint64_t max_bytes, std::size_t max_depth) {
  auto text = read_regular_file(path, max_bytes);
  if (!text) return text.error();
  return parse_json_bounded(text.value(), max_depth);
}

Result<TempFile> create_temp_beside(const fs::path& target, unsigned mode) {
  const std::string stem = platform::utf8_of(target.filename());
  // Masters and archives are large: what killed writers left in this folder goes before the
  // first write there.
  sweep_folder_once(target.has_parent_path() ? target.parent_path() : fs::path("."));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = target;
    temp.replace_filename(platform::path_from_utf8(platform::temp_name_for(stem)));
    std::error_code ec;
    platform::File file = platform::create_exclusive(temp, mode, ec);
    if (file.is_open()) return TempFile{temp, std::move(file)};
    if (ec != std::errc::file_exists) return fail(ec.message());
    // Someone holds this name (perhaps a planted link): take the next one.
  }
  return fail(std::make_error_code(std::errc::file_exists).message());
}

Result<fs::path> copy_to_temp_beside(const fs::path& from, const fs::path& beside, bool flush) {
  std::string error;
  platform::File in = platform::open_regular_file(from, /*follow_link=*/true, &error);
  if (!in.is_open()) return fail(error);
  const auto mode = in.mode();
  auto temp = create_temp_beside(beside, 0600);
  if (!temp) return temp.error();
  TempFile t = std::move(temp).value();
  if (const std::error_code err = copy_content(in, t.file)) {
    t.file.close();
    return remove_failed(t.path, err, from).error();
  }
  if ((mode && !t.file.set_mode(*mode)) || (flush && !t.file.sync())) return abandon_temp(t).error();
  if (!t.file.close()) return remove_failed(t.path, t.file.error(), t.path).error();
  return t.path;
}

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  auto temp = copy_to_temp_beside(from, to);
  if (!temp) return temp.error();
  std::error_code err;
  if (!platform::replace_file(temp.value(), to, err)) return remove_failed(temp.value(), err, to);
  sync_folder_of(to);
  return {};
}

Status copy_file_in_place(const fs::path& from, const fs::path& to) {
  std::string error;
  platform::File in = platform::open_regular_file(from, /*follow_link=*/true, &error);
  if (!in.is_open()) return fail(error);
  const auto mode = in.mode();
  std::error_code ec;
  platform::File out = platform::create_exclusive(to, 0600, ec);
  if (!out.is_open() && ec == std::errc::file_exists &&
      platform::seen_entry_type(to) != platform::EntryType::Folder) {
    // What was there goes as an entry: a link is removed, never followed.
    if (!platform::remove_tree(to, ec)) return fail(file_error_text(to, ec));
    out = platform::create_exclusive(to, 0600, ec);
  }
  if (!out.is_open()) return fail(file_error_text(to, ec));
  std::error_code err = copy_content(in, out);
  if (!err && mode && !out.set_mode(*mode)) err = out.error();
  if (!out.close() && !err) err = out.error();
  if (err) return remove_failed(to, err, to);
  return {};
}

Result<fs::path> join_lexical(const fs::path& root, std::string_view relative, bool lead_separator_ok) {
  if (lead_separator_ok) {
    while (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) relative.remove_prefix(1);
  }
  const auto refuse = [&](const char* why) {
    std::string shown;
    for (unsigned char c : relative) shown.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return Result<fs::path>(fail("Refusing unsafe path \"" + shown + "\": " + why));
  };
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return refuse("absolute path");
  fs::path out = root;
  bool any = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && relative[i] != '/' && relative[i] != '\\') {
      const unsigned char c = static_cast<unsigned char>(relative[i]);
      if (c < 0x20 || c == 0x7f) return refuse("control character");
      continue;
    }
    const std::string_view seg = relative.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return refuse("parent folder");
    if (seg.find(':') != std::string_view::npos) return refuse("drive or stream name");
    if (platform::is_name_the_system_alters(seg)) return refuse("device name or trailing dot");
    out /= platform::path_from_utf8(seg);
    any = true;
  }
  if (!any) return refuse("empty path");
  return out;
}

bool no_links_below(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path current = root;
  for (const auto& part : rel) {
    if (part == ".") continue;
    current /= part;
    // The entry itself: on Windows every reparse point (a junction too) counts as a link.
    const auto stat = platform::stat_file(current, /*follow_link=*/false);
    if (stat && stat->kind == platform::FileStat::Kind::Link) return false;
  }
  return true;
}

Status create_folders_below(const fs::path& root, const fs::path& folder) {
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return fail("the folder lies outside its root");
  fs::path current = root;
  fs::path shown;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    current /= part;
    shown /= part;
    auto st = platform::stat_file(current, /*follow_link=*/false);
    if (!st) {
      std::error_code ec;
      platform::make_folder(current, ec);
      if (ec) return fail(ec.message());
      st = platform::stat_file(current, /*follow_link=*/false);
      if (!st) return fail("the folder " + platform::generic_utf8_of(shown) + " is missing");
    }
    if (st->kind == platform::FileStat::Kind::Link)
      return fail("the folder " + platform::generic_utf8_of(shown) + " is a link");
    if (st->kind != platform::FileStat::Kind::Directory)
      return fail(platform::generic_utf8_of(shown) + ": " +
                  std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

Status judge_links_on_way(const fs::path& path) {
  const std::optional<platform::LinkJudgement> found = platform::foreign_link_on_way(path);
  if (!found) return {};
  const std::string link = platform::utf8_of(found->link);
  const std::string who = found->who.empty() ? "another account" : "another account (" + found->who + ")";
  switch (found->why) {
    case platform::ForeignLink::OtherOwner:
      return fail("the link " + link + " belongs to " + who + "; nothing was written through it");
    case platform::ForeignLink::OpenFolder:
      return fail("the link " + link + " stands in " + platform::utf8_of(found->folder) + ", which " + who +
                  " may change; nothing was written through it");
    case platform::ForeignLink::LookFailed:
      break;
  }
  return fail("the link " + link + " could not be looked at; nothing was written through it");
}

Status rewrite_file_keeping(const fs::path& path, std::string_view bytes, const std::vector<fs::path>& roots) {
  if (Status judged = judge_links_on_way(path); !judged) return judged;
  // On Windows any reparse point at the name (a junction too) is such a link.
  const bool link = platform::seen_link(path);
  const std::string shown = platform::utf8_of(path);
  // Every link on the way counts, not only one at the name: a linked folder above the file leads
  // the write as far. One that leads nowhere is refused; a plain file in its place would lose it.
  const auto real = platform::resolve_links(path);
  if (!real || (link && !platform::seen_entry(*real)))
    return fail(link ? "the link " + shown + " leads nowhere"
                     : "a link on the way to " + shown + " leads nowhere");
  bool allowed = false;
  for (const auto& root : roots) {
    if (root.empty()) continue;  // an unknown folder allows nothing
    // Resolved too: a root that is itself a link, or lies below one, is where the player keeps it.
    const auto real_root = platform::resolve_links(root);
    if (real_root && inside(*real_root, *real)) allowed = true;
  }
  if (!allowed)
    return fail(link ? "the link " + shown + " leads outside the game folder"
                     : shown + " lies in a linked folder outside the game folder");
  // The resolved path from here on: the folders made and the file replaced are the ones checked.
  // (A missing name may come back with a separator after it.)
  const fs::path target = real->has_filename() ? *real : real->parent_path();
  std::optional<unsigned> keep_mode;
  if (const auto st = platform::stat_file(target, /*follow_link=*/true)) {
    if (st->kind != platform::FileStat::Kind::Regular)
      return fail(platform::utf8_of(target) + " is not a regular file");
    keep_mode = st->mode;
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    platform::make_folders(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // A new file gets the usual mode (the umask applies); an existing one keeps its own.
  auto temp = create_temp_beside(target, keep_mode ? 0600 : 0666);
  if (!temp) return temp.error();
  TempFile t = std::move(temp).value();
  if (!t.file.write_all(bytes.data(), bytes.size())) return abandon_temp(t);
  if (keep_mode && !t.file.set_mode(*keep_mode)) return abandon_temp(t);
  return commit_temp(t, target);
}

}  // namespace tolvane
