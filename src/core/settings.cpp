#include "core/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"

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
  // A config.json was there but could not be used (unreadable, not ours, not a settings object):
  // the first save moves it aside instead of writing over it, so the player's earlier settings
  // stay on disk for them to mend.
  bool set_aside = false;

  // Serialises the file writes. A snapshot older than the one already on disk is dropped, so a
  // slow save can never put back values that a later change replaced.
  std::mutex write_mu;
  std::uint64_t on_disk = 0;
};

Store& store() {
  static Store s;
  return s;
}

// The settings object in the file, or why there is none ("" when there is no file at all).
std::optional<json> read_config(const fs::path& path, std::string& why) {
  auto read = read_own_file(path, SETTINGS_MAX_BYTES);
  if (!read) {
    why = platform::look_at_entry(path).nothing() ? std::string() : read.error().message;
    return std::nullopt;
  }
  const std::string& text = read.value();
  // The parser would skip a byte-order mark; a file written with one is not ours, so it counts as
  // invalid like any other foreign encoding.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    why = "it starts with a byte-order mark";
    return std::nullopt;
  }
  auto parsed = parse_json_bounded(text);
  if (!parsed) {
    why = parsed.error().message;
    return std::nullopt;
  }
  if (!parsed.value().is_object()) {
    why = "it holds no settings object";
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Caller holds mu.
void ensure_loaded(Store& s) {
  if (s.loaded) return;
  s.path = app_data_dir() / "config.json";
  s.values = settings_defaults();
  std::string why;
  if (auto file = read_config(s.path, why)) {
    for (auto& [key, value] : file->items()) s.values[key] = value;
  } else if (!why.empty()) {
    s.set_aside = true;
    log_line("config.json cannot be used (" + why + "): the settings start from the defaults, and the file is kept as " +
             "config.json.unreadable at the first save");
  }
  s.loaded = true;
}

// The file holds the session and OAuth tokens, so both the temporary file and the result are
// readable by the owner only; the data reaches the disk before the rename.
Status write_owner_only(const fs::path& target, const std::string& bytes) {
  return write_file_atomic(target, bytes, /*owner_only=*/true);
}

Status save(Store& s) {
  json snapshot;
  fs::path path;
  std::uint64_t generation;
  bool set_aside;
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    snapshot = s.values;
    path = s.path;
    generation = ++s.taken;
    set_aside = s.set_aside;
  }
  std::string bytes = snapshot.dump(2, ' ', false, json::error_handler_t::replace);

  std::lock_guard write_lock(s.write_mu);
  if (generation < s.on_disk) return {};
  std::error_code ec;
  if (path.has_parent_path()) platform::make_private_folders(path.parent_path(), ec);
  if (set_aside) {
    fs::path aside = path;
    aside += ".unreadable";
    if (!platform::replace_file(path, aside, ec) && !platform::look_at_entry(path).nothing())
      return fail("config.json cannot be used and could not be kept as config.json.unreadable: " + ec.message());
    std::lock_guard lock(s.mu);
    s.set_aside = false;
  }
  Status written = write_owner_only(path, bytes);
  if (written) s.on_disk = generation;
  return written;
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

void store_set_many(std::vector<std::pair<std::string, json>> pairs) { (void)store_set_many_checked(std::move(pairs)); }

Status store_set_many_checked(std::vector<std::pair<std::string, json>> pairs) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    for (auto& [key, value] : pairs) s.values[key] = std::move(value);
  }
  return save(s);
}

bool store_replace_if(const std::string& key, const json& expected, json value) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    auto it = s.values.find(key);
    if (it == s.values.end() || *it != expected) return false;
    *it = std::move(value);
  }
  (void)save(s);
  return true;
}

void store_remove(const std::string& key) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    s.values.erase(key);
  }
  (void)save(s);
}

void store_reset_for_tests() {
  Store& s = store();
  std::scoped_lock lock(s.mu, s.write_mu);
  s.loaded = false;
  s.values = json();
  s.path.clear();
  s.taken = 0;
  s.set_aside = false;
  s.on_disk = 0;
}

}  // namespace tolvane
