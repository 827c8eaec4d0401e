#include "online/logout.hpp"

#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Replaces the play token with null, but only where the game's folder for it already exists:
// logging out never builds folders in the player's game.
void clear_auth_data(const fs::path& game_dir) {
  if (game_dir.empty()) return;
  const fs::path file = auth_data_file(game_dir);
  if (!platform::seen_folder(file.parent_path())) return;
  (void)write_file_atomic(file, "//null");
}

json signed_out(const Status& saved) {
  if (!saved) return json{{"success", true}, {"warning", translate("auth.signOutNotSaved", {{"error", saved.error().message}})}};
  return json{{"success", true}};
}

}  // namespace

std::string sign_in_not_saved(const Status& saved) {
  return translate("auth.signInNotSaved", {{"error", saved.error().message}});
}

fs::path auth_data_file(const fs::path& game_dir) {
  return game_dir / "Data" / "Platform" / "PluginsNoLoad" / "auth-data-no-load.js";
}

json discord_logout() {
  const Status saved = store_set_many_this_run(
      {{"discordUser", nullptr}, {"gameProfileId", nullptr}, {"gameSession", nullptr}});
  // The token was written into whichever folder the game ran from; with the isolated copy on or
  // off since, either may still hold it. A copy being written again, or one cut short, has no
  // executable yet but may hold the token, and the game will start from it once it is finished.
  std::set<fs::path> folders;
  folders.insert(effective_game_dir());
  if (const fs::path player_dir = player_game_dir(); !player_dir.empty()) folders.insert(player_dir);
  folders.insert(isolated_game_dir());
  for (const fs::path& dir : folders) clear_auth_data(dir);
  return signed_out(saved);
}

json nexus_logout() {
  return signed_out(store_set_many_this_run({{"nexusOauth", nullptr}, {"nexusUser", nullptr}}));
}

json nexus_get_user() { return store_get("nexusUser"); }

}  // namespace tolvane
