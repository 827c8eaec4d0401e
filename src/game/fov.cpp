#include "game/fov.hpp"

#include <cmath>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/ini.hpp"
#include "game/profile_ini.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

const std::vector<std::string> FOV_SOURCES = {"skyrimcustom.ini", "skyrim.ini"};

std::string fov_ini_text(int fov) { return std::to_string(fov) + ".0000"; }

std::optional<int> clamp_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double rounded = std::round(value);
  if (rounded < FOV_MIN) return FOV_MIN;
  if (rounded > FOV_MAX) return FOV_MAX;
  return static_cast<int>(rounded);
}

json read_chat_settings() {
  fs::path game = effective_game_dir();
  // Without a game folder there is no client file to read.
  if (game.empty()) return json::object();
  fs::path file = resolve_nocase(game, {"Data", "Platform", "PluginsNoLoad", "chat-settings-no-load.js"});
  Result<std::string> text = read_regular_file(file, SMALL_CONFIG_MAX_BYTES);
  if (!text) return json::object();
  std::string_view body = text.value();
  while (body.substr(0, 2) == "//") body.remove_prefix(2);
  json parsed = parse_json_or_discarded(body);
  return parsed.is_object() ? parsed : json::object();
}

// Writes v into the profile's skyrim.ini, and into its skyrimcustom.ini when that one sets it;
// current is what they hold now.
Status write_ini_fov(int v, std::optional<double> current) {
  double current_rounded = current && std::isfinite(*current) ? std::round(*current) : FOV_DEFAULT;
  if (current_rounded == v) return {};

  IniEdit edit{"Display", {{"fDefaultWorldFOV", fov_ini_text(v)}, {"fDefault1stPersonFOV", fov_ini_text(v)}}};
  Result<fs::path> skyrim = ensure_profile_ini("skyrim.ini");
  if (!skyrim) return skyrim.error();
  if (Status written = ini_write_values(skyrim.value(), {edit}); !written) return written;

  Result<std::optional<fs::path>> custom_there = existing_profile_ini("skyrimcustom.ini");
  if (!custom_there) return custom_there.error();
  const std::optional<fs::path>& custom = custom_there.value();
  if (!custom) return {};
  Result<IniDocument> doc = ini_load(*custom);
  if (!doc) return doc.error();
  if (!ini_get(doc.value(), "Display", "fDefaultWorldFOV") &&
      !ini_get(doc.value(), "Display", "fDefault1stPersonFOV"))
    return {};
  Result<fs::path> custom_path = ensure_profile_ini("skyrimcustom.ini");
  if (!custom_path) return custom_path.error();
  return ini_write_values(custom_path.value(), {edit});
}

}  // namespace

std::optional<int> clamp_fov(const json& value) {
  if (value.is_string()) {
    std::optional<double> parsed = parse_decimal(value.get_ref<const std::string&>());
    return parsed ? clamp_number(*parsed) : std::nullopt;
  }
  if (value.is_number()) return clamp_number(value.get<double>());
  return std::nullopt;
}

Result<std::optional<double>> ini_fov(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Result<std::optional<fs::path>> there = existing_profile_ini(name);
    if (!there) return there.error();
    const std::optional<fs::path>& file = there.value();
    if (!file) continue;
    Result<IniDocument> doc = ini_load(*file);
    if (!doc) return doc.error();
    std::optional<std::string> value = ini_get(doc.value(), "Display", "fDefaultWorldFOV");
    if (!value) continue;
    if (std::optional<double> number = parse_decimal(*value)) return number;
  }
  return std::optional<double>();
}

Result<int> read_fov() {
  if (std::optional<int> stored = clamp_fov(store_get("fov"))) return *stored;
  Result<std::optional<double>> from_ini = ini_fov(FOV_SOURCES);
  if (!from_ini) return from_ini.error();
  return clamp_number(from_ini.value().value_or(FOV_DEFAULT)).value_or(FOV_DEFAULT);
}

Status save_fov(const json& value) {
  std::optional<int> v = clamp_fov(value);
  if (!v) return {};
  Result<int> before = read_fov();
  if (!before) return before.error();

  // Without the profile's prefs there is nothing to keep in step; one that cannot be looked at
  // is no reason to write the profile's INIs. The files are read before the value is stored, so
  // a save that cannot reach them changes nothing.
  const platform::Look prefs = platform::look_at_path(profile_prefs_path());
  if (prefs.failed()) return look_failed(profile_prefs_path(), prefs.error);
  std::optional<double> current;
  if (prefs.found()) {
    Result<std::optional<double>> in_ini = ini_fov(FOV_SOURCES);
    if (!in_ini) return in_ini.error();
    current = in_ini.value();
  }
  // The page shows what the file holds: a value the disk refused is no value of the player's.
  // Stored first, so a config.json that refuses it leaves the INI files as they are.
  const json had = store_get("fov");
  const bool stored_now = *v != before.value();
  if (stored_now)
    if (Status stored = store_set_many_checked({{"fov", *v}}); !stored) return stored;
  if (prefs.nothing()) return {};

  Status written = write_ini_fov(*v, current);
  // The game reads the INI files: a value they refused is taken back, so that neither this run
  // nor the next start shows a value the game never gets.
  if (!written && stored_now) {
    Status back = had.is_null() ? store_remove_checked("fov") : store_set_many_checked({{"fov", had}});
    if (!back)
      log_line("[fov] the refused value could not be taken back from the settings: " + back.error().message);
  }
  return written;
}

void adopt_ingame_fov() {
  json chat = read_chat_settings();
  std::optional<int> game_value = clamp_fov(chat.value("fov", json()));
  if (!game_value) return;
  int launcher_sent = clamp_fov(chat.value("fovLauncher", json())).value_or(0);
  int stored = clamp_fov(store_get("fov")).value_or(0);
  Result<int> current = read_fov();
  if (!current) {
    log_line("[fov] in-game value not taken over: " + current.error().message);
    return;
  }
  if (launcher_sent != stored || *game_value == current.value()) return;
  if (Status saved = save_fov(*game_value); !saved) {
    log_line("[fov] adopt failed: " + saved.error().message);
  } else {
    log_line("[fov] adopted in-game value " + std::to_string(*game_value));
  }
}

json graphics_save_fov(const json& v) {
  if (Status saved = save_fov(v); !saved) {
    json answer{{"ok", false}, {"error", saved.error().message}};
    // The value in force, for the page to show in place of the one it sent.
    if (Result<int> stored = read_fov()) answer["fov"] = stored.value();
    log_line("[graphics] could not save the FOV: " + saved.error().message);
    return answer;
  }
  return json{{"ok", true}};
}

}  // namespace tolvane
