#include "mo2/seven_zip.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/text.hpp"
#include "platform/path_grammar.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process_stream.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

struct ListingEntry {
  SizeMtime stamp;
  std::string text;
};

std::mutex listing_mutex;
std::map<std::pair<std::string, bool>, ListingEntry> listing_cache;

std::mutex read_wait_mutex;
std::optional<std::chrono::milliseconds> read_wait_override;

std::chrono::milliseconds read_wait() {
  std::lock_guard lock(read_wait_mutex);
  return read_wait_override.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(SEVEN_ZIP_READ_WAIT));
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = platform::absolute_path(p, ec);
  return ec ? p : abs;
}

// Removes every symbolic link below root; true when there was one.
bool strip_links(const fs::path& root) {
  bool found = false;
  std::vector<fs::path> links;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (const auto& entry : platform::list_folder(folder, ec)) {
      const auto kind = entry.type;
      if (kind == platform::EntryType::Link) links.push_back(entry.path);
      if (kind == platform::EntryType::Folder) folders.push_back(entry.path);
    }
  }
  for (const auto& l : links) {
    std::error_code rm;
    platform::remove_tree(l, rm);
    found = true;
  }
  return found;
}

// 7-Zip reads "*" and "?" in every file name it is given as patterns, also after "--": a folder
// named "Tol?vane" would open its sibling "TolXvane"'s archive as well. With -spd each name is the
// one file it names. "--" (after the switches) keeps a name that starts with "-" or "@" a file name,
// never a switch or a list file.
constexpr const char* NAMES_NOT_PATTERNS = "-spd";

}  // namespace

std::optional<fs::path> seven_zip_path() {
  if (const auto env = platform::non_empty_env("TOLVANE_7Z")) return platform::path_from_utf8(*env);
  // The copy shipped beside the program is named 7z.exe on Windows and 7z here.
  const fs::path shipped = resources_dir() / "7zip" / "7z";
  if (platform::seen_file(shipped)) return shipped;
  return platform::find_7zip(resources_dir());
}

void seven_zip_set_read_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(read_wait_mutex);
  read_wait_override = wait;
}

std::optional<std::uint32_t> last_percentage(const std::string& chunk) {
  static const RE2 pattern("(\\d+)%");
  re2::StringPiece input(chunk);
  std::string digits;
  std::optional<std::string> last;
  while (RE2::FindAndConsume(&input, pattern, &digits)) last = digits;
  if (!last) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *last) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

std::string_view blank_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> shown_reason(std::string_view reason) {
  reason = blank_trimmed(reason);
  std::string text = utf8_lossy(reason);
  if (text.empty() || text.size() > 200) return std::nullopt;
  return text;
}

// The Linux tool words a system error "errno=28 : No space left on device", and names the path
// after it ("errno=17 : File exists : /base/.x/3/"): the player gets the reason alone.
std::optional<std::string> errno_reason(std::string_view err) {
  const auto at = err.find("errno=");
  if (at == std::string_view::npos) return std::nullopt;
  const auto sep = err.find(" : ", at);
  const auto eol = err.find_first_of("\r\n", at);
  if (sep == std::string_view::npos || (eol != std::string_view::npos && sep > eol)) return std::nullopt;
  std::string_view reason = err.substr(sep + 3, eol == std::string_view::npos ? std::string_view::npos : eol - sep - 3);
  return shown_reason(reason.substr(0, reason.find(" : ")));
}

std::vector<std::string_view> tool_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto eol = text.find_first_of("\r\n");
    out.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// The Windows tool gives the system's own text: after "System ERROR:" on a line of its own (a
