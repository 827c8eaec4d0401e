// Small helpers shared by the Windows bodies of the platform layer: UTF-8 and UTF-16, the
// system's error texts, long paths, owner-only access and the known folders.
#pragma once
#include <windows.h>
#include <accctrl.h>
#include <shlobj.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/access_list.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/path_grammar.hpp"

namespace tolvane::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// A system error code (GetLastError()'s) as an error code whose message() is the system's text.
std::error_code error_of(DWORD err);
std::error_code last_error();
std::string last_error_text();
// An absolute path (a drive's or a share's) with its separators made "\\" and its "." and ".."
// resolved as the system's clean-up does (on a share never above \\server\share), its names kept
// exactly as written. Any other path, and one with the \\?\ prefix, is left as it is.
std::filesystem::path normal_absolute(const std::filesystem::path& path);
// The length of the \\server\share that starts a path on a share; 0 for any other path.
std::size_t share_root_length(const std::wstring& path);
// The path with the \\?\ prefix when it is absolute and long enough to need it, or when a name
// in it ends in a dot or a space, which the system's clean-up would drop: a name means the same
// entry at every length.
std::wstring long_path(const std::filesystem::path& path);
// True when the last name of path is one the system keeps for a device (NUL, CON, COM1; before
// Windows 11 also "aux.esp"). long_path gives such a name in the exact-name form, where it would
// make an entry no other program can open: none is ever made.
bool names_a_device(const std::filesystem::path& path);
// file_stamp of the entry open at h (opened with FILE_READ_ATTRIBUTES, as itself unless
// follow_link), path being the name it was opened by: a look at one entry takes its stamp with
// whatever else it reads from the same handle. Nothing when the system does not say.
std::optional<FileStamp> stamp_of_handle(HANDLE h, const std::filesystem::path& path, bool follow_link);
// The current user's SID (the token's user); ERROR_SUCCESS or the system's error.
DWORD current_user_sid(std::vector<unsigned char>& sid);
// A DACL that lets only the current user in, passed on to what is made inside; ERROR_SUCCESS or the
// system's error. The caller frees *acl with LocalFree.
DWORD owner_only_acl(PACL* acl);
// False only when the system names an owner of the open object (READ_CONTROL) and it is none of
// the user, the Administrators and the system: no other account can make either of those the
// owner. A file system that keeps no owner (FAT) names none.
bool owner_is_trusted(HANDLE object);

// The entries of the open object's DACL, in its order (READ_CONTROL); no_list for an object with
// no DACL at all, which lets everyone in. Nothing when the system does not give it.
std::optional<std::vector<AccessEntry>> access_entries_of(HANDLE object, bool& no_list);
// other_writers over the open object's DACL for the current user; {"Everyone"} with no DACL.
std::optional<std::vector<std::string>> other_writers_of(HANDLE object);

// Replaces the object's DACL with one that lets only its owner (the current user) in.
DWORD restrict_to_owner(HANDLE object, SE_OBJECT_TYPE type);
// Undoes restrict_to_owner on an open file: its DACL becomes what its folder passes on, as for a
// file made there. A file that already takes its folder's entries is left alone.
DWORD inherit_from_folder(HANDLE file);

