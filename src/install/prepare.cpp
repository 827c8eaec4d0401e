/*
 * Readies the game folder, the Mod Organizer 2 instance and the install plan as a row of stages
 * over one shared PipelineRun. A stage that returns StageEnd answers nullopt to let the run go on,
 * or an outcome that ends it; the void stages cannot end it. stage_checks must come first, since
 * it settles the mode, game folder and server the others read, and the plan must be fetched before
 * its lists are taken. Warnings are parked in fields of the run until stage_masters gathers them
 * into one list, to which later steps append.
 */
#include "install/prepare.hpp"

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/creations.hpp"
#include "game/gamecopy.hpp"
#include "game/masters.hpp"
#include "game/profile_ini.hpp"
#include "game/progress.hpp"
#include "game/strays.hpp"
#include "install/acquisition.hpp"
#include "install/check.hpp"
#include "install/client_files.hpp"
#include "install/manifest.hpp"
#include "install/plan.hpp"
#include "install/profile_apply.hpp"
#include "install/skse.hpp"
#include "game/hotkeys.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/launch.hpp"
#include "mo2/instance.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/release.hpp"
#include "mo2/rules.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

StageEnd end_with(std::string message) { return PipelineOutcome(fail(std::move(message))); }

// Nullopt covers a missing entry as well as one that is not a regular file, so callers need a
// single test.
std::optional<std::uint64_t> regular_size(const fs::path& p, bool follow_link = false) {
  const auto st = platform::stat_file(p, follow_link);
  if (!st || st->kind != platform::FileStat::Kind::Regular) return std::nullopt;
  return st->size;
}

}  // namespace

// The separator goes before each text but the first: "a" and "b" give "a | b", and an empty list
// gives an empty text.
std::string join_warnings_text(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? " | " : "") + texts[i];
  return out;
}

// The list is taken by value, so adding the extra text leaves the caller's own warnings as they
// were.
json join_warnings(std::vector<std::string> texts, const std::optional<std::string>& extra) {
  if (extra) texts.push_back(*extra);
  if (texts.empty()) return nullptr;
  return join_warnings_text(texts);
}

// Success is fixed here because failures leave through end_with; the warning is expected to be
// null or a joined text, as join_warnings makes it.
json install_result(bool up_to_date, std::size_t mods_total, json warning) {
  return json{{"success", true}, {"upToDate", up_to_date}, {"modsTotal", mods_total}, {"warning", std::move(warning)}};
}

// Works in two passes: the first only collects damaged paths, trying the cheap size test before
// any hashing, and the second copies them. A copy that fails ends the repair at once, with the
// files before it already replaced.
Result<std::uint64_t> repair_vanilla_files(const fs::path& source, const fs::path& copy) {
  std::vector<std::string> damaged;
  for (const std::string& p : vanilla_copy_plan(source)) {
    // The player's files are read through links, as the copy plan lists them; the copy's own
    // entries are taken as they are, so a link there counts as damaged and is replaced.
    const auto checked = join_lexical(source, p);
    // A path that cannot be joined is logged and skipped, so one bad entry does not stop the
    // repair of the rest.
    if (!checked) {
      log_line("[integrity] passing over " + p + ": " + checked.error().message);
      continue;
    }
    const fs::path& src = checked.value();
    const fs::path dst = join_relative_path(copy, p);
    const auto src_size = regular_size(src, /*follow_link=*/true);
    // Without a regular file on the player's side there is nothing to repair from, so the copy's
    // entry is left alone.
    if (!src_size) continue;
    const auto dst_size = regular_size(dst);
    if (!dst_size) {
      damaged.push_back(p);
      continue;
    }
    const auto slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A master that was cleaned in the copy rightly differs from the player's file. A row found by
    // its name and present size therefore excuses the size difference, and the digest below is
    // compared with the row instead of the source.
    const auto row = find_cleaned_master(name, *dst_size);
    if (!row && *dst_size != *src_size) {
      damaged.push_back(p);
      continue;
    }
    // Other kinds of file are accepted on their size alone, which keeps the pass from hashing
    // everything in the plan.
    if (!is_hash_checked_extension(to_lower_ascii(p))) continue;
    const std::string copy_digest = file_sha256_hex(dst).value_or("");
    bool intact;
    if (row) {
      // A row that carries no digest accepts the file on name and size.
      intact = !row->sha256_after || copy_digest == *row->sha256_after;
    } else {
      auto src_digest = cached_file_hash(src);
      // A source that cannot be hashed proves nothing about the copy, so the file is put down as
      // damaged and copied again.
      intact = src_digest && src_digest.value() == copy_digest;
    }
    if (!intact) damaged.push_back(p);
  }
  if (damaged.empty()) return std::uint64_t{0};
  log_line("[integrity] repairing " + std::to_string(damaged.size()) + " vanilla file(s): " +
           [&] {
             std::string s;
             for (std::size_t i = 0; i < damaged.size(); ++i) s += (i ? ", " : "") + damaged[i];
             return s;
           }());
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const std::string& p = damaged[i];
    auto copied = copy_vanilla_file(source, copy, p);
    if (!copied)
      return fail(translate("gamecopy.repairFailed", {{"file", p}, {"error", copied.error().message}}));
    // Reported after the copy succeeds, so the count reaches the total only when the last file is
    // in place: with three damaged files it runs 1, 2, 3.
    emit_install_progress("download",
                          translate("gamecopy.repairing", {{"n", std::to_string(i + 1)},
                                                           {"total", std::to_string(damaged.size())},
                                                           {"file", p}}),
                          i + 1, damaged.size());
  }
  return static_cast<std::uint64_t>(damaged.size());
}

