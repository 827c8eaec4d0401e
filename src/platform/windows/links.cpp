#include "platform/links.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// True when some part of the absolute path is a reparse point (a link, a folder a volume is
// mounted at, or anything a driver stands behind), or cannot be looked at.
bool passes_a_reparse_point(const fs::path& path) {
  fs::path part;
  for (const fs::path& component : path) {
    part /= component;
    if (!part.has_relative_path()) continue;
    const DWORD attributes = GetFileAttributesW(long_path(part).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  }
  return false;
}

std::optional<fs::path> final_path_of(const fs::path& existing) {
  HANDLE h = CreateFileW(long_path(existing).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  NameAnswers answers = name_answers_of(h);
  answers.plain_path = [&existing]() -> std::optional<fs::path> {
    if (passes_a_reparse_point(existing)) return std::nullopt;
    // As the system names a folder: without a separator at the end.
    return existing.has_filename() || !existing.has_relative_path() ? existing : existing.parent_path();
  };
  auto out = name_of_open_file(answers);
  CloseHandle(h);
  return out;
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
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  auto real = final_path_of(existing);
  if (!real) return std::nullopt;
  return rest.empty() ? *real : (*real / rest).lexically_normal();
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return rename_with(from, to, ec, RenameCalls{});
}

bool rename_with(const fs::path& from, const fs::path& to, std::error_code& ec, const RenameCalls& calls) {
  const std::wstring source = long_path(from);
  const std::wstring target = long_path(to);
  const auto seen = calls.look(target);  // a link's own, never its target's
  const DWORD attributes = seen ? seen->attributes : 0;
  if (seen && entry_type(from) == EntryType::Folder) {
    ec = error_of(ERROR_ALREADY_EXISTS);
    return false;
  }
  // Nothing takes the place of a folder or of a link to one: Windows refuses with the answer it
  // gives a held file, which would be retried below for nothing.
  if (seen && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return false;
  }
  // Windows never replaces a read-only file (mod archives and 7-Zip keep the mark, players mark
  // their INIs, also in a synchronised folder's placeholders): the mark goes first, the file
  // taking its place carries its own, and a rename that fails puts it back. A link keeps its mark:
  // setting one may reach the file the link leads to.
  const bool read_only = seen && (attributes & FILE_ATTRIBUTE_READONLY) && !seen->is_link();
  if (read_only) SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  // A virus scanner or Mod Organizer 2 may hold either side, or a file in a folder being renamed,
  // for a moment: such a refusal is retried for about two seconds before it is reported.
  for (int attempt = 0;; ++attempt) {
    if (calls.move(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ec.clear();
      return true;
    }
    const DWORD err = GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION) || attempt >= 40) {
      ec = error_of(err);
      if (read_only) SetFileAttributesW(target.c_str(), attributes);
      return false;
    }
    Sleep(50);
  }
}

}  // namespace tolvane::platform
