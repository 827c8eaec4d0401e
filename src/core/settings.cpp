#include "core/settings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

// A config.json another program holds for a moment (a backup or sync tool, a scanner, a roaming
// share that drops) is read again for this long before the launcher gives up on it for the run.
constexpr std::chrono::milliseconds CONFIG_RETRY_FOR{5000};
constexpr std::chrono::milliseconds CONFIG_RETRY_EVERY{250};
// Set-aside copies are numbered past the first; past this many something else is wrong.
constexpr int MAX_SET_ASIDE_NAMES = 1000;

struct Store {
  // Guards the values and the snapshot counter; held only for in-memory work and the one look at
  // config.json at load.
  std::mutex mu;
  bool loaded = false;
  fs::path path;
  json values;
  std::uint64_t taken = 0;  // snapshots handed out so far
  // A config.json was read whole and cannot be used (not JSON, too large, a link, another
  // account's): it is moved aside under a name of its own, never written over, so the player's
  // earlier settings stay on disk for them to mend. Still set when the move at load failed: the
  // first save then tries again and writes nothing unless it succeeds.
  bool set_aside = false;
  std::string set_aside_as;  // the copy's name, once moved at this start
  std::string unusable_why;
  // config.json is there but could not be read for a reason that may pass: it is neither used nor
  // written for the rest of the run, and every save says so.
  bool held_back = false;
  std::string held_back_error;

  // Serialises the file writes. A snapshot older than the one already on disk is dropped, so a
  // slow save can never put back values that a later change replaced.
  std::mutex write_mu;
  std::uint64_t on_disk = 0;

  // Values held for this run only: a save the disk refused was answered "back after the next
  // start", so every later save writes what the file held for these keys (nullopt: no key), and
  // the answer stays true. A later change of the key ends it.
  std::map<std::string, std::optional<json>> this_run_only;
};

Store& store() {
  static Store s;
  return s;
}

struct ConfigRead {
  enum class Kind { Read, Missing, MayPass, Unusable };
  Kind kind = Kind::Missing;
  json values;
  std::string why;
};

// The settings object in the file, no file, a read that may pass, or why the file cannot be used.
ConfigRead read_config(const fs::path& path) {
  ConfigRead out;
  OwnFileRead read = read_own_file_told(path, SETTINGS_MAX_BYTES);
  if (!read.bytes) {
    out.kind = read.missing    ? ConfigRead::Kind::Missing
               : read.may_pass ? ConfigRead::Kind::MayPass
                               : ConfigRead::Kind::Unusable;
    out.why = read.error;
    return out;
  }
  const std::string& text = *read.bytes;
  out.kind = ConfigRead::Kind::Unusable;
  // The parser would skip a byte-order mark; a file written with one is not ours, so it counts as
  // invalid like any other foreign encoding.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    out.why = "it starts with a byte-order mark";
    return out;
  }
  auto parsed = parse_json_bounded(text);
  if (!parsed) {
    out.why = parsed.error().message;
    return out;
  }
  if (!parsed.value().is_object()) {
    out.why = "it holds no settings object";
    return out;
  }
  out.kind = ConfigRead::Kind::Read;
  out.values = std::move(parsed).value();
  return out;
}

// Moves the unusable config.json to the first free name of "config.json.unreadable",
// "config.json.unreadable-2", …, each taken only when nothing stands there. The name taken, or the
// error.
Result<std::string> move_config_aside(const fs::path& path) {
  Result<fs::path> aside = keep_unusable_aside(path, MAX_SET_ASIDE_NAMES);
  if (!aside) return fail(aside.error().message);
  platform::sync_folder(path.parent_path());
  return platform::utf8_of(aside.value().filename());
}

