#include "install/troubleshoot.hpp"

#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/masters.hpp"
#include "install/check.hpp"
#include "install/prepare.hpp"
#include "install/skse.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

bool force_of(const json& opts) { return opts.is_object() && opts.contains("force") && opts["force"] == true; }
json failed(std::string message) { return json{{"error", std::move(message)}, {"success", false}}; }

}  // namespace

Result<fs::path> resolve_install_game_dir(const std::string& what) {
  Result<fs::path> game = game_dir_to_write(what);
  if (!game) return game;
  if (game.value().empty() || !platform::seen_entry(game.value() / "SkyrimSE.exe"))
    return fail(translate("installer.noGameFolder"));
  // The script extender's scripts and the masters go through the game folder's own folders,
  // judged as the install judges them.
  if (Status judged = check_game_folders(game.value(), {}, {}); !judged) return judged.error();
  return game;
}

json install_skse_command(const json& opts) {
  InstallBusyGuard busy;
  if (!busy.owns()) return failed(translate("installer.busyFirst"));
  if (Status folders = stored_folders_in_use(); !folders) return failed(folders.error().message);
  auto game = resolve_install_game_dir(translate("installer.whatSkse"));
  if (!game) return failed(game.error().message);
  // The file under the archive's name is not deleted first: it is used only when its digest is
  // the archive's, and one that is not is the player's, which the download moves aside.
  // Cleared in memory whatever the disk says, so this run installs the root files again.
  if (force_of(opts)) (void)store_set("installedRootHash", "");
  // What the install moved aside of the player's (a file under the archive's name, an "SKSE" mod
  // folder) is told however it ends, as the pipeline tells it.
  std::vector<std::string> notices;
  auto installed = install_skse_files(game.value(), &notices);
  if (!installed) {
    notices.insert(notices.begin(), installed.error().message);
    return failed(join_warnings_text(notices));
  }
  return json{{"success", true}, {"warning", join_warnings(std::move(notices), std::nullopt)}};
}

json install_masters_command(const json& opts) {
  InstallBusyGuard busy;
  if (!busy.owns()) return failed(translate("installer.busyFirst"));
  if (Status folders = stored_folders_in_use(); !folders) return failed(folders.error().message);
  auto game = resolve_install_game_dir(translate("installer.whatMasters"));
  if (!game) return failed(game.error().message);
  const CleanMastersResult result = clean_masters(game.value(), force_of(opts), true);
  if (result.error) return failed(*result.error);
  return json{{"cleaned", result.cleaned},
              {"success", true},
              {"warning", result.warning ? json(*result.warning) : json()}};
}

}  // namespace tolvane
