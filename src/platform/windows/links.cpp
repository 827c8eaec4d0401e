#include "platform/links.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

std::error_code error_of(DWORD err) { return {static_cast<int>(err), std::system_category()}; }

// GetFinalPathNameByHandleW answers in the \\?\ form; the caller's paths are in the plain one.
fs::path without_verbatim_prefix(std::wstring text) {
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return fs::path(text.substr(4));
  return fs::path(text);
}

std::optional<fs::path> final_path_of(const fs::path& existing) {
  HANDLE h = CreateFileW(long_path(existing).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  CloseHandle(h);
  return without_verbatim_prefix(std::move(out));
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

// Windows refuses to delete a read-only entry; the mark goes first.
bool remove_one(const fs::path& path, bool folder, std::error_code& ec) {
  const std::wstring p = long_path(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (folder ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str())) return true;
    const DWORD err = GetLastError();
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (err != ERROR_ACCESS_DENIED || attempt > 0 || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_READONLY)) {
      ec = error_of(err);
      return false;
    }
    SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return false;
}

void remove_below(const fs::path& path, std::error_code& first) {
  std::error_code ec;
  switch (entry_type(path)) {
    case EntryType::None:
      return;
    case EntryType::Link:
      remove_link(path, ec);
      break;
    case EntryType::Folder: {
      std::vector<fs::path> children;
      for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        children.push_back(it->path());
      for (const auto& child : children) remove_below(child, first);
      if (!ec) remove_one(path, /*folder=*/true, ec);
      break;
    }
    default:
      remove_one(path, /*folder=*/false, ec);
  }
  if (ec && !first) first = ec;
}

}  // namespace

std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  // The longest part that exists is resolved by the system; what is missing is appended.
  fs::path existing = whole;
  fs::path rest;
  while (!stat_file(existing, /*follow_link=*/true)) {
    // A link that leads nowhere: where it would lead cannot be told.
    if (stat_file(existing, /*follow_link=*/false)) return std::nullopt;
    if (!existing.has_relative_path()) return whole;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  auto real = final_path_of(existing);
  if (!real) return std::nullopt;
  return rest.empty() ? *real : (*real / rest).lexically_normal();
}

bool remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  remove_below(path, ec);
  return !ec;
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const std::wstring source = long_path(from);
  const std::wstring target = long_path(to);
  if (entry_type(from) == EntryType::Folder && entry_type(to) != EntryType::None) {
    ec = error_of(ERROR_ALREADY_EXISTS);
    return false;
  }
  // A virus scanner or Mod Organizer 2 may hold either side, or a file in a folder being renamed,
  // for a moment: such a refusal is retried for about two seconds before it is reported.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ec.clear();
      return true;
    }
    const DWORD err = GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION) || attempt >= 40) {
      ec = error_of(err);
      return false;
    }
    Sleep(50);
  }
}

}  // namespace tolvane::platform
