#include "install/isolated.hpp"

#include <set>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/masters.hpp"
#include "game/profile_ini.hpp"
#include "game/strays.hpp"
#include "game/validate.hpp"
#include "install/check.hpp"
#include "install/manifest.hpp"
#include "install/plan.hpp"
#include "install/prepare.hpp"
#include "mo2/instance.hpp"
#include "mo2/launch.hpp"
#include "mo2/release.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

void progress(const std::string& text) { emit_text_event("isolated:progress", text); }

json failed(std::string message) { return json{{"error", std::move(message)}, {"success", false}}; }

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string path_text(const fs::path& p) { return platform::utf8_of(p); }

}  // namespace

fs::path choose_base_folder(const std::optional<std::string>& base_dir_arg) {
  const std::string given = base_dir_arg ? trim(*base_dir_arg) : std::string();
  return copy_base_folder(given.empty() ? base_dir() : platform::path_from_utf8(given).make_preferred());
}

json game_create_isolated(const std::optional<std::string>& base_dir_arg, const json& opts) {
  InstallBusyGuard busy;
  if (!busy.owns()) return failed(translate("installer.busyFirst"));
  const bool force = opts.is_object() && opts.contains("force") && opts["force"] == true;

  // Typed folders are checked before anything is made: a relative one would put the copy, or take
  // the game, in the launcher's working folder. A refused game folder leaves nothing to copy, and
  // without a typed base folder a refused stored one is never replaced by the default: the
  // player's copy may well be there. Either stops with the folder's reason.
  const std::string given = base_dir_arg ? trim(*base_dir_arg) : std::string();
  if (Status typed = check_typed_folder(given); !typed) return failed(typed.error().message);
  if (std::optional<RefusedFolder> refused = refused_stored_folder();
      refused && (given.empty() || refused->key == "skyrimPath"))
    return failed(refused->reason);
  const std::string skyrim_text = stored_folder("skyrimPath");
  if (auto invalid = validate_game_dir(skyrim_text)) return failed(*invalid);
  const fs::path skyrim = platform::path_from_utf8(skyrim_text);
  if (!user_prefs_path()) return failed(translate("gamecopy.neverLaunched"));

  const fs::path base = choose_base_folder(base_dir_arg);
  const fs::path copy = base / "skyrim";
  if (paths_overlap(skyrim, copy) || paths_overlap(skyrim, base)) return failed(translate("gamecopy.insideSkyrim"));

  // The base folder the copy and Mod Organizer 2 go in is where the game and Mod Organizer 2 are
  // started from: refused before anything is stored, made or copied when no program could start
  // there, or another account could change what is started.
  if (std::optional<std::string> too_long = launch_length_problem(base)) return failed(*too_long);
  if (Status made = make_program_folder(base); !made) return failed(made.error().message);
  if (Status judged = check_program_folder(copy); !judged) return failed(judged.error().message);
  // A copy the settings do not name would never be played from: nothing is copied unless the
  // base folder is stored.
  if (Status stored = store_set_many_checked({{"baseDirPath", path_text(base)}}); !stored)
    return failed(stored.error().message);
  forget_stored_folder_warning("baseDirPath");
  std::error_code ec;
  (void)write_file_atomic(base / platform::path_from_utf8(INSTANCE_MARKER_FILE), "");

  // What a re-copy cut short left beside the copy is settled first: its old copy back in place.
  settle_copy_leftovers(copy);

  progress(translate("mo2.installing"));
  auto ensured = ensure_mo2(progress);
  if (!ensured) return failed(ensured.error().message);

  // A whole copy made again is made beside it and swapped in once whole (recopy_beside), so a run
  // that fails or is cut short leaves it as it was. A copy not whole is made again in place: from
  // the first file taken down to the marker it holds no executable, and the saves into the game
  // folder answer busy meanwhile.
  const bool has_exe = platform::seen_path(game_entry(copy, "SkyrimSE.exe"));
  const bool beside = force && has_exe;
  // Reused only when it counts as there too: a marker without the executable is a copy cut short.
  const bool reuse = !force && has_exe && vanilla_copy_complete(copy);
  std::optional<GameCopyWriting> writing;
  if (!reuse) writing.emplace();

  std::optional<InstallPlan> plan;
  const auto copy_failed = [](const CopyFailure& f) {
    return failed(translate("gamecopy.copyFailed", {{"file", f.file}, {"error", f.error}}));
  };
  // Creation Club files and their record are not carried into a copy made again.
  std::set<std::string> dropped;
  if (force) {
    if (!beside) {
      progress(translate("gamecopy.removingVanilla"));
      // Before any other file goes: a copy whose executable stays would still count as there.
      if (auto down = take_copy_down(copy); !down) return copy_failed(down.error());
      for (const auto& p : vanilla_copy_plan(skyrim)) {
        // Never through a linked folder of the copy: it would delete the player's own file.
        const fs::path target = join_relative_path(copy, p);
        if (no_links_below(copy, target.parent_path())) platform::remove_entry(target, ec);
      }
    }
    if (auto fetched = fetch_server_plan()) plan = std::move(fetched).value();
    if (plan) {
      progress(translate("gamecopy.removingCreations"));
      dropped.insert("creations-complete.json");
      if (!beside) platform::remove_entry(copy / "creations-complete.json", ec);
      const json& creations = plan->creations;
      if (creations.is_object() && creations.contains("files") && creations["files"].is_array()) {
        for (const auto& f : creations["files"]) {
          const std::string to = json_text(f, "to");
          if (to.empty()) continue;
          // A Creation Club path from the manifest never names anything outside the copy.
          auto target = join_checked(copy, to);
          if (!target) continue;
          dropped.insert(to_lower_ascii(platform::generic_utf8_of(target.value().lexically_relative(copy))));
          if (!beside) platform::remove_entry(target.value(), ec);
        }
      }
    }
  }

  if (reuse) {
    log_line("[isolated] reusing existing game copy at " + path_text(copy));
  } else {
    const auto files = vanilla_copy_plan(skyrim);
    bool has_esm = false;
    for (const auto& p : files) has_esm = has_esm || iequals_ascii(p, "Data/Skyrim.esm");
    if (!has_esm) return failed(translate("gamecopy.noSkyrimEsm"));
    const std::size_t n = files.size();
    const auto copied = [&](std::size_t i) {
      progress(translate("gamecopy.copying", {{"pct", std::to_string((i * 100 + 100) / n)},
                                              {"n", std::to_string(i + 1)},
                                              {"total", std::to_string(n)},
                                              {"file", files[i]}}));
    };
    const auto mark_made = [&](const fs::path& dir) -> Status {
      (void)write_file_atomic(dir / "Skyrim.ccc", "");
      return write_file_atomic(dir / platform::path_from_utf8(VANILLA_COPY_MARKER), json{{"files", n}}.dump() + "\n");
    };
    if (beside) {
      const auto not_carried = [&](const std::string& rel) { return dropped.contains(to_lower_ascii(rel)); };
      if (Status made = recopy_beside(skyrim, copy, files, not_carried, copied, mark_made); !made)
        return failed(made.error().message);
    } else {
      platform::remove_entry(copy / platform::path_from_utf8(VANILLA_COPY_MARKER), ec);
      platform::make_folders(copy, ec);
      if (auto made = copy_vanilla_files(skyrim, copy, files, copied); !made) return copy_failed(made.error());
      (void)mark_made(copy);
    }
    log_line("[isolated] copied " + std::to_string(n) + " vanilla file(s) to " + path_text(copy));
  }
  writing.reset();

  if (plan) {
    const auto removed = prune_strays(copy, *plan);
    if (removed > 0) progress(translate("gamecopy.removedStrays", {{"n", std::to_string(removed)}}));
  }
  progress(translate("gamecopy.cleaningMasters"));
  const CleanMastersResult cleaned = clean_masters(copy, false, false);
  if (cleaned.warning) log_line("[isolated] " + *cleaned.warning);

  std::optional<json> info;
  if (auto got = get_json(serverinfo_url(), {}, 10)) info = std::move(got).value();
  setup_mo2_instance(copy, read_load_order(info));
  register_nxm_handler();
  seed_isolated_profile(skyrim);
  log_line("[isolated] Tolvane install ready at " + path_text(base));
  // The copy is whole and is used at once the settings say so; until then PLAY would not use it.
  if (Status stored = store_set_many_checked({{"isolatedGame", true}}); !stored) return failed(stored.error().message);
  return json{{"dir", path_text(base)}, {"success", true}};
}

}  // namespace tolvane