// Caller holds mu.
void ensure_loaded(Store& s) {
  if (s.loaded) return;
  s.path = app_data_dir() / "config.json";
  s.values = settings_defaults();
  ConfigRead file = read_config(s.path);
  const auto deadline = steady_now() + CONFIG_RETRY_FOR;
  while (file.kind == ConfigRead::Kind::MayPass && steady_now() < deadline) {
    sleep_for(CONFIG_RETRY_EVERY);
    file = read_config(s.path);
  }
  switch (file.kind) {
    case ConfigRead::Kind::Read:
      for (auto& [key, value] : file.values.items()) s.values[key] = value;
      break;
    case ConfigRead::Kind::Missing:
      break;
    case ConfigRead::Kind::MayPass:
      s.held_back = true;
      s.held_back_error = file.why;
      log_line("[settings] config.json could not be read (" + file.why +
               "): the launcher runs on the defaults and saves nothing this run, so the file stays as it is");
      break;
    case ConfigRead::Kind::Unusable: {
      s.set_aside = true;
      s.unusable_why = file.why;
      Result<std::string> moved = move_config_aside(s.path);
      if (moved) {
        s.set_aside = false;
        s.set_aside_as = moved.value();
        log_line("[settings] config.json cannot be used (" + file.why +
                 "): the settings start from the defaults, and the file is kept as " + s.set_aside_as);
      } else {
        log_line("[settings] config.json cannot be used (" + file.why +
                 ") and could not be moved aside yet (" + moved.error().message +
                 "): the settings start from the defaults, and nothing is saved over it");
      }
      break;
    }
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
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    if (s.held_back)
      return fail(translate("settingsStore.saveHeldBack",
                            {{"path", platform::utf8_of(s.path)}, {"error", s.held_back_error}}));
    snapshot = s.values;
    for (const auto& [key, on_file] : s.this_run_only) {
      if (on_file)
        snapshot[key] = *on_file;
      else
        snapshot.erase(key);
    }
    path = s.path;
    generation = ++s.taken;
  }
  std::string bytes = snapshot.dump(2, ' ', false, json::error_handler_t::replace);

  std::lock_guard write_lock(s.write_mu);
  if (generation < s.on_disk) return {};
  std::error_code ec;
  if (path.has_parent_path()) platform::make_private_folders(path.parent_path(), ec);
  {
    std::lock_guard lock(s.mu);
    if (s.set_aside) {
      // The move failed at load: the unusable file is still under the name, and is never written over.
      Result<std::string> moved = move_config_aside(path);
      if (!moved && !platform::look_at_entry(path).nothing())
        return fail(translate("settingsStore.notSetAside",
                              {{"path", platform::utf8_of(path)}, {"error", moved.error().message}}));
      if (moved) {
        s.set_aside_as = moved.value();
        log_line("[settings] config.json kept as " + s.set_aside_as);
      }
      s.set_aside = false;
    }
  }
  // Only the player marks the launcher's own file read-only: a mark meant for the launcher, kept
  // and said, never replaced with the file.
  if (const auto st = platform::stat_file(path, /*follow_link=*/false);
      st && st->kind == platform::FileStat::Kind::Regular && (st->mode & 0200) == 0)
    return fail(translate("settingsStore.readOnly", {{"path", platform::utf8_of(path)}}));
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

Status store_set(const std::string& key, json value) {
  std::vector<std::pair<std::string, json>> pairs;
  pairs.emplace_back(key, std::move(value));
  return store_set_many(std::move(pairs));
}

namespace {

std::string keys_text(const std::vector<std::pair<std::string, json>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) out += (out.empty() ? "" : ", ") + key;
  return out.empty() ? std::string("the settings") : out;
}

// A refused write is in the log with its keys, never its values (tokens among them).
Status logged(Status saved, const std::string& keys) {
  if (!saved) log_line("[settings] " + keys + " not saved: " + saved.error().message);
  return saved;
}

}  // namespace

// The launcher's own bookkeeping stays in memory when the disk refuses it, and goes with the next
// save that holds.
Status store_set_many(std::vector<std::pair<std::string, json>> pairs) {
  Store& s = store();
  const std::string keys = keys_text(pairs);
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    for (auto& [key, value] : pairs) {
      s.this_run_only.erase(key);
      s.values[key] = std::move(value);
    }
  }
  return logged(save(s), keys);
}

