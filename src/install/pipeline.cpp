#include "install/pipeline.hpp"

#include <memory>

#include "core/events.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "core/settings.hpp"
#include "game/progress.hpp"
#include "install/acquisition.hpp"
#include "install/check.hpp"
#include "install/finish.hpp"
#include "install/partial.hpp"
#include "install/prepare.hpp"
#include "mo2/downloads.hpp"

namespace tolvane {

using nlohmann::json;

PipelineOutcome run_pipeline_stages(PipelineRun& run) {
  if (auto end = stage_manifest_plan(run)) return *end;
  // Every folder the plan writes through, before the first step that writes into the game folder
  // (the forced defaults write the key map there).
  if (auto end = stage_game_folders(run)) return *end;
  stage_forced_defaults(run);
  if (auto end = stage_plan_lists(run)) return *end;
  if (auto end = stage_creations(run)) return *end;
  if (auto end = stage_masters(run)) return *end;
  stage_client_version(run);
  if (auto end = stage_client_settings(run)) return *end;
  stage_strays_and_root(run);
  if (auto end = stage_no_mods(run)) return *end;
  stage_clear_caches(run);
  if (auto end = stage_installed_state(run)) return *end;
  if (auto end = stage_root_check(run)) return *end;
  if (auto end = stage_up_to_date(run)) return *end;
  stage_refuse_unsafe(run);
  stage_partial_update(run);
  // Nothing reads the archive list after this: its records go over to `manual` instead of copies.
  auto acquired = acquire_archives(std::move(run.archives), run.needed_archives, run.located, run.manual,
                                   run.notices, archive_users(run.to_install), &run.found);
  // A file of the player's moved aside is news however the run ends.
  if (!acquired) {
    if (run.notices.empty()) return acquired.error();
    std::vector<std::string> texts{failure_message(acquired.error().message)};
    texts.insert(texts.end(), run.notices.begin(), run.notices.end());
    return fail(join_warnings_text(texts));
  }
  return finish_install(run);
}

PipelineOutcome run_install_pipeline(bool force) {
  PipelineRun run;
  run.force = force;
  if (auto end = stage_checks(run)) return *end;
  // Data and the install's own folders before the copy's vanilla files are repaired into them.
  if (auto end = stage_game_folders(run)) return *end;
  if (auto end = stage_vanilla_files(run)) return *end;
  stage_server_info(run);
  if (auto end = stage_mo2(run)) return *end;
  PipelineOutcome outcome = run_pipeline_stages(run);
  // However the run ended, the record of the launcher's own downloads names only what is still in
  // the folder: the archives this run used are gone, and a run killed while it removed its own
  // left the record naming them.
  forget_gone_downloads(mo2_downloads_dir());
  return outcome;
}

bool install_force_of(const std::string& mode, const json& opts) {
  if (mode != "modlist" || !opts.is_object()) return false;
  const auto it = opts.find("force");
  return it != opts.end() && *it == true;
}

void finish_install_task(const PipelineOutcome& outcome) {
  INSTALL_BUSY.store(false);
  if (!outcome) {
    const std::string& text = outcome.error().message;
    const std::string message = failure_message(text);
    log_line("[install] ABORT: " + message);
    // A state the disk refused is logged by the store; the player has this run's answer.
    (void)store_set("modpackState", "failed");
    emit_event("install:complete", json{{"error", message}, {"success", false}});
    return;
  }
  (void)store_set("modpackState", "ready");
  emit_event("install:complete", outcome.value());
}

json install_start(const std::string& mode, const json& opts) {
  if (INSTALL_BUSY.exchange(true)) {
    emit_install_progress("mods", translate("installer.busyCancel"), 0, 0);
    emit_event("install:complete", json{{"error", translate("installer.busyWait")}, {"success", false}});
    return nullptr;
  }
  // The flag is ours from here: whatever happens before the task has finished with it, it is
  // released, exceptions included.
  auto release = std::make_shared<ScopeExit<void (*)()>>([] { INSTALL_BUSY.store(false); });
  INSTALL_CANCEL.store(false);
  const bool force = install_force_of(mode, opts);
  spawn_task([force, release] {
    PipelineOutcome outcome = run_install_pipeline(force);
    release->dismiss();
    finish_install_task(outcome);
  });
  return nullptr;
}

}  // namespace tolvane