bool is_master_missing(const fs::path& game, const std::string& name) {
  // This name is never reported missing, even if the folder lacks it. The comparison is exact, so
  // only the lower-case spelling is exempt.
  if (name == "_resourcepack.esl") return false;
  const fs::path p = game_entry(game / "Data", name);
  return !platform::seen_path(p);
}

std::vector<std::string> missing_required_masters(const fs::path& game) {
  std::vector<std::string> out;
  for (auto name : REQUIRED_MASTERS)
    if (is_master_missing(game, std::string(name))) out.emplace_back(name);
  return out;
}

// Counts mods, not files: the break leaves a mod after its first match, so one that lists the
// client script twice still adds 1. Case is ignored in the path.
std::size_t count_client_mods(const std::vector<PlanMod>& mods) {
  std::size_t n = 0;
  for (const auto& mod : mods) {
    for (const auto& f : mod.files) {
      if (iequals_ascii(f.to, CLIENT_SCRIPT_PATH)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Refusals are ordered so that folders are judged before a later stage writes into them. On
// success the run holds the mode, a non-empty game folder and the server.
StageEnd stage_checks(PipelineRun& run) {
  run.direct = !store_get_bool("mo2Enabled");
  // A stored folder this build refuses is the player's to mend: nothing is made at the default.
  if (Status folders = stored_folders_in_use(); !folders) return end_with(folders.error().message);
  // With the copy chosen the install goes into the copy alone, never the player's own folder.
  Result<fs::path> game = game_dir_to_write(translate("installer.whatModpack"));
  if (!game) return end_with(game.error().message);
  run.game = game.value();
  if (run.game.empty()) return end_with(translate("installer.noSkyrimPath"));
  // The folders programs are started from, before anything is installed into them.
  if (!run.direct) {
    if (Status judged = check_program_folder(base_dir()); !judged) return end_with(judged.error().message);
  }
  // This check applies in both modes, but only when the install goes into the isolated copy.
  if (run.game == isolated_game_dir()) {
    if (Status judged = check_program_folder(run.game); !judged) return end_with(judged.error().message);
  }
  auto server = active_server();
  if (!server) return end_with(translate("installer.noServer"));
  run.server = *server;
  if (!user_prefs_path()) return end_with(translate("gamecopy.neverLaunched"));
  return std::nullopt;
}

// The isolated copy is judged and repaired, while any other folder is only looked over for missing
// masters, which gives a warning and does not end the run.
StageEnd stage_vanilla_files(PipelineRun& run) {
  const bool isolated =
      store_get_bool("isolatedGame") && isolated_game_present() && same_folder(run.game, isolated_game_dir());
  if (isolated) {
    // The game loads whatever stands in the copy, so every entry of it is judged before its files
    // are: what was moved aside is what the repair below and the later steps put back.
    const bool marked = vanilla_copy_complete(run.game);
    auto judged = judge_game_copy(run.game);
    if (!judged) return end_with(judged.error().message);
    run.copy_warning = std::move(judged).value();
    const fs::path source = player_game_dir();
    // Without a Skyrim.esm in the player's folder there is no usable source, so the stage passes
    // with the copy judged but not repaired.
    if (source.empty() || !regular_size(game_entry(source / "Data", "Skyrim.esm"), /*follow_link=*/true)) return std::nullopt;
    auto repaired = repair_vanilla_files(source, run.game);
    if (!repaired) return end_with(repaired.error().message);
    if (repaired.value() > 0) log_line("[install] repaired " + std::to_string(repaired.value()) + " vanilla file(s)");
    // The mark that the copy is whole, when it was another account's: the repair made it whole.
    if (marked && !vanilla_copy_complete(run.game)) {
      // The mark is one line of JSON with the number of planned files, for instance {"files":120}.
      // Failing to write it is only logged, since the files themselves are already repaired.
      const std::string mark = json{{"files", vanilla_copy_plan(source).size()}}.dump() + "\n";
      if (Status written = write_file_atomic(run.game / platform::path_from_utf8(VANILLA_COPY_MARKER), mark); !written)
        log_line("[install] " + written.error().message);
    }
    return std::nullopt;
  }
  const auto missing = missing_required_masters(run.game);
  if (!missing.empty()) {
    std::string files;
    for (std::size_t i = 0; i < missing.size(); ++i) files += (i ? ", " : "") + missing[i];
    run.masters_warning = translate("gamecopy.mastersMissing", {{"files", files}});
  }
  return std::nullopt;
}

// A failed request does not end the run: server_info keeps the value it had, and the load order is
// read from that.
void stage_server_info(PipelineRun& run) {
  auto info = get_json(serverinfo_url(), {}, 10);
  if (info) run.server_info = std::move(info).value();
  run.load_order = read_load_order(run.server_info);
}

// The program must be in place before its instance is set up, and the profile is seeded last, from
// the player's folder where one is known, else from the game folder of the run.
StageEnd stage_mo2(PipelineRun& run) {
  if (run.direct) return std::nullopt;
  auto ensured = ensure_mo2([](const std::string& text) { download_progress_cb(text); });
  if (!ensured) return end_with(ensured.error().message);
  setup_mo2_instance(run.game, run.load_order);
  register_nxm_handler();
  const fs::path source = player_game_dir();
  seed_isolated_profile(source.empty() ? run.game : source);
  return std::nullopt;
}

void stage_forced_defaults(PipelineRun& run) { apply_forced_defaults(run.game); }

StageEnd stage_manifest_plan(PipelineRun& run) {
  auto plan = fetch_server_plan();
  if (!plan) {
    const NetError& e = plan.error();
    // A 404 means the server offers no manifest, so its own explanation is preferred; other
    // failures are reported with the network error.
    if (e.status && *e.status == 404) return end_with(e.detail ? *e.detail : translate("installer.noManifest"));
    return end_with(translate("installer.manifestFailed", {{"error", e.message}}));
  }
  run.plan = std::move(plan).value();
  return std::nullopt;
}

StageEnd stage_plan_lists(PipelineRun& run) {
  // Taken, not copied: a plan of a few hundred thousand files is held once. The plan keeps each
  // mod's own values (its name for the profile) but no longer its files.
  run.mods.clear();
  run.mods.reserve(run.plan.mods.size());
  for (PlanMod& mod : run.plan.mods) run.mods.push_back(take_mod_files(mod));
  // A value that is not an array becomes an empty one. Moving leaves the plan's field null, so it
  // is set back to an array for later readers.
  run.archives = run.plan.archives.is_array() ? std::move(run.plan.archives) : json::array();
  run.plan.archives = json::array();
  if (run.direct) {
    // Without Mod Organizer 2 the mods share one real folder, where two files with the same path
    // would overwrite each other; one is kept for each path.
    const std::size_t n = dedupe_mod_file_targets(run.mods);
    if (n > 0)
      log_line("[install] Mod Manager None: " + std::to_string(n) +
               " file(s) left to a higher-priority mod with the same path");
  }
  // A forced run drops the creations marker before stage_creations, so that the mark of an earlier
  // run does not stand when the files are synced.
  if (run.force) {
    std::error_code ec;
    platform::remove_entry(run.game / platform::path_from_utf8(CREATIONS_MARKER), ec);
    if (!run.direct) (void)clean_overwrite();
  }
  return std::nullopt;
}

StageEnd stage_creations(PipelineRun& run) {
  auto synced = sync_creations(run.game, run.plan);
  if (!synced) return end_with(synced.error().message);
  run.creations_warning = synced.value();
  return std::nullopt;
}

StageEnd stage_masters(PipelineRun& run) {
  const CleanMastersResult cleaned = clean_masters(run.game, false, false);
  // Clearing here would lose anything pushed earlier, which is why the stages before this one keep
  // their warnings in fields of their own.
  run.warnings.clear();
  if (run.copy_warning) run.warnings.push_back(*run.copy_warning);
  if (run.masters_warning) run.warnings.push_back(*run.masters_warning);
  if (run.creations_warning) run.warnings.push_back(*run.creations_warning);
  if (cleaned.warning) run.warnings.push_back(*cleaned.warning);
  // Without mods there is nothing to carry the client, and the no-mods ending must stay reachable.
  if (!run.mods.empty() && count_client_mods(run.mods) == 0) return end_with(translate("installer.noClientMod"));
  return std::nullopt;
}

void stage_client_version(PipelineRun& run) {
  run.client_version = fetch_server_client_version();
  // A version that could not be fetched counts as not up to date.
  run.client_up_to_date = run.client_version && *run.client_version == store_get_string("filesVersion");
}

StageEnd stage_client_settings(PipelineRun& run) {
  // The folders come first, because the settings file is written inside them.
  ensure_platform_dirs(run.game);
  auto written = write_client_settings(run.game / "Data" / "Platform" / "Plugins" / "tarvo5-client-settings.txt",
                                       run.server, run.server_info);
  if (!written) return end_with(written.error().message);
  return std::nullopt;
}

void stage_strays_and_root(PipelineRun& run) {
  const auto n = prune_strays(run.game, run.plan);
  if (n > 0) log_line("[install] removed " + std::to_string(n) + " stray file(s) from the game copy");
  // Copied, not moved: apply_plan_to_profile still reads the plan's root list to record the
  // installed files.
  run.root = run.plan.root;
}

// Ends the run when the plan has no mods. The result is built last, so that warnings added by the
// SKSE install and the profile step are in it.
StageEnd stage_no_mods(PipelineRun& run) {
  if (!run.mods.empty()) return std::nullopt;
  // The SKSE files go in only where no loader is: one that cannot be looked at may be the
  // player's own, with its DLLs beside it.
  const fs::path loader = run.game / "skse64_loader.exe";
  const platform::Look look = platform::look_at_entry(loader);
  if (look.failed()) {
    const Error error = look_failed(loader, look.error);
    log_line("[install] " + error.message);
    return end_with(translate("installer.skseFailed", {{"error", error.message}}));
  }
  if (look.nothing()) {
    auto installed = install_skse_files(run.game, &run.warnings);
    if (!installed) return end_with(translate("installer.skseFailed", {{"error", installed.error().message}}));
  }
  apply_plan_to_profile(run);
  // The no-mods text is always appended, so the warning is never null on this path.
  return PipelineOutcome(install_result(run.client_up_to_date, 0, join_warnings(run.warnings, translate("installer.noMods"))));
}

void stage_clear_caches(PipelineRun& run) {
  if (run.mods.empty() || !run.force) return;
  emit_install_progress("mods", translate("installer.clearingCaches"), 0, 0);
  remove_mod_backup_dir();
  clear_staging(std::nullopt);
}

}  // namespace tolvane
