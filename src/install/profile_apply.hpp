// The last writing step of every successful install run: the Mod Organizer 2 profile made to
// match the plan (mod order, plugins, profile INI texts), or in direct mode the files of dropped
// mods removed; then the installed root files and client-files version recorded in the store.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "install/pipeline_run.hpp"

namespace tolvane {

// Bare line feeds become CR LF; CR LF stays as it is.
std::string to_crlf(std::string_view text);
// The mod list handed to the profile: the plan's `order` when it has elements, else mod names.
std::vector<std::string> profile_mod_list(const InstallPlan& plan);

// Writes the plan's lists and files into the profile; a list left as it was (Mod Organizer 2 holds
// it) joins the run's warnings, so the install's answer says so, as does a record the settings
// file refused.
void apply_plan_to_profile(PipelineRun& run);

}  // namespace tolvane
