// Small helpers shared by the Windows bodies of the platform layer: UTF-8 and UTF-16, the
// system's error texts, long paths, owner-only access and the known folders.
#pragma once
#include <windows.h>
#include <accctrl.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// GetLastError() as an error code whose message() is the system's text.
std::error_code last_error();
std::string last_error_text();
// The path with the \\?\ prefix when it is absolute and long enough to need it.
std::wstring long_path(const std::filesystem::path& path);
// Replaces the object's DACL with one that lets only its owner (the current user) in.
DWORD restrict_to_owner(HANDLE object, SE_OBJECT_TYPE type);
// Undoes restrict_to_owner on an open file: its DACL becomes what its folder passes on, as for a
// file made there. A file that already takes its folder's entries is left alone.
DWORD inherit_from_folder(HANDLE file);
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id);
// An environment variable as a path, when set and not empty.
std::optional<std::filesystem::path> env_path(const wchar_t* name);
// True when a reparse point's tag makes it a link (a symbolic link, a junction: the name-surrogate
// bit). Cloud-file placeholders and deduplicated files are reparse points too, and are the files
// they stand for. A tag the system did not give (0) counts as a link: refusing to enter is the
// safe mistake.
bool is_link_tag(DWORD tag);
// The reparse tag of the entry at path (in long_path's form) itself; 0 when it cannot be read.
DWORD reparse_tag_of(const std::wstring& path);
// The console control handler that prepare_console_stop installs; tests call it as the system does.
BOOL WINAPI console_stop_handler(DWORD kind);

}  // namespace tolvane::platform
