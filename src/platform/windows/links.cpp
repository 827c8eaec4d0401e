#include "platform/links.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/disk.hpp"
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

void remove_below(const fs::path& path, EntryType type, std::error_code& first) {
  std::error_code ec;
  if (type == EntryType::Folder) {
    for (const auto& child : list_folder(path, ec)) remove_below(child.path, child.type, first);
  }
  if (!ec) remove_entry(path, ec);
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
  const EntryType type = entry_type(path);
  if (type != EntryType::None) remove_below(path, type, ec);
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
