// How a path begins: relative, on a drive, on a network share, or in the system's device space.
// mingw's std::filesystem takes \\server\share\… for a folder of the current drive (no root name,
// not absolute), so every question of that kind on Windows is answered here, by the system's own
// rules, and never by the standard library's path model.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::platform {

enum class PathForm {
  Relative,  // "Tolvane", "C:Tolvane" (the drive's current folder), "\Tolvane" (the current drive's
             // top), "\\server" (a server without a share)
  Drive,     // "C:\…"
  Share,     // "\\server\share…"
  Device,    // "\\?\…" and "\\.\…" (and "\\?", "\\."): past the system's own clean-up of a path
  Posix,     // "/…" on Linux
};

struct PathRoot {
  PathForm form = PathForm::Relative;
  // The drive ("C:") or the share ("\\server\share") the path is on, in characters of the text
  // asked about; 0 for a relative path and for Linux's "/".
  std::size_t name_length = 0;
  bool absolute() const { return form == PathForm::Drive || form == PathForm::Share || form == PathForm::Posix; }
};

// Windows' reading of a path text, on every system (the folders the player types are Windows
// folders wherever they are checked). Both separators count; only ASCII decides, so a UTF-8 text
// gives its lengths in bytes.
PathRoot windows_path_root(std::string_view text);
PathRoot windows_path_root(std::wstring_view text);

// This system's reading: Windows' rules there, POSIX's here.
PathRoot path_root(const std::filesystem::path& path);
PathRoot path_root_of_text(std::string_view utf8_text);
inline bool is_absolute_path(const std::filesystem::path& path) { return path_root(path).absolute(); }
// The drive or share of path ("C:", "\\server\share"), as written; empty when it has none.
std::filesystem::path path_root_name(const std::filesystem::path& path);
// path completed as the system completes it (against the working folder, or the current drive's),
// an absolute or device path as it is. mingw's std::filesystem::absolute puts \\server\share\x on
// the current drive (Z:\server\share\x).
std::filesystem::path absolute_path(const std::filesystem::path& path, std::error_code& ec);
// path with "." and ".." folded as the system folds them (on a share never above \\server\share),
// names kept as written. mingw's lexically_normal drops one of a share's two separators, which
// makes it a folder of the current drive.
std::filesystem::path normal_path(const std::filesystem::path& path);
// One text for every spelling of a folder, for records keyed by folder: normal_path's folding of
// "." and "..", one separator between names and none at the end; on Windows "\" and the letters
// in one case, as the system compares names (so "Z:/Games/" and "z:\games" give one key).
std::string folder_key(const std::filesystem::path& path);

}  // namespace tolvane::platform
