#include "core/safe_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/safe_read.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

std::string errno_text(int err) { return std::strerror(err); }

std::atomic<unsigned> temp_counter{0};

void sync_folder_of(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes and closes the temp file, then puts it in target's place; the temp file is gone either way.
Status commit_temp(TempFile& temp, const fs::path& target) {
  int err = ::fsync(temp.fd) != 0 ? errno : 0;
  if (::close(temp.fd) != 0 && err == 0) err = errno;
  temp.fd = -1;
  if (err == 0 && ::rename(temp.path.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.path.c_str());
    return fail(errno_text(err));
  }
  sync_folder_of(target);
  return {};
}

Status abandon_temp(TempFile& temp, int err) {
  if (temp.fd >= 0) ::close(temp.fd);
  temp.fd = -1;
  ::unlink(temp.path.c_str());
  return fail(errno_text(err));
}

// Listing a folder costs as much as the write itself when a mod has thousands of small files:
// each folder is swept on the first write into it in this process run.
void sweep_folder_once(const fs::path& dir) {
  static std::mutex mu;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!swept.insert(dir.lexically_normal().native()).second) return;
  }
  platform::sweep_dead_temps_in(dir);
}

bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

Result<json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  bool too_deep = false;
  // The callback sees each value as it opens; a refused level is parsed but never built, so the
  // deep part costs neither stack nor memory.
  json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json parsed = json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (too_deep) return fail("the JSON document is nested deeper than " + std::to_string(max_depth) + " levels");
  if (parsed.is_discarded()) return fail("the text is not valid JSON");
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
  auto bytes = platform::read_regular_file(path, max_bytes, follow_link, &error);
  if (!bytes) return fail(error);
  return std::move(*bytes);
}

Result<json> read_json_file(const fs::path& path, std::uint64_t max_bytes, std::size_t max_depth) {
  auto text = read_regular_file(path, max_bytes);
  if (!text) return text.error();
  return parse_json_bounded(text.value(), max_depth);
}

Result<TempFile> create_temp_beside(const fs::path& target, mode_t mode) {
  const std::string stem = target.filename().string();
  // Masters and archives are large: what killed writers left in this folder goes before the
  // first write there.
  sweep_folder_once(target.has_parent_path() ? target.parent_path() : fs::path("."));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = target;
    temp.replace_filename(stem + "." + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) +
                          ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{temp, fd};
    if (errno != EEXIST) return fail(errno_text(errno));
    // Someone holds this name (perhaps a planted link): take the next one.
  }
  return fail(errno_text(EEXIST));
}

Result<fs::path> copy_to_temp_beside(const fs::path& from, const fs::path& beside, bool flush) {
  std::string error;
  const int in = platform::open_regular_file(from, /*follow_link=*/true, &error);
  if (in < 0) return fail(error);
  struct stat st {};
  ::fstat(in, &st);
  auto temp = create_temp_beside(beside, 0600);
  if (!temp) {
    ::close(in);
    return temp.error();
  }
  TempFile t = temp.value();
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(t.fd, buf.get(), static_cast<std::size_t>(n)))) {
      const int err = errno;
      ::close(in);
      return abandon_temp(t, err).error();
    }
    if (n == 0) break;
  }
  ::close(in);
  if (::fchmod(t.fd, st.st_mode & 07777) != 0 || (flush && ::fsync(t.fd) != 0)) return abandon_temp(t, errno).error();
  if (::close(t.fd) != 0) {
    t.fd = -1;
    return abandon_temp(t, errno).error();
  }
  return t.path;
}

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  auto temp = copy_to_temp_beside(from, to);
  if (!temp) return temp.error();
  if (::rename(temp.value().c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.value().c_str());
    return fail(errno_text(err));
  }
  sync_folder_of(to);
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
    out /= std::string(seg);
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
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(current, ec))) return false;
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
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(errno_text(errno));
      if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
      if (::lstat(current.c_str(), &st) != 0) return fail(errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail("the folder " + shown.generic_string() + " is a link");
    if (!S_ISDIR(st.st_mode)) return fail(shown.generic_string() + ": " + errno_text(ENOTDIR));
  }
  return {};
}

Status rewrite_file_keeping(const fs::path& path, std::string_view bytes, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const auto link_status = fs::symlink_status(path, ec);
  fs::path target = path;
  if (fs::is_symlink(link_status)) {
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fail("the link " + path.string() + " leads nowhere");
    bool allowed = false;
    for (const auto& root : roots) {
      if (root.empty()) continue;  // an unknown folder allows nothing
      std::error_code rec;
      const fs::path real_root = fs::weakly_canonical(root, rec);
      if (!rec && inside(real_root, real)) allowed = true;
    }
    if (!allowed) return fail("the link " + path.string() + " leads outside the game folder");
    target = real;
  }
  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(target.string() + " is not a regular file");
    keep_mode = st.st_mode & 07777;
  }
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // A new file gets the usual mode (the umask applies); an existing one keeps its own.
  auto temp = create_temp_beside(target, keep_mode ? 0600 : 0666);
  if (!temp) return temp.error();
  TempFile t = temp.value();
  if (!write_all(t.fd, bytes.data(), bytes.size())) return abandon_temp(t, errno);
  if (keep_mode && ::fchmod(t.fd, *keep_mode) != 0) return abandon_temp(t, errno);
  return commit_temp(t, target);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tolvane
