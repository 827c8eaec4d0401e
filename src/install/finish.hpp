// The pipeline's last stages on the path where something is installed: the install passes (and
// the manual downloads), the game-root files, the failures, SKSE, the profile and the clean-up of
// the downloads used.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/pipeline_run.hpp"
#include "mo2/install_context.hpp"

namespace tolvane {

// Takes the run's queued mods over (run.to_install is empty afterwards).
InstallContext make_install_context(PipelineRun& run);
// Root archives extracted and root files placed under the game folder; the first error is one
// failure.
void install_root_files(PipelineRun& run, InstallContext& context);
// Deletes the used archives (and their ".meta") that lie, canonically, inside the canonical
// downloads folder; anything else in `located` is left alone. Returns the files deleted.
std::size_t delete_used_downloads(const std::map<std::string, fs::path>& located, const fs::path& downloads);
// The player's message for a failure text: the cancel sentinel "Cancelled" becomes the
// installer's cancel message, any other text is already one.
std::string failure_message(const std::string& text);
// Stages 19 to 25.
PipelineOutcome finish_install(PipelineRun& run);

}  // namespace tolvane
