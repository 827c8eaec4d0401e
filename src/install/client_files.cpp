/*
 * Builds the game client's settings JSON from the chosen server, the launcher's store and the
 * hotkeys in the settings file already on disk, writes it with a companion auth file, and tests
 * whether the client's files are in place. The settings object is made in full before anything is
 * written, so a failure while building it leaves both files as they were. Hotkeys waiting in the
 * store are merged in and dropped from the store only after the settings file is written. The
 * presence tests write nothing and look in the game's Data folder first, then, in MO2 mode, in the
 * mod folders.
 */
#include "install/client_files.hpp"

#include <charconv>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "game/fov.hpp"
#include "game/strays.hpp"
#include "install/manifest.hpp"
#include "mo2/mod_names.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

// 1,048,576 bytes; a file of exactly this size is still read, one byte more counts as garbage.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1u << 20;

// The keys kept from the old settings file. The new object starts empty, so a hotkey not listed
// here is lost at the next write.
constexpr std::array<const char*, 6> HOTKEY_KEYS = {"chatFocusKeyCodes", "freeCursorKeyCode",
                                                     "voicePushToTalkKeyCode", "hideUiKeyCode",
                                                     "altInteractKeyCode", "emoteWheelKeyCode"};
// Copied from the store, not from the old file: a key the store lacks is left out, even if the old
// file had it.
constexpr std::array<const char*, 6> VOICE_KEYS = {"voiceInputDevice",  "voiceOutputDevice", "voiceActivation",
                                                   "voiceThresholdDb", "voiceGainDb",       "voiceOutputVolume"};

// The hotkeys the old file carries into the new one. A file that cannot be looked at or read may
// hold them: the new file is not written over it. One that is too large or no JSON object is
// garbage the full write replaces.
Result<json> read_old_settings(const fs::path& path) {
  const platform::Look look = platform::look_at_entry(path);
  if (look.failed()) return look_failed(path, look.error);
  if (look.type != platform::EntryType::File) return json::object();
  if (const auto size = platform::file_size(path); !size || *size > MAX_SETTINGS_BYTES) return json::object();
  auto text = read_file(path);
  if (!text) return text.error();
  json value = parse_json_or_discarded(text.value());
  return value.is_object() ? value : json::object();
}

// Gives null alike for a missing key, a key holding null and an obj that is no object, so callers
// can chain lookups without checking first.
json member_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

// Integers pass unchanged; text must be a whole decimal number, else the result is null. "7777"
// and "+7777" give 7777, while "7777x", " 7777" and "" give null.
json server_port(const json& port) {
  if (port.is_number_integer()) return port;
  if (!port.is_string()) return nullptr;
  std::string_view text = port.get_ref<const std::string&>();
  // from_chars takes a minus but no plus, so the plus is stripped here; without the second test
  // "+-5" would be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return nullptr;
  }
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return nullptr;
  return value;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return platform::seen_entry(p);
}

}  // namespace

Result<json> client_settings_object(const fs::path& settings_path, const ServerEntry& server,
                                    const std::optional<json>& server_info) {
  Result<json> old = read_old_settings(settings_path);
  if (!old) {
    log_line("[writeClientSettings] " + old.error().message);
    return old.error();
  }
  json carried = std::move(old).value();
  const json pending = store_get("pendingClientHotkeys");
  // Waiting hotkeys win over the file's: with hideUiKeyCode 60 in the file and 61 waiting, 61 is
  // written. Other keys merged here are filtered out by the loop over HOTKEY_KEYS.
  if (pending.is_object())
    for (const auto& [k, v] : pending.items()) carried[k] = v;
  json out = json::object();
  for (const char* key : HOTKEY_KEYS)
    if (carried.contains(key)) out[key] = carried[key];
  // A field of view that cannot be read now is never replaced by the default in the client's file.
  Result<int> fov = read_fov();
  if (!fov) return fov.error();
  out["fov"] = fov.value();
  for (const char* key : VOICE_KEYS) {
    json v = store_get(key);
    if (!v.is_null()) out[key] = std::move(v);
  }
  out["server-ip"] = member_or_null(server, "address");
  out["server-port"] = server_port(member_or_null(server, "port"));
  const json info = server_info ? *server_info : json();
  const json master = member_or_null(info, "masterUrl");
  out["master"] = master.is_string() ? master : json("");
  // The server entry's own key comes first; the one in server_info is used only when the entry has
  // none, and null is written when neither does.
  json key = member_or_null(server, "masterKey");
  if (key.is_null()) key = server_info ? member_or_null(info, "masterKey") : json();
  out["server-master-key"] = key;
  // Only a JSON true counts; the text "true" or the number 1 leaves the server online.
  const bool offline = member_or_null(info, "offlineMode") == true;
  if (offline) {
    const json profile = store_get("gameProfileId");
    if (profile.is_null()) return fail(translate("installer.noProfile"));
    out["gameData"] = {{"profileId", profile}};
  }
  return out;
}