// What the system says about an open file's name. A volume the mount manager gave no drive letter
// (a RAM disk, a user-mode file system, a volume mounted at a folder) has no name with one, and
// GetFinalPathNameByHandleW refuses that form for every file on it.
struct NameAnswers {
  // GetFinalPathNameByHandleW's normalised name in the given volume form; nothing when refused.
  std::function<std::optional<std::wstring>(DWORD volume_form)> final_name;
  // The device a drive letter stands for (QueryDosDeviceW); nothing for an unused letter.
  std::function<std::optional<std::wstring>(wchar_t letter)> letter_device;
  // The folders a volume, named \\?\Volume{…}\, is mounted at (GetVolumePathNamesForVolumeNameW).
  std::function<std::vector<std::wstring>(const std::wstring& volume)> mount_points;
  // The path the file was opened by, when it is absolute and no part of it is a reparse point:
  // then it names the file as well as the system would. Unset when there is none such.
  std::function<std::optional<std::filesystem::path>()> plain_path;
};
// The system's answers about the open file (which must stay open while they are asked).
NameAnswers name_answers_of(HANDLE file);
// A path naming the open file: with a drive letter or a share as the system gives it (without
// the \\?\ prefix), else the plain path it was opened by, else its device's drive letter, else a
// folder its volume is mounted at, else the volume's own \\?\Volume{…}\ path. Nothing when the
// system names it in no such form.
std::optional<std::filesystem::path> name_of_open_file(const NameAnswers& answers);
// What the system tells of an entry itself, a link never followed: its attributes and, for a
// reparse point, its tag.
struct EntryLook {
  DWORD attributes = 0;
  DWORD tag = 0;
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  // A reparse point that stands for another entry (is_link_tag); any other is its own file.
  bool is_link() const;
};
// The entry at path (in long_path's form); nothing when it cannot be looked at.
std::optional<EntryLook> look_at(const std::wstring& path);
// The entry an open handle is; nothing when the system does not say.
std::optional<EntryLook> look_at_open(HANDLE file);

// The information classes and flags that rename and delete while ignoring a read-only mark
// (Windows 10 1809 and later, on NTFS): mingw's headers give them only for a later Windows than
// the build names, or not at all.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
// True for the answers a system or file system gives a request it does not offer.
bool is_not_offered(DWORD err);

// The system calls behind platform::rename_path and platform::remove_entry, which tests replace
// where Wine answers otherwise than Windows: Wine replaces a read-only file Windows refuses to,
// shows no reparse point but a link's and offers neither ignore-read-only flag.
using MoveFileCall = BOOL(WINAPI*)(LPCWSTR from, LPCWSTR to, DWORD flags);
using LookCall = std::optional<EntryLook> (*)(const std::wstring& path);
using SetInfoCall = BOOL(WINAPI*)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
using PauseCall = void(WINAPI*)(DWORD milliseconds);
using DeleteCall = BOOL(WINAPI*)(LPCWSTR path);
struct RenameCalls {
  MoveFileCall move = MoveFileExW;
  LookCall look = look_at;
  SetInfoCall set_info = SetFileInformationByHandle;
  PauseCall pause = Sleep;  // between the tries while another program holds a side
};
bool rename_with(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
                 const RenameCalls& calls);
// True when some part of the absolute path is a link (a symbolic link, a junction, a folder a
// volume is mounted at: is_link_tag) or cannot be looked at; the path then names its file no
// better than the system would. A synchronised folder's placeholder is its own folder.
bool passes_a_link(const std::filesystem::path& path, LookCall look);
struct RemoveCalls {
  SetInfoCall set_info = SetFileInformationByHandle;
  DeleteCall remove_file = DeleteFileW;
  DeleteCall remove_folder = RemoveDirectoryW;
};
// platform::remove_entry for an entry that is no link.
bool remove_plain_with(const std::filesystem::path& path, bool folder, std::error_code& ec,
                       const RemoveCalls& calls);
// platform::open_regular_file with the looks at the opened handle given: look_at_open for its tag
// and GetFileInformationByHandle for its attributes there.
using HandleLookCall = std::optional<EntryLook> (*)(HANDLE file);
using HandleInfoCall = BOOL(WINAPI*)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
File open_regular_with(const std::filesystem::path& path, bool follow_link, std::string* error,
                       HandleLookCall look, HandleInfoCall describe, std::error_code* code = nullptr);
// platform::stat_file with the attribute look given: tests replace GetFileAttributesExW to give
// the answers Wine never gives (a denied look, a network folder gone).
using AttributesCall = BOOL(WINAPI*)(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data);
std::optional<FileStat> stat_file_with(const std::filesystem::path& path, bool follow_link,
                                       std::error_code& ec, AttributesCall attributes);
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
