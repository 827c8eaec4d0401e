#include "mo2/commands.hpp"

#include "mo2/install_only.hpp"
#include "mo2/launch.hpp"

namespace tolvane {

std::vector<CommandSpec> mo2_commands() {
  return {
      {"mo2_status", RunKind::Main, {}, [](const CommandArgs&) { return mo2_status(); }},
      {"mo2_open", RunKind::Main, {}, [](const CommandArgs&) { return mo2_open(); }},
      {"install_mo2_only", RunKind::Task, {{"opts", ArgKind::JsonValue}},
       [](const CommandArgs& args) { return install_mo2_only(args.value("opts")); }},
  };
}

}  // namespace tolvane
