#include "platform/disk.hpp"

#include <windows.h>

#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

EntryType type_of_find_data(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(data.dwReserved0))
    return EntryType::Link;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
  return EntryType::File;
}

// Deletes the link itself through a handle that must be the link: Wine opens a folder link's
// target even when asked for the reparse point, and would delete or empty that instead.
bool remove_link(const fs::path& path, std::error_code& ec) {
  HANDLE h = CreateFileW(long_path(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  if (ok && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    ec = error_of(ERROR_NOT_SUPPORTED);
    return false;
  }
  FILE_DISPOSITION_INFO dispose{TRUE};
  ok = ok && SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  if (!ok) ec = last_error();
  CloseHandle(h);
  return ok;
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& dir, std::error_code& ec) {
  std::vector<FolderEntry> out;
  const fs::path base = dir.empty() ? fs::path(L".") : dir;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(long_path(base / L"*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return out;
  }
  ec.clear();
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({base / data.cFileName, type_of_find_data(data)});
  } while (FindNextFileW(find, &data));
  const DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) {
    ec = error_of(err);
    out.clear();
  }
  return out;
}

bool make_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (seen_target_type(dir) == EntryType::Folder) return true;
  // Never above the drive's top or the share, which no one makes (a \\server alone is no folder).
  const fs::path parent = dir.parent_path();
  const bool below_root = dir.has_relative_path() && dir.native().size() > path_root(dir).name_length + 1;
  if (!parent.empty() && parent != dir && below_root && !make_folders(parent, ec)) return false;
  make_folder(dir, ec);
  return !ec;
}

bool make_folder(const fs::path& dir, std::error_code& ec) {
  if (names_a_device(dir)) {
    ec = error_of(ERROR_INVALID_NAME);
    return false;
  }
  if (CreateDirectoryW(long_path(dir).c_str(), nullptr)) {
    ec.clear();
    return true;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS && seen_target_type(dir) == EntryType::Folder) {
    ec.clear();
    return false;
  }
  ec = error_of(err);
  return false;
}

bool remove_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  switch (seen_entry_type(path)) {
    case EntryType::None:
      return false;
    case EntryType::Link:
      return remove_link(path, ec);
    case EntryType::Folder:
      return remove_plain_with(path, /*folder=*/true, ec, RemoveCalls{});
    default:
      return remove_plain_with(path, /*folder=*/false, ec, RemoveCalls{});
  }
}

// Windows refuses to delete a read-only entry. Where the system offers it, the delete ignores
// the mark and never touches it; elsewhere the mark goes for a second try and comes back when
// that fails too (a running program's file).
bool remove_plain_with(const fs::path& path, bool folder, std::error_code& ec, const RemoveCalls& calls) {
  const std::wstring p = long_path(path);
  HANDLE h = CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return false;
  }
  // The name goes at once, as with current Windows' own DeleteFileW, even while a scanner or an
  // indexer holds the file with delete sharing: otherwise it stays until the holder lets go, and
  // the folder's removal and a new file under that name are refused meanwhile. FAT, ReFS and
  // older systems refuse that flag; the delete is asked again without it.
  DWORD err = ERROR_SUCCESS;
  for (const DWORD flags : {kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly,
                            kDispositionDelete | kDispositionIgnoreReadOnly}) {
    struct {
      DWORD flags;
    } dispose{flags};
    err =
        calls.set_info(h, kFileDispositionInfoEx, &dispose, sizeof dispose) ? ERROR_SUCCESS : GetLastError();
    if (!is_not_offered(err)) break;
  }
  CloseHandle(h);  // the entry goes once no handle to it is left
  if (err == ERROR_SUCCESS) {
    ec.clear();
    return true;
  }
  const DWORD attributes = GetFileAttributesW(p.c_str());
  const bool marked = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  // A file system that takes the request but not its flag (a network share's server) refuses a
  // marked entry as if none were given: the mark goes for a try as where the flags are not offered.
  if (!is_not_offered(err) && !(err == ERROR_ACCESS_DENIED && marked)) {
    ec = error_of(err);
    return false;
  }
  const auto remove = [&] { return folder ? calls.remove_folder(p.c_str()) : calls.remove_file(p.c_str()); };
  if (remove()) {
    ec.clear();
    return true;
  }
  err = GetLastError();
  if (err == ERROR_ACCESS_DENIED && marked) {
    SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (remove()) {
      ec.clear();
      return true;
    }
    err = GetLastError();
    SetFileAttributesW(p.c_str(), attributes);
  }
  ec = error_of(err);
  return false;
}

bool add_permissions(const fs::path& path, unsigned bits, std::error_code& ec) {
  ec.clear();
  if ((bits & 0222) == 0) return true;
  const std::wstring p = long_path(path);
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec = last_error();
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    ec = last_error();
    return false;
  }
  return true;
}

bool make_hard_link(const fs::path& existing, const fs::path& link, std::error_code& ec) {
  if (names_a_device(link)) {
    ec = error_of(ERROR_INVALID_NAME);
    return false;
  }
  if (!CreateHardLinkW(long_path(link).c_str(), long_path(existing).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    ec = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS
             ? std::make_error_code(std::errc::file_exists)
             : error_of(err);
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace tolvane::platform
