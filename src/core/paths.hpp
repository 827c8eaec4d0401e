// The launcher's folders, the backend address and the active server.
// None of these fail: every problem falls back to a default. Only the check of a folder the player
// typed refuses.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace platform {
struct PlaceChain;
}

namespace fs = std::filesystem;

// $APPDATA/"Tolvane Launcher" when APPDATA names an absolute folder, else the system's folder for
// application data (default_app_data_root). Never the working folder: with no such folder known
// the result is relative, which prepare_data_folder refuses.
fs::path app_data_dir();
// Before anything is read or written in the data folder: makes it (closed to others) when it is
// missing, then looks at it. A folder that is not the user's own, or that other accounts may
// write in, fails with what is wrong and what to do; nothing may then be read or written there.
Status prepare_data_folder();
// Linux, before prepare_data_folder: earlier builds kept their data folder "Tolvane Launcher" in
// the working folder (the home folder on a desktop start). One with a config.json in the home or
// the working folder counts only when it is the player's (their own folder, or the folder a link
// of theirs leads to) and holds something the player made: a setting beyond what a start writes
// by itself (the defaults, the server list, a game folder it found), a sign-in, a record, an
// install. When this build's data folder is missing or holds only what a start wrote by itself,
// such a folder is moved into its place if it passes the data folder's own checks; else it is left
// unopened and the player is told where it is, why, and one command line that moves it in. When
// this build's folder holds something the player made too, both are named, the one in use said,
// and nothing is advised: the player decides. Another account's folder is never offered (only
// logged). Each outcome is logged and kept for earlier_data_folder_notice. Nothing on Windows,
// and nothing with APPDATA set: earlier builds used the same folder there.
void take_over_earlier_data_folder();
// After prepare_data_folder passed: what take_over_earlier_data_folder did, into install.log (the
// log is never written before the folder's checks). An earlier folder left where it is with a
// command to run is said at every start until it no longer needs one, the command in the log too;
// one without (both folders the player's) is said at one start only (noted in the settings).
void log_earlier_data_folder_outcome();
// What take_over_earlier_data_folder did, finished and translated; "" when there is nothing to say.
std::string earlier_data_folder_notice();
// The command line that notice tells the player to run, as the notice prints it; "" when none.
std::string earlier_data_folder_command();
void reset_earlier_data_folder_notice_for_tests();
std::string api_base_url();       // $API_URL, else the built-in https address
// The backend address, checked: a remote plain-http API_URL fails with net.insecure so the
// session is never sent in the clear.
Result<std::string> checked_api_base_url();
fs::path resources_dir();
fs::path default_base_dir();      // $HOME/Tolvane here (C:\Tolvane on Windows)
fs::path base_dir();              // stored_folder("baseDirPath"), else default_base_dir()
fs::path isolated_game_dir();     // base_dir()/skyrim
bool isolated_game_present();     // isolated_game_dir()/SkyrimSE.exe exists
fs::path effective_game_dir();    // empty when no game folder is known
// The game folder the launcher writes into or starts the game from. Reads may fall back to the
// player's own folder while the chosen copy is missing (effective_game_dir); a write never does:
// with the copy chosen it goes into the copy alone, and while the copy is not whole (a copy cut
// short, or one being made) it fails with installer.copyFirst, what naming what would have been
// written. Without the copy chosen, the player's folder; empty when no game folder is known.
Result<fs::path> game_dir_to_write(const std::string& what);
// stored_folder("skyrimPath"); empty when it names no usable folder.
fs::path player_game_dir();
fs::path mo2_profile_dir();       // base_dir()/profiles/Tolvane
fs::path mo2_downloads_dir();     // base_dir()/downloads

// The file that marks a base folder as the launcher's instance.
inline constexpr std::string_view INSTANCE_MARKER_FILE = "brisgard-instance.txt";
// The base folder the game copy and Mod Organizer 2 go in for a folder the player names: the
// folder itself when its last part is "Tolvane" (any case) or it holds the instance marker, else
// its "Tolvane". Both the check of a typed folder and the copy ask this one function, so the
// folder measured is the folder used.
fs::path copy_base_folder(const fs::path& named);

// A folder the player typed (the base folder, the game folder), checked before it is stored or
// used: empty means the default. Anything else must be absolute by the system's own reading (a
// drive's or a network share's on Windows, "/…" on Linux), or it would land in the working folder
// (and on Windows a drive-relative "C:foo" or root-relative "\foo" never takes the long form), and
// no part may be "." or "..". Each system's own names are taken: on Windows no part may be one
// that its path clean-up alters (a dot or a space at its end, a device name), or short and long
// paths below it would name different folders, nor hold a character Windows takes in no name
// (? * < > | " a control character, a colon past the drive's), and the \\?\ and \\.\ forms are
// refused; on Linux every name Linux holds is taken (earlier versions used them all, and the
// game under Proton reaches such a folder through Wine's short name for it).
// field names the setting ("skyrimPath", "baseDirPath"), whose kind of folder a refusal's example shows.
Status check_typed_folder(std::string_view text, std::string_view field = "baseDirPath");

// A text with each control character shown by its picture ("Tol\nvane" reads "Tol␊vane"), so that
// a message naming it stays one line the player can read.
std::string visible_controls(std::string_view text);

// A folder setting ("baseDirPath", "skyrimPath") as the launcher may use it, checked on every read
// since an earlier version stored it unchecked: the stored text when check_typed_folder passes it,
// else "" (the default). A stored text the system itself reads as a folder that passes (on Windows
// "D:\\Games\\Tolvane." is "D:\\Games\\Tolvane", where the earlier version kept its instance) is
// stored as that folder, once. Either is noted for the settings dialog.
std::string stored_folder(const std::string& key);
// A stored folder setting this build does not use, and why (check_typed_folder's reason).
struct RefusedFolder {
  std::string key;  // "skyrimPath" or "baseDirPath"
  std::string reason;
};
// The first stored folder setting (the game folder, then the base folder) whose text is refused.
// Whatever works in those folders (PLAY, the copy, the install, Mod Organizer 2, the launch) stops
// on it with its reason, never working at the default in its stead: the player's copy, instance
// and downloads may well be in the folder an earlier version took, and only the player may choose
// another.
std::optional<RefusedFolder> refused_stored_folder();
// Why the one setting's stored folder is not used, or nothing when it is used or unset.
std::optional<std::string> stored_folder_refusal(const std::string& key);
// The same as a command's failure: the reason, or nothing when every stored folder is used.
Status stored_folders_in_use();

// What the settings dialog says under each folder field whose stored text was refused or moved
// this run: {key: text}.
nlohmann::json stored_folder_warnings();
// The player chose the key's folder anew (or a copy was made there): its note no longer holds.
void forget_stored_folder_warning(const std::string& key);
void reset_stored_folder_warnings_for_tests();

// One entry of cachedServers, as the backend's /api/servers returns it (kept whole).
using ServerEntry = nlohmann::json;
std::optional<ServerEntry> active_server();
std::string server_query();       // "?server=<id>" for a non-default server, else ""
std::string serverinfo_url();
std::optional<std::vector<std::string>> read_load_order(const std::optional<nlohmann::json>& info);

// The texts speak of the system the launcher runs on: Explorer only where there is one.
inline constexpr bool kWindowsSystem = std::filesystem::path::preferred_separator == '\\';
// A message key in the wording of this system: key on Windows, key + "Linux" elsewhere.
std::string system_key(const std::string& key);
// Who besides the player may change the folder a refusal names (the chain's answer), translated.
std::string who_may_change(const platform::PlaceChain& chain);

}  // namespace tolvane
