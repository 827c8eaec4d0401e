#include "game/commands.hpp"

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/detect.hpp"
#include "game/fov.hpp"
#include "game/graphics.hpp"
#include "game/hotkeys.hpp"
#include "game/keymap.hpp"
#include "game/settings_commands.hpp"
#include "game/validate.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

json game_detect_path() {
  std::optional<std::string> found = detect_game_dir();
  return json{{"path", found ? json(*found) : json(nullptr)}};
}

json game_check_path(const std::string& dir) {
  // A check that could not finish must never read as an accepted folder.
  std::optional<std::string> warning;
  try {
    warning = validate_game_dir(dir);
  } catch (...) {
    warning = translate("game.unknownVersion");
  }
  return json{{"warning", warning ? json(*warning) : json(nullptr)}};
}

// A save of the game's settings writes into the game folder in use and the Mod Organizer 2
// profile under the base folder: with a stored folder this build refuses, it would write where
// the player never chose (the default's profile, their own game for the copy's).
CommandBody in_stored_folders(CommandBody save) {
  return [save = std::move(save)](const CommandArgs& a) -> json {
    if (Status folders = stored_folders_in_use(); !folders) return json{{"error", folders.error().message}, {"ok", false}};
    return save(a);
  };
}

}  // namespace

std::vector<CommandSpec> game_commands() {
  return {
      {"settings_load", RunKind::Task, {}, [](const CommandArgs&) { return settings_load(); }},
      {"settings_save",
       RunKind::Main,
       {{"data", ArgKind::JsonValue}},
       [](const CommandArgs& a) { return settings_save(a.value("data")); }},
      {"game_detect_path", RunKind::Main, {}, [](const CommandArgs&) { return game_detect_path(); }},
      {"game_check_path",
       RunKind::Task,
       {{"dir", ArgKind::Text}},
       [](const CommandArgs& a) { return game_check_path(a.text("dir")); }},
      {"graphics_load", RunKind::Main, {}, [](const CommandArgs&) { return graphics_load(); }},
      {"graphics_save",
       RunKind::Main,
       {{"g", ArgKind::JsonValue}},
       in_stored_folders([](const CommandArgs& a) { return graphics_save(a.value("g")); })},
      {"graphics_save_fov",
       RunKind::Main,
       {{"v", ArgKind::JsonValue}},
       in_stored_folders([](const CommandArgs& a) { return graphics_save_fov(a.value("v")); })},
      {"hotkeys_load", RunKind::Main, {}, [](const CommandArgs&) { return hotkeys_load(); }},
      {"hotkeys_save",
       RunKind::Task,
       {{"h", ArgKind::JsonValue}},
       in_stored_folders([](const CommandArgs& a) { return hotkeys_save(a.value("h")); })},
      {"game_hotkeys_load", RunKind::Main, {}, [](const CommandArgs&) { return game_hotkeys_load(); }},
      {"game_hotkeys_save",
       RunKind::Main,
       {{"keys", ArgKind::JsonObject}},
       in_stored_folders([](const CommandArgs& a) { return game_hotkeys_save(a.value("keys")); })},
  };
}

}  // namespace tolvane
