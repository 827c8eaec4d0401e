#include "install/status.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/masters.hpp"
#include "install/check.hpp"
#include "install/client_files.hpp"
#include "install/manifest.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

bool install_failed() { return store_get_bool("mo2Enabled") && store_get_string("modpackState") == "failed"; }

bool masters_cleaned(const fs::path& game) {
  bool any = false;
  for (const auto& master : master_patch_table()) {
    const auto size = regular_file_size(game_entry(game / "Data", master.name));
    if (!size) continue;
    any = true;
    bool cleaned = false;
    for (const auto& row : master.rows) cleaned = cleaned || row.size_after == *size;
    if (!cleaned) return false;
  }
  return any;
}

}  // namespace

json install_status() {
  const fs::path game = effective_game_dir();
  if (game.empty()) return json{{"masters", false}, {"modlist", false}, {"skse", false}};
  const std::string version = store_get_string("filesVersion");
  const bool modlist = !version.empty() && !install_failed() && client_complete(game, store_get_bool("mo2Enabled"));
  std::error_code ec;
  const bool skse = platform::seen_entry(game / "skse64_loader.exe");
  return json{{"filesVersion", version}, {"masters", masters_cleaned(game)}, {"modlist", modlist}, {"skse", skse}};
}

json files_update_check_with(const std::optional<std::string>& server_version) {
  if (!server_version) return json{{"ok", false}, {"updateAvailable", false}};
  const fs::path game = effective_game_dir();
  const bool update = *server_version != store_get_string("filesVersion") || install_failed() ||
                      !client_complete(game, store_get_bool("mo2Enabled"));
  return json{{"ok", true}, {"serverVersion", *server_version}, {"updateAvailable", update}};
}

json files_update_check() { return files_update_check_with(fetch_server_client_version()); }

}  // namespace tolvane
