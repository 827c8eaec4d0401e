// The instance's mods folder and its scratch folders: how a mod's name becomes its folder, one
// value of a mod's meta.ini, whether the launcher owns a mod, and clearing the staging folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

struct InstallContext;

fs::path mo2_mods_dir();        // base_dir()/mods
fs::path mo2_staging_root();    // base_dir()/.x
fs::path mo2_work_root();       // base_dir()/.b

// The name with < > : " / \ | ? * removed and the white space around it, with the dots and blanks
// it ends in, taken off: the one form of a mod's name for its folder and its modlist.txt line.
std::string sanitize_file_name(const std::string& name);
// The sanitised folder name of a mod, or a finished message when it cannot be one plain folder
// name (empty, ".", "..", a reserved device name such as CON or COM1, a control character).
Result<std::string> mod_folder_name(const std::string& name);

// The name an entry of the player's is moved aside to when the launcher needs its name:
// "<name> (player's copy)", and from n = 2 "<name> (player's copy n)". With keep_extension the
// extension stays last ("mod (player's copy).7z"), so a file still opens as what it is.
std::string players_copy_name(const std::string& name, int n, bool keep_extension);
// Whether a name has the form players_copy_name gives: the entry is the player's, kept for good.
bool is_players_copy_name(const std::string& name);
// Moves dir/name to the first players_copy_name not taken in dir, the name saying whose it is and
// nothing of the player's overwritten; gives that name, or the system's reason it stayed.
Result<std::string> move_players_entry_aside(const fs::path& dir, const std::string& name,
                                             bool keep_extension);

// The value of key in mods/<sanitised name>/meta.ini's [General] as the launcher wrote it ("" when
// missing, or holding a line break): read as Qt reads it, or as the raw line an earlier build wrote
// (qt_ini_read_text).
// The folder in mods/ that a mod of this name is installed in; nothing when its sanitised name is
// not one plain component.
std::optional<fs::path> mod_folder_of(const std::string& mod_name);
std::string read_meta_value(const std::string& mod_name, const std::string& key);
// The bytes after `=` on that key's line, for values that need more than one reading.
std::optional<std::string> read_meta_raw(const std::string& mod_name, const std::string& key);
bool is_managed_mod(const std::string& mod_name);  // brisgardManaged=true, any case
// The same of the folder dir itself, for a folder found on the disk or named by a list line: its
// name is the folder's as it stands, which a mod's name need not sanitise to.
std::string read_meta_value_in(const fs::path& dir, const std::string& key);
std::optional<std::string> read_meta_raw_in(const fs::path& dir, const std::string& key);
bool is_managed_folder(const fs::path& dir);
// Whether the entry dir, a mod folder under its "<folder>.stale" name, is a leftover of ours: a
// real folder marked by our meta.ini, or an empty one, which a removal cut short between our
// meta.ini and the folder itself leaves (and which holds nothing of anyone's to lose).
bool is_own_stale_folder(const fs::path& dir);
// Removes a mod folder of the launcher's, its meta.ini last: a removal cut short (a file that
// another program holds) leaves the rest still marked as ours, for a later run to remove, never
// to be taken for the player's. The failure names the first entry that stayed and why.
Status remove_own_mod_folder(const fs::path& dir);

// Removes .x/<archive_id> (or the whole .x). An id that is not one plain component touches nothing.
void clear_staging(const std::optional<std::string>& archive_id);
void remove_mod_backup_dir();  // .b
void release_staging(InstallContext& context, const std::vector<std::string>& archive_ids);

}  // namespace tolvane
