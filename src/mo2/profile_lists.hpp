// The profile's mod list and plugin list after an install: the server's order first, the player's
// own mods carried over, separators created, the launcher's dropped mods removed.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Each answers the install's warning when its list was left as it was (held by Mod Organizer 2,
// or not readable now), so the install never reports an order it did not write.
std::optional<std::string> sync_managed_mods(const std::vector<std::string>& order);
// The plugin list is written in the game's code page; a plugin that Mod Organizer 2 cannot
// enable (see game_reads_plugin_name) is named in the answer, the list being written.
std::optional<std::string> write_profile_plugins(const std::vector<std::string>& lines);
// The profile's plugins.txt (UTF-8, for plugin_list_bytes) holding these lines ("*name"): a line
// with a control character is left out, as is a name the code page cannot hold; every name
// Mod Organizer 2 cannot enable goes to unreadable.
std::string profile_plugins_text(const std::vector<std::string>& lines, std::vector<std::string>& unreadable);
// The names among the list's lines ("*name") that the game cannot be given (game_reads_plugin_name).
std::vector<std::string> unreadable_plugins(const std::vector<std::string>& lines, bool mo2_mode);
// The install's and the launch's words for such plugins, with the cause: Mod Organizer 2's limit,
// or the code page's.
std::string unreadable_plugins_message(const std::vector<std::string>& names, bool mo2_mode);

}  // namespace tolvane
