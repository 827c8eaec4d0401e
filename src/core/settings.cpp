#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "core/paths.hpp"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

struct Store {
  // Guards the values and the snapshot counter; held only for in-memory work.
  std::mutex mu;
  bool loaded = false;
  fs::path path;
  json values;
  std::uint64_t taken = 0;  // snapshots handed out so far

  // Serialises the file writes. A snapshot older than the one already on disk is dropped, so a
  // slow save can never put back values that a later change replaced.
  std::mutex write_mu;
  std::uint64_t on_disk = 0;
};

Store& store() {
  static Store s;
  return s;
}

std::optional<json> read_config(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // The parser would skip a byte-order mark; a file written with one is not ours, so it counts as
  // invalid like any other foreign encoding.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Caller holds mu.
void ensure_loaded(Store& s) {
  if (s.loaded) return;
  s.path = app_data_dir() / "config.json";
  s.values = settings_defaults();
  if (auto file = read_config(s.path)) {
    for (auto& [key, value] : file->items()) s.values[key] = value;
  }
  s.loaded = true;
}

bool write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file holds the session and OAuth tokens, so both the temporary file and the result are
// readable by the owner only.
bool write_owner_only(const fs::path& target, const std::string& bytes) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An old temporary file keeps its mode through O_CREAT; tighten it before any byte is written.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  return ::rename(tmp.c_str(), target.c_str()) == 0;
}

void save(Store& s) {
  json snapshot;
  fs::path path;
  std::uint64_t generation;
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    snapshot = s.values;
    path = s.path;
    generation = ++s.taken;
  }
  std::string bytes = snapshot.dump(2, ' ', false, json::error_handler_t::replace);

  std::lock_guard write_lock(s.write_mu);
  if (generation < s.on_disk) return;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (write_owner_only(path, bytes)) s.on_disk = generation;
}

}  // namespace

json settings_defaults() {
  return json{
      {"skyrimPath", ""},
      {"activeServerId", "tolvane"},
      {"cachedServers", json::array()},
      {"filesVersion", ""},
      {"discordUser", nullptr},
      {"mo2Enabled", true},
      {"discordPresence", true},
      {"nexusOauth", nullptr},
      {"nexusUser", nullptr},
      {"isolatedGame", true},
      {"gameStore", ""},
      {"baseDirPath", ""},
      {"forcedDefaultsApplied", false},
  };
}

json store_get(const std::string& key) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  ensure_loaded(s);
  auto it = s.values.find(key);
  return it == s.values.end() ? json(nullptr) : *it;
}

std::string store_get_string(const std::string& key) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  ensure_loaded(s);
  auto it = s.values.find(key);
  return it != s.values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool store_get_bool(const std::string& key) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  ensure_loaded(s);
  auto it = s.values.find(key);
  return it != s.values.end() && it->is_boolean() && it->get<bool>();
}

void store_set(const std::string& key, json value) {
  std::vector<std::pair<std::string, json>> pairs;
  pairs.emplace_back(key, std::move(value));
  store_set_many(std::move(pairs));
}

void store_set_many(std::vector<std::pair<std::string, json>> pairs) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    for (auto& [key, value] : pairs) s.values[key] = std::move(value);
  }
  save(s);
}

void store_remove(const std::string& key) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    s.values.erase(key);
  }
  save(s);
}

void store_reset_for_tests() {
  Store& s = store();
  std::scoped_lock lock(s.mu, s.write_mu);
  s.loaded = false;
  s.values = json();
  s.path.clear();
  s.taken = 0;
  s.on_disk = 0;
}

}  // namespace tolvane