namespace {

enum class Refused { TakeBack, KeepThisRun };

// A change of the player's own (nullopt removes the key) and what a refused save does with it:
// taken back to what the file holds, or kept for this run and never written by a later save.
Status set_told(std::vector<std::pair<std::string, std::optional<json>>> changes, Refused refused) {
  Store& s = store();
  // What each key held before, in memory and as the file holds it.
  std::vector<std::optional<json>> before;
  std::vector<std::optional<std::optional<json>>> run_only_before;
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    before.reserve(changes.size());
    for (const auto& [key, value] : changes) {
      auto it = s.values.find(key);
      before.push_back(it == s.values.end() ? std::nullopt : std::optional<json>(*it));
      auto held = s.this_run_only.find(key);
      run_only_before.push_back(
          held == s.this_run_only.end() ? std::nullopt : std::optional<std::optional<json>>(held->second));
      if (held != s.this_run_only.end()) s.this_run_only.erase(held);
      if (value)
        s.values[key] = *value;
      else
        s.values.erase(key);
    }
  }
  Status saved = save(s);
  if (!saved) {
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const auto& [key, value] = changes[i];
      auto it = s.values.find(key);
      // A later change of the same key is that change's to keep or take back.
      const bool unchanged = value ? it != s.values.end() && *it == *value : it == s.values.end();
      if (!unchanged) continue;
      if (refused == Refused::KeepThisRun) {
        // The file still holds what it held before this change (or before an earlier one kept
        // for this run).
        s.this_run_only[key] = run_only_before[i] ? *run_only_before[i] : before[i];
        continue;
      }
      if (run_only_before[i]) s.this_run_only[key] = *run_only_before[i];
      if (before[i])
        s.values[key] = *before[i];
      else if (it != s.values.end())
        s.values.erase(it);
    }
  }
  return saved;
}

std::vector<std::pair<std::string, std::optional<json>>> as_changes(
    std::vector<std::pair<std::string, json>> pairs) {
  std::vector<std::pair<std::string, std::optional<json>>> changes;
  changes.reserve(pairs.size());
  for (auto& [key, value] : pairs) changes.emplace_back(std::move(key), std::move(value));
  return changes;
}

}  // namespace

// A save the disk refused leaves the memory as the file is: the page reads the stored value back
// and shows it, never a value that a restart would lose.
Status store_set_many_checked(std::vector<std::pair<std::string, json>> pairs) {
  return set_told(as_changes(std::move(pairs)), Refused::TakeBack);
}

Status store_remove_checked(const std::string& key) {
  return set_told({{key, std::nullopt}}, Refused::TakeBack);
}

Status store_set_many_this_run(std::vector<std::pair<std::string, json>> pairs) {
  const std::string keys = keys_text(pairs);
  return logged(set_told(as_changes(std::move(pairs)), Refused::KeepThisRun), keys);
}

bool store_replace_if(const std::string& key, const json& expected, json value) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    auto it = s.values.find(key);
    if (it == s.values.end() || *it != expected) return false;
    s.this_run_only.erase(key);
    *it = std::move(value);
  }
  (void)logged(save(s), key);
  return true;
}

Status store_remove(const std::string& key) {
  Store& s = store();
  {
    std::lock_guard lock(s.mu);
    ensure_loaded(s);
    s.this_run_only.erase(key);
    s.values.erase(key);
  }
  return logged(save(s), key);
}

Status stored_settings_in_force() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  ensure_loaded(s);
  if (!s.held_back) return {};
  return fail(translate("settingsStore.actionHeldBack",
                        {{"path", platform::utf8_of(s.path)}, {"error", s.held_back_error}}));
}

std::string settings_store_notice() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  ensure_loaded(s);
  const std::string path = platform::utf8_of(s.path);
  if (s.held_back) return translate("settingsStore.heldBack", {{"path", path}, {"error", s.held_back_error}});
  if (!s.set_aside_as.empty())
    return translate("settingsStore.setAside", {{"why", s.unusable_why},
                                                {"copy", s.set_aside_as},
                                                {"dir", platform::utf8_of(s.path.parent_path())}});
  if (s.set_aside) return translate("settingsStore.notSetAside", {{"path", path}, {"error", s.unusable_why}});
  return {};
}

void store_reset_for_tests() {
  Store& s = store();
  std::scoped_lock lock(s.mu, s.write_mu);
  s.loaded = false;
  s.values = json();
  s.path.clear();
  s.taken = 0;
  s.set_aside = false;
  s.set_aside_as.clear();
  s.unusable_why.clear();
  s.held_back = false;
  s.held_back_error.clear();
  s.on_disk = 0;
  s.this_run_only.clear();
}

}  // namespace tolvane
