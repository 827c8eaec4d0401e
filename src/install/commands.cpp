/*
 * Builds the table that maps the installer's command names to the functions doing the work. An
 * entry holds the name, the run kind, the declared arguments and a lambda that unpacks them and
 * makes the call. A key read in a lambda is one declared in the same entry, so the two must change
 * together.
 */
#include "install/commands.hpp"

#include "install/isolated.hpp"
#include "install/pipeline.hpp"
#include "install/status.hpp"
#include "install/troubleshoot.hpp"

namespace tolvane {

std::vector<CommandSpec> install_commands() {
  // baseDir is optional text because game_create_isolated treats a missing folder and a blank one
  // alike.
  return {
      {"install_start",
       RunKind::Main,
       {{"mode", ArgKind::Text}, {"opts", ArgKind::JsonValue}},
       [](const CommandArgs& a) { return install_start(a.text("mode"), a.value("opts")); }},
      {"install_status", RunKind::Main, {}, [](const CommandArgs&) { return install_status(); }},
      {"files_update_check", RunKind::Task, {}, [](const CommandArgs&) { return files_update_check(); }},
      {"install_skse",
       RunKind::Task,
       {{"opts", ArgKind::JsonValue}},
       [](const CommandArgs& a) { return install_skse_command(a.value("opts")); }},
      {"install_masters",
       RunKind::Task,
       {{"opts", ArgKind::JsonValue}},
       [](const CommandArgs& a) { return install_masters_command(a.value("opts")); }},
      {"game_create_isolated",
       RunKind::Task,
       {{"baseDir", ArgKind::OptionalText}, {"opts", ArgKind::JsonValue}},
       [](const CommandArgs& a) { return game_create_isolated(a.optional_text("baseDir"), a.value("opts")); }},
  };
}

}  // namespace tolvane
