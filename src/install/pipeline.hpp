// The install command's front: install_start and the install task that runs the pipeline's
// stages strictly one after another over one PipelineRun, and turns its end into modpackState
// and install:complete.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "install/pipeline_run.hpp"

namespace tolvane {

// The whole pipeline: an InstallResult object or the error text ("Cancelled" when the player
// cancelled the manual wait). Blocking; neither takes nor clears INSTALL_BUSY.
PipelineOutcome run_install_pipeline(bool force);
// The stages from the manifest on, over a run whose checks have been done (tests drive it).
PipelineOutcome run_pipeline_stages(PipelineRun& run);

// force is true only for mode "modlist" with opts.force the JSON boolean true.
bool install_force_of(const std::string& mode, const nlohmann::json& opts);
// The task's end: clears INSTALL_BUSY first, then modpackState, then install:complete.
void finish_install_task(const PipelineOutcome& outcome);
// The install_start command body.
nlohmann::json install_start(const std::string& mode, const nlohmann::json& opts);

}  // namespace tolvane