// full disk ends the whole run so), or between its own words and the path, as in "ERROR: Cannot
// open output file : Access is denied. : C:\Tolvane\.x\7\a.esp".
std::optional<std::string> windows_reason(std::string_view err) {
  const auto lines = tool_lines(err);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blank_trimmed(lines[i]) != "System ERROR:") continue;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (!blank_trimmed(lines[j]).empty()) return shown_reason(lines[j]);
    }
  }
  for (std::string_view line : lines) {
    line = blank_trimmed(line);
    if (line.rfind("ERROR: ", 0) == 0) line.remove_prefix(7);
    if (line.rfind("Cannot ", 0) != 0 && line.rfind("Can not ", 0) != 0) continue;
    const auto first = line.find(" : ");
    const auto last = line.rfind(" : ");
    if (first == std::string_view::npos || first == last) continue;
    return shown_reason(line.substr(first + 3, last - first - 3));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> seven_zip_system_error(const std::string& err) {
  if (auto reason = errno_reason(err)) return reason;
  return windows_reason(err);
}

Status extract_with_seven_zip(const fs::path& archive, const fs::path& dest, const PercentFn& progress) {
  const auto tool = seven_zip_path();
  if (!tool) return fail(translate("mo2.sevenZipStart", {{"error", "7-Zip was not found"}}));
  const fs::path abs_archive = absolute_path(archive);
  const fs::path abs_dest = absolute_path(dest);
  std::vector<std::string> args = {"x", "-y", "-bsp1", "-bso0", NAMES_NOT_PATTERNS};
  platform::StreamOptions options;
  // 7-Zip puts the archive's name in place of every "*" in -o<folder>, and nothing escapes it: a
  // folder holding one is given as the working folder instead. Any other folder is given whole,
  // so the Windows tool still takes one past the old length limit (no Windows name holds "*").
  const std::string dest_text = platform::utf8_of(abs_dest);
  if (dest_text.find('*') != std::string::npos) {
    options.cwd = abs_dest;
    args.push_back("-o.");
  } else {
    args.push_back("-o" + dest_text);
  }
  args.push_back("--");
  args.push_back(platform::utf8_of(abs_archive));
  const auto deadline = steady_now() + SEVEN_ZIP_TIMEOUT;
  std::optional<std::uint32_t> last_reported;
  bool timed_out = false;
  options.chunk_size = 4096;
  options.read_wait = read_wait();
  options.on_out = [&](const char* data, std::size_t size) {
    const auto pct = last_percentage(utf8_lossy(std::string_view(data, size)));
    if (pct && pct != last_reported) {
      last_reported = pct;
      if (progress) progress(*pct);
    }
  };
  options.keep_going = [&] {
    if (steady_now() > deadline) timed_out = true;
    return !timed_out;
  };
  options.capture_err = true;
  std::string error;
  const auto run = platform::run_process_streaming(*tool, args, options, &error);
  if (!run) return fail(translate("mo2.sevenZipStart", {{"error", error}}));
  if (run->killed || timed_out) return fail(translate("mo2.sevenZipTimeout"));
  if (run->exit_code != 0) {
    std::string text =
        translate("mo2.sevenZipFailed", {{"archive", utf8_lossy(platform::utf8_of(archive.filename()))},
                                         {"code", std::to_string(run->exit_code)}});
    // A full disk or a refused write: the player needs the system's reason, not only the exit
    // code.
    if (auto system = seven_zip_system_error(run->err)) text += ": " + *system;
    return fail(text);
  }
  if (strip_links(abs_dest)) {
    return fail(
        translate("mo2.archiveLink", {{"archive", utf8_lossy(platform::utf8_of(archive.filename()))}}));
  }
  return {};
}

std::optional<std::string> list_archive(const fs::path& archive, bool technical) {
  const auto stamp = file_size_mtime(archive);
  if (!stamp) return std::nullopt;
  const fs::path abs_archive = absolute_path(archive);
  const auto key = std::make_pair(platform::utf8_of(abs_archive), technical);
  {
    std::lock_guard lock(listing_mutex);
    auto it = listing_cache.find(key);
    if (it != listing_cache.end() && it->second.stamp == *stamp) return it->second.text;
  }
  const auto tool = seven_zip_path();
  if (!tool) return std::nullopt;
  std::vector<std::string> args = {"l", NAMES_NOT_PATTERNS};
  if (technical) args.push_back("-slt");
  args.push_back("--");
  args.push_back(platform::utf8_of(abs_archive));
  std::string out;
  const auto deadline = steady_now() + SEVEN_ZIP_LIST_TIMEOUT;
  platform::StreamOptions options;
  options.chunk_size = 65536;
  options.read_wait = read_wait();
  options.deadline_after_output = true;
  options.on_out = [&](const char* data, std::size_t size) { out.append(data, size); };
  options.keep_going = [&] { return steady_now() <= deadline; };
  const auto run = platform::run_process_streaming(*tool, args, options);
  if (!run || run->killed || run->exit_code != 0) return std::nullopt;
  std::string text = utf8_lossy(out);
  std::lock_guard lock(listing_mutex);
  listing_cache[key] = ListingEntry{*stamp, text};
  return text;
}

void archive_listing_cache_reset_for_tests() {
  std::lock_guard lock(listing_mutex);
  listing_cache.clear();
}

std::optional<std::string> slt_field(const std::string& block, const std::string& key) {
  const RE2 pattern("(?m)^" + RE2::QuoteMeta(key) + " = (.*)$");
  std::string value;
  if (!RE2::PartialMatch(block, pattern, &value)) return std::nullopt;
  return std::string(trim_unicode(value));
}

std::optional<SltRecord> parse_slt_record(const std::string& block) {
  auto path = slt_field(block, "Path");
  if (!path) return std::nullopt;
  if (auto attributes = slt_field(block, "Attributes"); attributes && attributes->find('D') != std::string::npos) {
    return std::nullopt;
  }
  SltRecord record;
  record.entry_path = *path;
  for (char& c : record.entry_path)
    if (c == '\\') c = '/';
  if (auto size = slt_field(block, "Size")) {
    std::string_view digits = *size;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + d;
    }
    record.entry_size = ok ? value : 0;
  }
  return record;
}

namespace {
std::vector<std::string> split_on(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}
}  // namespace

std::vector<SltRecord> parse_slt_listing(const std::string& text) {
  static const RE2 dashes("(?m)^-{10,}[ \\t\\r\\f\\v]*$");
  // The body: the text after the first dash line, up to the next one or the end.
  re2::StringPiece input(text);
  re2::StringPiece match;
  if (!dashes.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return {};
  const size_t body_start = static_cast<size_t>(match.data() - text.data()) + match.size();
  size_t body_end = text.size();
  re2::StringPiece next;
  if (dashes.Match(input, body_start, input.size(), RE2::UNANCHORED, &next, 1)) {
    body_end = static_cast<size_t>(next.data() - text.data());
  }
  const std::string body = text.substr(body_start, body_end - body_start);
  std::vector<SltRecord> records;
  for (const auto& piece : split_on(body, "\r\n\r\n")) {
    for (const auto& block : split_on(piece, "\n\n")) {
      if (auto r = parse_slt_record(block)) records.push_back(std::move(*r));
    }
  }
  return records;
}

}  // namespace tolvane