Status write_client_settings(const fs::path& settings_path, const ServerEntry& server,
                             const std::optional<json>& server_info) {
  auto object = client_settings_object(settings_path, server, server_info);
  // Must stay ahead of every write: an unreadable old file or an offline server without a profile
  // ends here with the disk untouched.
  if (!object) return object.error();
  const bool offline = server_info && member_or_null(*server_info, "offlineMode") == true;
  // Written with an empty session; a failure in there is only logged and does not stop the
  // settings write.
  if (!offline) write_auth_data(settings_path, "");
  std::error_code ec;
  platform::make_folders(settings_path.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto written = write_file_atomic(settings_path, object.value().dump(2) + "\n");
  // On failure the waiting hotkeys stay in the store, so the next write can still apply them.
  if (!written) return written;
  // The file holds the waiting keys now; left on disk they carry the same values.
  (void)store_remove("pendingClientHotkeys");
  return {};
}

// Does nothing without a stored user object and profile id. Callers get no result, so a failed
// write shows only in the log.
void write_auth_data(const fs::path& settings_path, const std::string& session) {
  const json user = store_get("discordUser");
  const json profile = store_get("gameProfileId");
  if (!user.is_object() || profile.is_null()) return;
  const fs::path plugins = settings_path.parent_path();
  // The target is a sibling of the settings file's folder: a/Plugins/s.txt leads to
  // a/PluginsNoLoad. A folder without a parent, or a root that is its own parent, has no place for
  // a sibling.
  if (!plugins.has_parent_path() || plugins.parent_path() == plugins) return;
  const fs::path dir = plugins.parent_path() / "PluginsNoLoad";
  json name = nullptr;
  const json username = member_or_null(user, "username");
  const json tag = member_or_null(user, "tag");
  if (username.is_string())
    name = username;
  else if (tag.is_string())
    name = tag;
  const json data = {{"discordAvatar", member_or_null(user, "avatar")},
                     {"discordDiscriminator", nullptr},
                     {"discordUsername", name},
                     {"masterApiId", profile},
                     {"session", session}};
  std::error_code ec;
  platform::make_folders(dir, ec);
  // The file is one "//" line: U+2028 and U+2029, which JSON takes as they are, end a line where
  // the file is read as script, and would make the rest of a name from the backend code. Escaped,
  // they read back as the same text.
  std::string text = "//" + data.dump();
  for (const auto& [separator, escape] : {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
                                          std::pair<std::string_view, std::string_view>{"\xE2\x80\xA9", "\\u2029"}}) {
    // The search resumes after the inserted six-character escape, which replaces the separator's
    // three bytes.
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, at + escape.size()))
      text.replace(at, separator.size(), escape);
  }
  auto written = write_file_atomic(dir / "auth-data-no-load.js", text, /*owner_only=*/true);
  if (!written)
    log_line("[writeClientSettings] Failed to write auth-data-no-load.js: " + written.error().message);
}

bool client_file_present(const fs::path& game_dir, bool mo2_mode, std::string_view relative_path) {
  if (exists_no_follow(join_relative_path(game_dir / "Data", relative_path))) return true;
  if (!mo2_mode) return false;
  std::error_code ec;
  // One mod folder holding the file is enough; whether that mod is enabled is not looked at.
  for (const auto& entry : platform::list_folder(mo2_mods_dir(), ec)) {
    if (exists_no_follow(join_relative_path(entry.path, relative_path))) return true;
  }
  return false;
}

// Expects a bare file name, in any letter case: "SKSE64_loader.EXE" matches, "skse64_readme.txt"
// does not, nor does a name with a folder in front.
bool is_skse_binary_name(std::string_view file_name) {
  const std::string lower = to_lower_ascii(file_name);
  return lower.starts_with("skse64_") && (lower.ends_with(".exe") || lower.ends_with(".dll"));
}

bool client_complete(const fs::path& game_dir, bool mo2_mode) {
  // An empty path would turn the lookups into relative ones, starting at "Data" in the working
  // directory.
  if (game_dir.empty()) return false;
  // Each file is looked up separately, so in MO2 mode they may be spread over Data and several
  // mods; the preloader is checked against the game folder alone.
  for (auto file : CLIENT_FILES)
    if (!client_file_present(game_dir, mo2_mode, file)) return false;
  return has_preloader_dll(game_dir);
}

}  // namespace tolvane
