/*
 * Installs or repairs the portable Mod Organizer 2 and then sets its instance up for the game
 * folder. The checks run first, and a failed one returns an error object before anything is
 * downloaded or removed. Without "force" the work is left to ensure_mo2; with it the archive is
 * downloaded, the old program files it names are removed and it is extracted. A game folder that
 * cannot be had afterwards still counts as success, since the program itself is in place.
 */
#include "mo2/install_only.hpp"

#include <set>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/profile_ini.hpp"
#include "game/progress.hpp"
#include "mo2/instance.hpp"
#include "mo2/launch.hpp"
#include "mo2/release.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tolvane {

namespace {

nlohmann::json failure(const std::string& message) { return {{"error", message}, {"success", false}}; }

void report(const std::string& text) { emit_install_progress("download", text, 0, 0); }

// Removes the old program files of an existing instance: every top-level entry that the new
// archive names, except the instance's data folders and the stamp.
Status remove_old_program_files(const fs::path& archive) {
  const auto listing = list_archive(archive, true);
  if (!listing) return fail(translate("mo2.archiveUnreadable"));
  std::set<std::string> top;
  for (const auto& r : parse_slt_listing(*listing)) {
    // Only the first path component counts: "plugins/x.dll" gives "plugins", and an entry without
    // a slash is taken whole. Both sides are lower-cased, so a difference in case does not keep an
    // old file.
    top.insert(to_lower_ascii(r.entry_path.substr(0, r.entry_path.find('/'))));
  }
  const fs::path base = base_dir();
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(base, ec)) {
    const std::string n = to_lower_ascii(platform::utf8_of(entry.path.filename()));
    if (n == MO2_STAMP_FILE || is_mo2_data_dir(n) || !is_single_component(n)) continue;
    if (top.count(n)) doomed.push_back(entry.path);
  }
  for (const auto& p : doomed) remove_tree(p);
  std::error_code rm;
  // The loop passes over the stamp, so it is removed here, whether or not the archive names it.
  platform::remove_entry(base / MO2_STAMP_FILE, rm);
  return {};
}

}  // namespace

nlohmann::json install_mo2_only(const nlohmann::json& opts) {
  // Held as a local until the function returns, so it covers every step and every early exit
  // below.
  InstallBusyGuard busy;
  if (!busy.owns()) return failure(translate("installer.busyFirst"));
  if (Status folders = stored_folders_in_use(); !folders) return failure(folders.error().message);

  const fs::path skyrim = player_game_dir();
  if (!skyrim.empty() && paths_overlap(skyrim, base_dir())) {
    return failure(translate("installer.mo2InsideSkyrim"));
  }
  if (platform::is_process_running("ModOrganizer.exe")) return failure(translate("installer.mo2Running"));

  // Only the JSON boolean true forces: 1 or "true" does not. The key is looked for first because
  // reading a missing one from a const object is undefined.
  const bool force = opts.is_object() && opts.contains("force") && opts["force"] == true;
  if (!force) {
    if (auto st = ensure_mo2(report); !st) return failure(st.error().message);
  } else {
    // Downloaded before anything is removed, so a failed download leaves the existing instance as
    // it was.
    auto archive = download_mo2(report);
    if (!archive) return failure(archive.error().message);
    if (mo2_exe_exists() && platform::seen_path(base_dir() / "portable.txt")) {
      if (auto st = remove_old_program_files(archive.value()); !st) return failure(st.error().message);
    }
    if (auto st = extract_mo2(archive.value(), report); !st) return failure(st.error().message);
  }

  // Mod Organizer 2 itself is in place. Its instance is set up on a game folder that may be written
  // into: with the copy chosen but not whole, making the copy sets it up.
  Result<fs::path> to_write = game_dir_to_write(translate("installer.whatModpack"));
  if (!to_write) return {{"success", true}};
  const fs::path game = to_write.value();
  if (game.empty() || !platform::seen_path(game / "SkyrimSE.exe")) return {{"success", true}};
  // Stays empty when the server gives no answer, and the instance is set up all the same.
  std::optional<nlohmann::json> info;
  if (auto answer = get_json(serverinfo_url(), {}, 10)) info = answer.value();
  setup_mo2_instance(game, read_load_order(info));
  register_nxm_handler();
  apply_forced_defaults(game);
  return {{"success", true}};
}

}  // namespace tolvane
