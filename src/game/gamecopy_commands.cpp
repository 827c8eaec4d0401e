/*
 * Offers one command, game_isolated_status, whose handler ignores its arguments and returns
 * isolated_status.
 */
#include "game/commands.hpp"
#include "game/gamecopy.hpp"

namespace tolvane {

std::vector<CommandSpec> gamecopy_commands() {
  return {
      CommandSpec{
          "game_isolated_status", RunKind::Main, {}, [](const CommandArgs&) { return isolated_status(); }},
  };
}

}  // namespace tolvane
