/*
 * Builds the command table for launching, the running-game check and the self-update, each entry
 * pairing a name with a lambda over the function that does the work. The presence hook goes in
 * first, so it is installed before a command from the returned table can run.
 */
#include "core/events.hpp"
#include "online/commands.hpp"
#include "online/game_watch.hpp"
#include "online/launch.hpp"
#include "online/presence.hpp"
#include "online/self_update.hpp"

namespace tolvane {

using nlohmann::json;

std::vector<CommandSpec> launch_commands() {
  // The settings command and the game check switch the presence through this hook.
  install_presence_hook();
  return {
      {"launch_skse", RunKind::Task, {}, [](const CommandArgs&) { return launch_skse(); }},
      {"game_is_running", RunKind::Task, {}, [](const CommandArgs&) { return json(game_is_running()); }},
      {"app_check_update", RunKind::Task, {},
       [](const CommandArgs& args) {
         // Without an app handle the version built into the program is compared instead.
         const std::string current = args.app() ? args.app()->package_version() : std::string(TOLVANE_VERSION);
         return app_check_update(current);
       }},
      {"app_install_update", RunKind::Task, {},
       [](const CommandArgs& args) { return app_install_update(args.app() ? args.app() : global_app_handle()); }},
  };
}

}  // namespace tolvane
