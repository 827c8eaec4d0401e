#include "game/hotkeys.hpp"

#include <utility>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t LAUNCH_GRACE_MS = 30000;

// (page key, file key) in the file's order.
const std::pair<const char*, const char*> HOTKEYS[] = {
    {"chatFocus", "chatFocusKeyCodes"},     {"freeCursor", "freeCursorKeyCode"},
    {"voicePtt", "voicePushToTalkKeyCode"}, {"hideUi", "hideUiKeyCode"},
    {"altInteract", "altInteractKeyCode"},  {"emoteWheel", "emoteWheelKeyCode"},
};

// Unread: the file is there (or may be) and could not be looked at or read now, so what it holds
// is unknown. Garbage: it was read and holds no settings object, which the launch's full write
// replaces.
enum class FileState { Missing, Object, Garbage, Unread };

struct ClientFile {
  FileState state;
  json object;        // empty unless state is Object
  std::string error;  // why, when Unread: a finished message naming the file
};

ClientFile read_client_file(const fs::path& path) {
  const platform::Look look = platform::look_at_entry(path);
  if (look.failed()) return {FileState::Unread, json::object(), look_failed(path, look.error).message};
  if (look.nothing()) return {FileState::Missing, json::object(), {}};
  std::string error;
  std::error_code code;
  std::optional<std::string> text = platform::read_regular_file(path, SMALL_CONFIG_MAX_BYTES, true, &error, &code);
  if (!text && code && platform::is_no_entry(code)) return {FileState::Missing, json::object(), {}};
  if (!text) {
    return {FileState::Unread, json::object(),
            translate("game.iniUnread", {{"file", platform::utf8_of(path)}, {"error", error}})};
  }
  json parsed = parse_json_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return {FileState::Garbage, json::object(), {}};
  return {FileState::Object, std::move(parsed), {}};
}

json overlay_pending(json base) {
  json pending = store_get("pendingClientHotkeys");
  if (pending.is_object()) {
    for (auto& [key, value] : pending.items()) base[key] = value;
  }
  return base;
}

}  // namespace

fs::path client_settings_path() {
  return resolve_nocase(effective_game_dir(), {"Data", "Platform", "Plugins", "tarvo5-client-settings.txt"});
}

json hotkeys_load() {
  const bool known = !effective_game_dir().empty();
  const fs::path path = client_settings_path();
  json merged = overlay_pending(json::object());
  if (known) {
    // A file that cannot be read now is said so, never shown as keys it may not hold: the page's
    // next change would send them.
    ClientFile file = read_client_file(path);
    if (file.state == FileState::Unread) {
      log_line("[hotkeys] " + file.error);
      return json{{"ok", false}, {"error", file.error}};
    }
    merged = overlay_pending(std::move(file.object));
  }
  json out{{"ok", true},
           {"path", known ? platform::utf8_of(path) : std::string()},
           {"exists", known && platform::seen_path(path)}};
  for (const auto& [page_key, file_key] : HOTKEYS) {
    auto it = merged.find(file_key);
    json value = nullptr;
    if (it != merged.end()) {
      if (std::string(page_key) == "chatFocus") {
        if (it->is_array()) value = *it;
      } else if (it->is_number()) {
        value = *it;
        if (std::string(page_key) == "altInteract" && it->is_number_integer() &&
            it->get<std::int64_t>() == 0) {
          value = nullptr;
        }
      }
    }
    out[page_key] = value;
  }
  return out;
}

json hotkeys_save(const json& h) { return hotkeys_save_at(h, now_millis()); }

json hotkeys_save_at(const json& h, std::uint64_t now_ms) {
  GameFolderSave saving;
  if (!saving.owns()) return json{{"ok", false}, {"error", translate("installer.busyWait")}};
  if (effective_game_dir().empty()) return json{{"ok", false}, {"error", translate("settings.noSkyrimPath")}};
  // With the copy chosen the hotkeys go into the copy alone; the folder then in use is it.
  Result<fs::path> game = game_dir_to_write(translate("installer.whatHotkeys"));
  if (!game) return json{{"ok", false}, {"error", game.error().message}};
  const fs::path path = client_settings_path();
  ClientFile file = read_client_file(path);
  if (file.state == FileState::Unread) {
    log_line("[hotkeys] " + file.error);
    return json{{"ok", false}, {"error", file.error}};
  }
  // What the player set: the waiting change and this one's keys, nothing the file or a default
  // holds. Only that waits when the file cannot be written now.
  json set = overlay_pending(json::object());
  const json empty = json::object();
  const json& in = h.is_object() ? h : empty;
  if (auto chat = in.find("chatFocus"); chat != in.end() && chat->is_array()) {
    json codes = json::array();
    for (const json& element : *chat) {
      if (element.is_number()) codes.push_back(element);
    }
    set["chatFocusKeyCodes"] = codes;
  }
  for (const auto& [page_key, file_key] : HOTKEYS) {
    if (std::string(page_key) == "chatFocus") continue;
    auto it = in.find(page_key);
    if (it == in.end() || !it->is_number_integer()) continue;
    if (std::string(page_key) == "altInteract" &&
        (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() <= 0)) {
      continue;
    }
    set[file_key] = *it;
  }
  json merged = file.object;
  for (auto& [key, value] : set.items()) merged[key] = value;

  bool defer = false;
  if (platform::is_process_running("SkyrimSE.exe") || platform::is_process_running("skse64_loader.exe")) {
    LAST_LAUNCH_MS.store(0);
    defer = true;
  } else {
    std::uint64_t last = LAST_LAUNCH_MS.load();
    std::uint64_t since = now_ms > last ? now_ms - last : 0;
    if (since < LAUNCH_GRACE_MS) defer = true;
  }
  // A file that holds no settings object is replaced by the launch's full write, never by the
  // hotkeys alone: the change waits for that write.
  if (file.state == FileState::Garbage) defer = true;

  if (!defer) {
    std::string text = merged.dump(2, ' ', false, json::error_handler_t::replace);
    // The file keeps its mode; a link inside the game folder or its Data folder (often a link
    // itself) is written through, and the file's folders are made once the path stays there.
    if (Status written = rewrite_file_keeping(path, text, {game.value(), resolve_nocase(game.value(), {"Data"})});
        !written) {
      return json{{"ok", false}, {"error", written.error().message}};
    }
    // The file holds the keys; a waiting change left on disk carries the same values.
    (void)store_remove("pendingClientHotkeys");
    return json{{"ok", true}, {"path", platform::utf8_of(path)}};
  }

  json pending = json::object();
  for (const auto& [page_key, file_key] : HOTKEYS) {
    if (auto it = set.find(file_key); it != set.end()) pending[file_key] = *it;
  }
  // A waiting change is kept only in the settings: one the disk refused is no change at all.
  if (Status kept = store_set_many_checked({{"pendingClientHotkeys", pending}}); !kept)
    return json{{"ok", false}, {"error", kept.error().message}};
  return json{{"ok", true}, {"path", platform::utf8_of(path)}, {"deferred", true}};
}

}  // namespace tolvane
