#include "core/files.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {


bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Splits at "/" and "\" alike, so paths written on either system mean the same.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A printable form of a refused path: control characters would garble a message or a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out.push_back(is_control(c) ? '?' : static_cast<char>(c));
  return out;
}

bool within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator gives an empty last element
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 init");  // out of memory: a fault, not a failure
  }
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return to_hex(md, len);
}

// Digests by path, trusted while the file's stamp (size, times, identity) is unchanged. Keyed by
// the path's text: an equal path spelt another way only costs a second digest.
class FileHashCache {
 public:
  std::optional<std::string> lookup(const fs::path& path, const platform::FileStamp& stamp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path.native());
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.digest;
  }
  void store(const fs::path& path, const platform::FileStamp& stamp, std::string digest) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(path.native(), Entry{stamp, std::move(digest)});
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::string digest;
  };
  std::mutex mu_;
  std::unordered_map<fs::path::string_type, Entry> entries_;
};

FileHashCache& hash_cache() {
  static FileHashCache cache;
  return cache;
}


}  // namespace

fs::path join_relative_path(const fs::path& base, std::string_view relative) {
  fs::path out = base;
  for (std::string_view seg : split_segments(relative)) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos) continue;
    out /= platform::path_from_utf8(seg);
  }
  return out;
}

Result<fs::path> join_checked(const fs::path& root, std::string_view relative) {
  auto joined = join_lexical(root, relative);
  if (!joined) return joined;
  const fs::path& out = joined.value();
  const std::string shown = printable(relative);
  auto refuse = [&](const char* why) {
    return Result<fs::path>(fail("Refusing unsafe path \"" + shown + "\": " + why));
  };
  // A link already inside root may point anywhere; resolve what exists and compare.
  const auto real_root = platform::resolve_links(root);
  const auto real_out = platform::resolve_links(out);
  if (!real_root || !real_out) return refuse("cannot be resolved");
  if (!within(*real_root, *real_out)) return refuse("leaves its folder");
  return out;
}

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (is_control(c) || c == '/' || c == '\\' || c == ':') return false;
  }
  return !platform::is_name_the_system_alters(name);
}

Error look_failed(const fs::path& path, const std::error_code& error) {
  // "Try again" only where trying again may help; a path the system refuses every time is said so.
  const char* key = platform::look_error_may_pass(error) ? "game.lookFailed" : "game.lookRefused";
  return fail(translate(key, {{"file", platform::utf8_of(path)}, {"error", error.message()}}));
}

std::optional<fs::path> find_entry_nocase(const fs::path& dir, std::string_view name) {
  if (!is_single_component(name)) return std::nullopt;
  const fs::path exact = dir / platform::path_from_utf8(name);
  if (platform::seen_entry(exact)) return exact;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    if (iequals_ascii(platform::utf8_of(entry.path.filename()), name)) return entry.path;
  }
  return std::nullopt;
}

std::vector<std::string> list_files_relative(const fs::path& folder) {
  std::vector<std::string> result;
  // Each folder keeps its real path beside its relative text: names read from the disk may hold
  // ":" or a backslash, which a join of the text would take for separators or drive letters.
  std::vector<std::pair<std::string, fs::path>> stack{{"", folder}};
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back().first);
    const fs::path dir = std::move(stack.back().second);
    stack.pop_back();
    std::error_code ec;
    for (auto& entry : platform::list_folder(dir, ec)) {
      const std::string name = platform::utf8_of(entry.path.filename());
      std::string child = rel.empty() ? name : rel + "/" + name;
      // A link (a junction too) is listed as an entry of its own and never entered.
      if (entry.type == platform::EntryType::Folder) {
        stack.emplace_back(std::move(child), std::move(entry.path));
      } else {
        result.push_back(std::move(child));
      }
    }
  }
  return result;
}

void remove_tree(const fs::path& path) {
  // The platform's walk opens up a folder of the user's that refuses its emptying, through the
  // walk's own handle.
  std::error_code ec;
  platform::remove_tree(path, ec);
}

std::optional<SizeMtime> file_size_mtime(const fs::path& path) {
  // One stat gives both: the hash cache asks this for every file of a game folder.
  const auto st = platform::stat_file(path, /*follow_link=*/true);
  if (!st) return std::nullopt;
  return SizeMtime{st->size, st->mtime};
}

std::optional<std::string> json_to_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::to_string(v);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::string> file_sha256_hex(const fs::path& path) {
  // A FIFO or a link to a device would never end: only regular files are hashed.
  std::string error;
  platform::File file = platform::open_regular_file(path, /*follow_link=*/true, &error);
  if (!file.is_open()) return fail(error);
  auto ctx = new_sha256();
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  for (;;) {
    const std::int64_t n = file.read(buf.get(), kChunk);
    if (n < 0) return fail(file.error().message());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  return finish_hex(ctx.get());
}

std::string sha256_hex(std::string_view bytes) {
  auto ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

Result<std::string> cached_file_hash(const fs::path& path) {
  const auto stamp = platform::file_stamp(path, /*follow_link=*/true);
  if (!stamp) return fail("unreadable");
  return cached_file_hash(path, *stamp);
}

Result<std::string> cached_file_hash(const fs::path& path, const platform::FileStamp& stamp) {
  if (stamp.kind != platform::EntryKind::regular) return file_sha256_hex(path);
  if (auto hit = hash_cache().lookup(path, stamp)) return *hit;
  auto digest = file_sha256_hex(path);
  if (!digest) return digest;
  // A file that changed while it was read keeps no entry: its digest may be of neither version.
  if (platform::file_stamp(path, /*follow_link=*/true) == stamp)
    hash_cache().store(path, stamp, to_lower_ascii(digest.value()));
  return digest;
}

void file_hash_cache_reset_for_tests() { hash_cache().reset(); }

Status write_file_atomic(const fs::path& target, std::string_view bytes, bool owner_only) {
  // A link at the name itself is replaced, never written through; one on the way leads the write.
  if (target.has_parent_path()) {
    if (Status judged = judge_links_on_way(target.parent_path()); !judged) return judged;
  }
  std::error_code ec;
  if (target.has_parent_path()) platform::make_folders(target.parent_path(), ec);
  // The rename puts the new file's own mode in place; a link there is replaced, its mark not taken.
  const auto st = platform::stat_file(target, /*follow_link=*/false);
  const bool marked = st && st->kind == platform::FileStat::Kind::Regular && (st->mode & 0222) == 0;
  auto created = create_temp_beside(target, owner_only ? 0600 : 0666);
  if (!created) return created.error();
  TempFile temp = std::move(created).value();
  if (owner_only && !temp.file.set_mode(0600)) return abandon_temp(temp);
  if (!temp.file.write_all(bytes.data(), bytes.size())) return abandon_temp(temp);
  if (marked && !temp.file.set_mode(owner_only ? 0400 : st->mode & 07777)) return abandon_temp(temp);
  return commit_temp(temp, target);
}

Result<std::string> read_file(const fs::path& path) { return read_regular_file(path, READ_FILE_MAX_BYTES); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<fs::path> keep_unusable_aside(const fs::path& file, int max_names) {
  std::error_code ec;
  for (int n = 1; n <= max_names; ++n) {
    fs::path aside = file;
    aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
    if (platform::rename_to_new_name(file, aside, ec)) return aside;
    if (ec != std::errc::file_exists) return fail(ec.message());
  }
  return fail(std::make_error_code(std::errc::file_exists).message());
}

}  // namespace tolvane
