// The operating-system seam. Everything that differs between Windows and this Linux build goes
// through here: child processes, the process list, the registry, user folders, the machine id
// and the shipped tools. linux/ holds the implementations used here.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

namespace fs = std::filesystem;

// ---- child processes (argv arrays, never shell strings) ----
struct RunOptions {
  std::optional<fs::path> cwd;
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed when it runs out
  bool capture_output = true;                        // collect stdout and stderr
};
struct RunResult {
  int exit_code = -1;  // -1 when killed or signalled
  bool timed_out = false;
  std::string out;
  std::string err;
};
// Runs the program to its end. Fails (nullopt, with error text in *error) when it cannot start.
std::optional<RunResult> run_process(const fs::path& program, const std::vector<std::string>& args,
                                     const RunOptions& options = {}, std::string* error = nullptr);
// Starts the program and returns at once (the child is reaped in the background).
bool start_detached(const fs::path& program, const std::vector<std::string>& args,
                    const std::optional<fs::path>& cwd = std::nullopt, std::string* error = nullptr);
// Whether a process of the user's whose image name equals name (without regard to case) runs now:
// another account's process of that name is not the player's game (here the owner of
// /proc/<pid>; on Windows the process's user where the system tells it, else its session).
bool is_process_running(const std::string& image_name);
// Tests: answer is_process_running from probe instead of the process list (nullptr restores it),
// so a test is not swayed by a stand-in game process that a parallel test started.
void set_process_probe_for_tests(std::function<bool(const std::string&)> probe);

// ---- registry stand-in: a JSON file of keys and typed values ----
// The file named by $TOLVANE_REGISTRY (else <XDG config>/tolvane/registry.json) holds
// {"HKLM\\SOFTWARE\\...": {"ValueName": {"type": "REG_SZ", "data": "..."}}}.
struct RegValue {
  std::string type;                 // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, ...
  std::vector<std::string> strings;  // one element for REG_SZ / REG_EXPAND_SZ
};
std::optional<RegValue> registry_read(const std::string& key_path, const std::string& value_name);
// false with the system's reason in *error (when given) if the value could not be written.
bool registry_write_string(const std::string& key_path, const std::string& value_name, const std::string& data,
                           std::string* error = nullptr);
// The names of the direct subkeys of a key, or nullopt when the key does not exist.
std::optional<std::vector<std::string>> registry_subkeys(const std::string& key_path);
// The folder that a Windows drive letter ('C'..'Z') stands for, when one is known. Linux: the
// file named by $TOLVANE_DRIVES (else <XDG config>/tolvane/drives.json), {"C:": "/some/folder"}.
std::optional<fs::path> drive_root(char letter);

// ---- user folders and identity ----
fs::path home_dir();        // $USERPROFILE, else $HOME
fs::path documents_dir();   // the user's documents folder
std::string machine_id();   // MachineGuid on Windows, /etc/machine-id here
// Where the user's application data belongs when APPDATA names no folder: on Windows the roaming
// application-data folder; here $XDG_DATA_HOME when it is absolute, else ~/.local/share. Nothing
// when the system names no such folder: never the working folder.
std::optional<fs::path> default_app_data_root();
// The base folder's fixed default where the system has one (C:\Tolvane on Windows); here the
// caller puts it in the home folder.
std::optional<fs::path> default_base_dir();
// What this system's path clean-up makes of an absolute folder text, without looking at the disk:
// on Windows the name GetFullPathNameW gives (a dot or a space at a name's end dropped, "." and
// ".." folded), which is the folder every program that opens the text reaches; Linux keeps every
// name, so the text itself. nullopt when the system gives no name.
std::optional<std::string> name_the_system_reads(std::string_view absolute_text);
// Points the documents folder and the base folder's fixed default under root (Documents,
// Tolvane) until called with nullopt, so that no test touches the account's own folders; a
// program started by a test does the same under $TOLVANE_USER_FOLDERS on Windows. Linux reads
// both from the environment, which tests set instead.
void redirect_user_folders_for_tests(std::optional<fs::path> root);
// Sets a variable of this process's environment (UTF-8), or removes it with nullopt.
void set_env(const std::string& name, const std::optional<std::string>& value);
// A variable of this process's environment as UTF-8, nullopt when unset. Windows keeps the
// environment in UTF-16, where getenv would give it in the ANSI code page, losing every letter
// outside it.
std::optional<std::string> get_env(const std::string& name);
// A variable that is set to something: an empty value counts as unset, as every override here
// takes it.
inline std::optional<std::string> non_empty_env(const std::string& name) {
  auto value = get_env(name);
  if (value && value->empty()) value.reset();
  return value;
}

// ---- shipped tools ----
// 7-Zip: resources/7zip/7z.exe when present, else 7zz or 7z on the PATH.
std::optional<fs::path> find_7zip(const fs::path& resources);
// xdelta3: resources/xdelta/xdelta3.exe when present, else xdelta3 on the PATH.
std::optional<fs::path> find_xdelta3(const fs::path& resources);
std::optional<fs::path> find_on_path(const std::string& program);
// Whether a program that opens files by their names in the ANSI code page (xdelta3) can work in
// dir and open ASCII names of up to name_length characters there: on Windows dir must be an
// absolute folder the system takes as a working folder as written (within the old 260-character
// limit with such a name in it, no name the system alters); any folder does here.
bool fits_as_working_folder(const fs::path& dir, std::size_t name_length);

}  // namespace tolvane::platform
