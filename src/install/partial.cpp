/*
 * Cuts an install down to what has to be fetched, working on the shared PipelineRun before
 * archives are acquired. stage_refuse_unsafe runs first and takes refused mods out of to_install,
 * so the later steps neither hash their files nor ask for their archives. stage_partial_update
 * then compares the remaining files with those on disk, sets keep on the ones that can stay, and
 * derives needed_archives from the rest. That order is required, because the archive list is
 * worked out from the keep marks.
 */
#include "install/partial.hpp"

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "game/progress.hpp"
#include "install/check.hpp"
#include "install/plan.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/mod_install.hpp"
#include "mo2/mod_names.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

// The name is raw JSON from the plan; get would throw on another type, so a malformed name reads
// as empty and the mod can still be reported.
std::string mod_name_of(const PlanMod& mod) { return mod.name.is_string() ? mod.name.get<std::string>() : ""; }

// For log lines only: ids without a record, or whose record has no text name, are left out.
std::string archive_names(const ArchiveIndex& archives, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    const json* record = archives.find(id);
    if (!record) continue;
    const auto it = record->find("name");
    if (it == record->end() || !it->is_string()) continue;
    out += (out.empty() ? "" : ", ") + it->get<std::string>();
  }
  return out.empty() ? "no archive" : out;
}

}  // namespace

void stage_refuse_unsafe(PipelineRun& run) {
  const ArchiveIndex archives(run.archives);
  // Accepted mods are moved over in plan order; a refused one stays behind and vanishes when the
  // list is replaced.
  std::vector<PlanMod> kept;
  for (auto& mod : run.to_install) {
    if (auto problem = plan_mod_problem(mod, archives, run.direct)) {
      log_line("[install] " + mod_name_of(mod) + ": " + *problem);
      run.failures.push_back(mod_name_of(mod) + " (" + *problem + ")");
    } else {
      kept.push_back(std::move(mod));
    }
  }
  run.to_install = std::move(kept);
  // Root files are refused as a group: one problem sets root_refused, and compute_needed_archives
  // then leaves their archives out.
  if (run.root_check.needs_root && !run.root.empty()) {
    if (auto problem = plan_files_problem(run.root, archives)) {
      log_line("[install] root files: " + *problem);
      run.failures.push_back(translate("installer.rootFailed", {{"error", *problem}}));
      run.root_refused = true;
    }
  }
}

void mark_unchanged_files(PipelineRun& run) {
  const ArchiveIndex archives(run.archives);
  const std::size_t queued = run.to_install.size();
  for (std::size_t n = 0; n < queued; ++n) {
    PlanMod& mod = run.to_install[n];
    const std::string name = mod_name_of(mod);
    fs::path folder;
    if (run.direct) {
      folder = run.game / "Data";
    } else {
      auto folder_name = mod_folder_name(name);
      // A folder without our marker is the player's, not an earlier install: nothing is kept from
      // it, and the install moves it aside whole.
      if (!folder_name || !is_managed_mod(folder_name.value())) continue;
      folder = mo2_mods_dir() / platform::path_from_utf8(folder_name.value());
    }
    std::error_code ec;
    if (!platform::seen_plain_folder(folder)) continue;
    SafeTree tree = run.direct ? game_folder_tree(run.game, folder) : SafeTree(folder);
    std::uint64_t total = 0;
    for (const auto& f : mod.files)
      if (auto s = json_uint64(f.size)) total += *s;
    // Keeps the percentage below from dividing by zero when sizes are missing or all zero.
    if (total == 0) total = 1;
    std::uint64_t seen = 0, kept = 0, kept_bytes = 0;
    std::optional<std::uint64_t> last_pct;
    for (auto& f : mod.files) {
      const auto size = json_uint64(f.size);
      // Each continue in this loop leaves keep unset, so the file is installed anew. Without a
      // hash and a size there is nothing to compare with.
      if (!f.sha256.is_string() || !size) continue;
      seen += *size;
      auto path = tree.path(f.to);
      if (!path) continue;
      const bool editable = is_editable_mod_file(f.to);
      const auto actual = regular_file_size(*path);
      // A differing size settles the matter without reading the file. Editable files are exempt,
      // since a player's edit usually changes the length.
      if (!actual || (!editable && *actual != *size)) continue;
      const std::uint64_t pct = seen * 100 / total;
      // Reports only when the whole percent changes, so thousands of small files do not send
      // thousands of events; 50 of 200 bytes gives 25.
      if (pct != last_pct) {
        last_pct = pct;
        emit_install_progress("mods", translate("installer.checkingMod", {{"name", name}, {"pct", std::to_string(pct)}}),
                              n + 1, queued);
      }
      auto digest = file_sha256_hex(*path);
      if (!digest) continue;
      bool keep = iequals_ascii(digest.value(), f.sha256.get<std::string>());
      // The recorded hash tells an edit from an outdated copy. Recorded A, disk B, server C: the
      // player changed it, so it is kept. Recorded A, disk A, server C: only the server moved on,
      // so it is replaced, as it is when nothing was recorded.
      if (!keep && editable) {
        const std::string recorded = editable_file_hash(run.game, run.direct, name, f.to);
        if (!recorded.empty() && !iequals_ascii(recorded, digest.value())) {
          log_line("[install] " + name + ": " + f.to +
                   " differs from the server copy last installed - keeping the player's edited file");
          keep = true;
        }
      }
      if (keep) {
        f.keep = *path;
        ++kept;
        kept_bytes += *size;
      }
    }
    if (kept > 0) {
      log_line("[install] " + name + ": keeping " + std::to_string(kept) + " of " + std::to_string(mod.files.size()) +
               " file(s) (" + std::to_string(kept_bytes / 1048576) + " MB) unchanged on disk, " +
               std::to_string(mod.files.size() - kept) + " changed or new from " +
               archive_names(archives, archives_of_files(mod.files)));
    }
  }
}

void compute_needed_archives(PipelineRun& run) {
  run.needed_archives.clear();
  // Holds the archives of kept files too; what is in here but not in needed_archives was saved by
  // the comparison.
  std::set<std::string> referenced;
  for (const auto& mod : run.to_install) {
    for (const auto& id : archives_of_files(mod.files)) run.needed_archives.insert(id);
    for (const auto& f : mod.files) referenced.insert(f.archive);
  }
  if (run.root_check.needs_root && !run.root_refused)
    for (const auto& id : archives_of_files(run.root)) run.needed_archives.insert(id);
  for (const auto& record : run.archives) {
    const auto id = record.is_object() && record.contains("id") ? json_to_string(record["id"]) : std::nullopt;
    // Archives that no queued mod uses are passed over silently, and one still needed for root
    // files is not reported as skipped.
    if (!id || !referenced.count(*id) || run.needed_archives.count(*id)) continue;
    const auto size = json_uint64(record.value("size", json()));
    log_line("[install] skipping archive " + json_text(record, "name") + " (" +
             std::to_string(size.value_or(0) / 1048576) +
             " MB): every file the mods to install take from it is unchanged on disk");
  }
}

void stage_partial_update(PipelineRun& run) {
  // A forced run marks nothing, so unchanged files do not spare their archives.
  if (!run.force) mark_unchanged_files(run);
  compute_needed_archives(run);
}

}  // namespace tolvane
