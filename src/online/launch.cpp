#include "online/launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "core/scope_guard.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/profile_ini.hpp"
#include "game/strays.hpp"
#include "game/validate.hpp"
#include "online/preflight.hpp"
#include "platform/disk.hpp"
#include "platform/platform.hpp"

namespace tolvane {

using nlohmann::json;

std::atomic<bool> LAUNCHING{false};

namespace {

// The steady-clock time of the last successful launch (nanoseconds since the clock's epoch), or
// NO_LAUNCH. The 30-second guard reads this rather than the wall clock, so a clock set back can
// never hold launches off.
constexpr std::int64_t NO_LAUNCH = INT64_MIN;
std::atomic<std::int64_t> LAST_LAUNCH_STEADY{NO_LAUNCH};

json failed(const std::string& text) { return json{{"error", text}, {"success", false}}; }

std::vector<std::string> string_items(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The backend's launch check: the play token, or the finished message that refuses the launch.
Result<std::string> launch_check(const std::string& session, const std::optional<ServerEntry>& server,
                                 const std::vector<std::string>& load_order) {
  // The session goes only to an address that passes the URL check (https, or this machine).
  auto base = checked_api_base_url();
  if (!base) {
    log_line("[launch] launch-check unavailable (" + base.error().message + ")");
    return fail(translate("launch.loginUnreachable"));
  }
  json body{{"filesVersion", store_get_string("filesVersion")},
            {"plugins", load_order},
            {"server", server_id_value(server).value_or(json())}};
  auto reply = post_json(base.value() + "/api/launch-check", body, {{"x-session", session}});
  if (!reply) {
    log_line("[launch] launch-check unavailable (" + reply.error().message + ")");
    return fail(translate("launch.loginUnreachable"));
  }
  const json& r = reply.value();
  if (r.is_object() && r.contains("ok") && r["ok"] == json(false)) {
    if (r.contains("filesOk") && r["filesOk"] == json(false)) return fail(translate("launch.filesOutdated"));
    return fail(translate("launch.loadOrderMismatch"));
  }
  if (!r.is_object() || !r.contains("playToken") || !r["playToken"].is_string()) return fail(translate("launch.notApproved"));
  return r["playToken"].get<std::string>();
}

json run_launch() {
  LaunchNeighbours n = launch_neighbours();  // one consistent set for the whole launch

  if (platform::is_process_running("SkyrimSE.exe") || platform::is_process_running("skse64_loader.exe")) {
    note_game_running();
    return failed(translate("launch.alreadyRunning"));
  }

  const std::int64_t last = LAST_LAUNCH_STEADY.load();
  if (last != NO_LAUNCH) {
    const auto since = steady_now().time_since_epoch() - std::chrono::nanoseconds(last);
    if (since < LAUNCH_GRACE) return failed(translate("launch.stillStarting"));
  }

  // A stored folder this build refuses is the player's to mend: no launch from the default.
  if (Status folders = stored_folders_in_use(); !folders) return failed(folders.error().message);
  // The game starts from the copy alone when it is chosen: never from the player's own folder.
  Result<fs::path> to_write = game_dir_to_write(translate("installer.whatPlay"));
  if (!to_write) return failed(to_write.error().message);
  const fs::path game = to_write.value();
  if (game.empty()) return failed(translate("installer.noSkyrimPath"));
  // The isolated copy is the launcher's: the loader there is started as the player, through Mod
  // Organizer 2 or without it.
  if (game == isolated_game_dir()) {
    if (Status judged = check_copy_programs(game); !judged) return failed(judged.error().message);
  }

  const bool mo2_mode = store_get("mo2Enabled") == json(true);
  if (mo2_mode && !n.mo2_exe_exists()) return failed(translate("launch.mo2NotSetUp"));
  // Judged before the first write: the instance files, the profile's plugin list, the client
  // settings and the play token all go into the base folder or the game below it, and a refusal
  // says nothing was put there. Mod Organizer 2's programs are judged here too, not only when
  // they start, so a program another account may change stops the launch before those writes.
  if (mo2_mode) {
    if (Status judged = n.check_mo2_programs(); !judged) return failed(judged.error().message);
  }
  // The client settings, the play token and the key map go into the game's Data in either mode.
  if (Status judged = n.check_game_folders(game); !judged) return failed(judged.error().message);

  ensure_platform_dirs(game);

  // A validation that could not run is no pass: the launch stops with what went wrong.
  std::optional<std::string> invalid;
  try {
    invalid = validate_game_dir(path_to_string(game));
  } catch (const std::exception& e) {
    invalid = std::string(e.what());
  }
  if (invalid) return failed(*invalid);

  if (!mo2_mode) {
    if (auto unknown = unknown_game_binaries(game); !unknown.empty())
      return failed(translate("launch.unknownDlls", {{"files", join_names(unknown, ", ")}}));
  }

  guard_content_catalog();

  const std::optional<ServerEntry> server = active_server();
  std::optional<json> info;
  if (server) {
    if (auto fetched = get_json(serverinfo_url(), {}, 10)) info = std::move(fetched).value();
  }
  const std::vector<std::string> load_order = read_load_order(info).value_or(std::vector<std::string>{});

  if (stored_folder("skyrimPath") == path_to_string(game))
    n.quarantine_cc_files(game, load_order, string_items(store_get("creationFiles")));

  if (auto problems = launch_preflight(game, mo2_mode, info); !problems.empty()) {
    for (std::string& p : problems) p = "\u2022 " + p;
    return failed(translate("launch.notReady", {{"problems", join_names(problems, "\n")}}));
  }

  const fs::path settings_file = game / "Data" / "Platform" / "Plugins" / "tarvo5-client-settings.txt";
  if (server) {
    if (Status written = n.write_client_settings(settings_file, *server, info); !written)
      return failed(written.error().message);
    log_line("[launch] client settings written");
  }

  write_controlmap_override(game);

  if (mo2_mode) n.setup_mo2_instance(game, load_order.empty() ? std::nullopt : std::make_optional(load_order));

  if (load_order.empty()) {
    log_line("[launch] server load order unavailable - leaving plugins.txt untouched");
  } else if (mo2_mode) {
    std::vector<std::string> missing;
    for (const std::string& name : load_order) {
      if (is_missing_plugin(game, true, name)) missing.push_back(name);
    }
    if (!missing.empty()) return failed(translate("launch.pluginsMissingMo2", {{"files", join_names(missing, ", ")}}));
  } else {
    PluginsTxtResult written = write_plugins_txt(game, load_order);
    if (!written.missing.empty())
      return failed(translate("launch.pluginsMissingDirect", {{"files", join_names(written.missing, ", ")}}));
    if (written.error) return failed(*written.error);
  }

  if (mo2_mode) {
    n.clean_overwrite();
    n.disable_unauthorised_mods();
    n.remove_shadowing_client_files();
  }

  const std::string session = store_get_string("gameSession");
  if (!session.empty() && server && server_offline_mode(info) != std::optional<bool>(true)) {
    auto token = launch_check(session, server, load_order);
    if (!token) return failed(token.error().message);
    n.write_auth_data(settings_file, token.value());
    log_line("[launch] launch-check passed");
  }

  if (mo2_mode) {
    if (Status started = n.launch_via_mo2(game); !started) return failed(started.error().message);
  } else {
    const fs::path loader = game_entry(game, "skse64_loader.exe");
    if (!platform::seen_path(loader))
      return failed(translate("launch.noLoader", {{"dir", path_to_string(game)}}));
    std::string error;
    if (!platform::start_detached(loader, {}, game, &error)) return failed(error);
  }

  LAST_LAUNCH_MS.store(wall_millis());
  LAST_LAUNCH_STEADY.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch()).count());
  return json{{"success", true}};
}

}  // namespace

void note_game_running() {
  LAST_LAUNCH_MS.store(0);
  LAST_LAUNCH_STEADY.store(NO_LAUNCH);
}

std::optional<json> server_id_value(const std::optional<ServerEntry>& server) {
  if (!server) return std::nullopt;
  if (server->is_object()) {
    auto it = server->find("id");
    if (it != server->end()) return *it;
  }
  return json();
}

std::optional<bool> server_offline_mode(const std::optional<json>& info) {
  if (!info || !info->is_object()) return std::nullopt;
  auto it = info->find("offlineMode");
  if (it == info->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

json launch_skse() {
  if (LAUNCHING.exchange(true)) return failed(translate("launch.alreadyLaunching"));
  ScopeExit release([] { LAUNCHING.store(false); });
  return run_launch();
}

void launch_guard_reset_for_tests() { note_game_running(); }

}  // namespace tolvane
