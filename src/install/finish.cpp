#include "install/finish.hpp"

#include <algorithm>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/progress.hpp"
#include "install/acquisition.hpp"
#include "install/check.hpp"
#include "install/manual_downloads.hpp"
#include "install/prepare.hpp"
#include "install/profile_apply.hpp"
#include "install/skse.hpp"
#include "mo2/mod_install.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/placement.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

bool inside(const fs::path& folder, const fs::path& p) {
  auto f = folder.begin();
  auto q = p.begin();
  for (; f != folder.end(); ++f, ++q) {
    if (f->empty()) continue;  // a trailing separator
    if (q == p.end() || *f != *q) return false;
  }
  return q != p.end();
}

// A mod is built in a work folder and renamed into place; a run cut short leaves its work
// folder, which nothing ever picks up again. The folder itself stays, as a finished run leaves it.
void clear_mod_work_folders() {
  std::error_code ec;
  std::vector<fs::path> left;
  for (auto& entry : platform::list_folder(mo2_work_root(), ec)) left.push_back(std::move(entry.path));
  for (const auto& p : left) remove_tree(p);
}

}  // namespace

InstallContext make_install_context(PipelineRun& run) {
  InstallContext ctx;
  ctx.warnings = std::move(run.notices);
  run.notices.clear();
  ctx.located = run.located;
  ctx.found = run.found;
  ctx.total = run.to_install.size();
  for (const auto& mod : run.to_install)
    for (const auto& id : archives_of_files(mod.files)) ++ctx.remaining_uses[id];
  if (run.root_check.needs_root && !run.root_refused)
    for (const auto& id : archives_of_files(run.root)) ++ctx.remaining_uses[id];
  ctx.pending = std::move(run.to_install);
  run.to_install.clear();
  return ctx;
}

void install_root_files(PipelineRun& run, InstallContext& ctx) {
  if (!run.root_check.needs_root || run.root.empty() || run.root_refused) return;
  const auto ids = archives_of_files(run.root);
  std::optional<std::string> error;
  auto extracted = extract_archive_staged(ctx, ids, nullptr);
  if (!extracted) {
    error = extracted.error().message;
  } else {
    for (const auto& entry : run.root) {
      auto placed = place_mod_file(entry, run.game, ctx.extracted, run.game);
      if (!placed) {
        error = placed.error().message;
        break;
      }
    }
  }
  if (error) ctx.failures.push_back(translate("installer.rootFailed", {{"error", *error}}));
  release_staging(ctx, ids);
}

std::size_t delete_used_downloads(const std::map<std::string, fs::path>& located, const fs::path& downloads) {
  const auto folder = platform::resolve_links(downloads);
  if (!folder) return 0;
  std::error_code ec;
  std::vector<fs::path> paths;
  for (const auto& [id, path] : located) {
    const auto real = platform::resolve_links(path);
    // Only a plain file really inside the downloads folder: never a link, never anything the
    // path only seems to name. A file of the player's that a download moved aside may have served
    // an archive, and stays as its notice says.
    if (!real || !inside(*folder, *real)) continue;
    if (is_players_copy_name(platform::utf8_of(path.filename()))) continue;
    if (!platform::seen_plain_file(path)) continue;
    paths.push_back(*real);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  const std::size_t count = paths.size();
  for (std::size_t i = 1; i <= count; ++i) {
    emit_install_progress("mods",
                          translate("installer.cleaningDownloads", {{"pct", std::to_string(i * 100 / count)},
                                                                    {"n", std::to_string(i)},
                                                                    {"total", std::to_string(count)}}),
                          i, count);
    const fs::path& p = paths[i - 1];
    platform::remove_entry(p, ec);
    fs::path meta = p;
    meta += ".meta";
    if (platform::seen_plain_file(meta)) platform::remove_entry(meta, ec);
  }
  return count;
}

std::string failure_message(const std::string& text) {
  return text == "Cancelled" ? translate("installer.cancelled") : text;
}

PipelineOutcome finish_install(PipelineRun& run) {
  InstallContext ctx = make_install_context(run);
  clear_staging(std::nullopt);
  // A folder of the player's moved aside is news however the run ends. Joined to it, the cancel
  // sentinel would no longer be seen as one: it is translated first.
  auto told = [&](const std::string& message) {
    std::vector<std::string> texts{failure_message(message)};
    texts.insert(texts.end(), ctx.warnings.begin(), ctx.warnings.end());
    return fail(join_warnings_text(texts));
  };
  clear_mod_work_folders();
  // The folders the mods and root files go through, judged again right before they are written:
  // the downloads took their time.
  const std::vector<PlanFile> no_root;
  const std::vector<PlanMod> no_mods;
  const auto folders_refused = [&]() -> std::optional<std::string> {
    const bool root = run.root_check.needs_root && !run.root_refused;
    Status judged = check_game_folders(run.game, run.direct ? ctx.pending : no_mods, root ? run.root : no_root);
    if (judged) return std::nullopt;
    return judged.error().message;
  };
  if (auto refused = folders_refused()) return told(*refused);
  install_ready_mods(ctx, run.game, run.direct);
  if (!run.manual.empty()) {
    std::optional<std::string> refused;
    auto waited = run_manual_downloads(run.manual, ctx.located, [&] {
      if (!refused) refused = folders_refused();
      if (!refused) install_ready_mods(ctx, run.game, run.direct);
    });
    if (refused) return told(*refused);
    if (!waited) return told(waited.error().message);
  }
  install_root_files(run, ctx);
  clear_staging(std::nullopt);
  std::vector<std::string> failures = run.failures;
  failures.insert(failures.end(), ctx.failures.begin(), ctx.failures.end());
  if (!failures.empty()) {
    std::string items;
    for (std::size_t i = 0; i < failures.size(); ++i) items += (i ? "; " : "") + failures[i];
    return told(translate("installer.itemsFailed", {{"n", std::to_string(failures.size())}, {"items", items}}));
  }
  if (run.root_check.needs_root) {
    auto skse = install_skse_files(run.game, &ctx.warnings);
    if (!skse) return told(translate("installer.skseFailed", {{"error", skse.error().message}}));
  }
  apply_plan_to_profile(run);
  // Only what this run found or fetched, under the name it used: a player's other copy of the
  // same content, or an archive whose files were all kept, stays.
  delete_used_downloads(ctx.located, mo2_downloads_dir());
  std::vector<std::string> warnings = run.warnings;
  warnings.insert(warnings.end(), ctx.warnings.begin(), ctx.warnings.end());
  return install_result(run.client_up_to_date, run.mods.size(), join_warnings(std::move(warnings), std::nullopt));
}

}  // namespace tolvane
