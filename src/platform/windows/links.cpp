#include "platform/links.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

std::optional<fs::path> final_path_of(const fs::path& existing) {
  HANDLE h = CreateFileW(long_path(existing).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  NameAnswers answers = name_answers_of(h);
  answers.plain_path = [&existing]() -> std::optional<fs::path> {
    if (passes_a_link(existing, look_at)) return std::nullopt;
    // As the system names a folder: without a separator at the end.
    return existing.has_filename() || !existing.has_relative_path() ? existing : existing.parent_path();
  };
  auto out = name_of_open_file(answers);
  CloseHandle(h);
  return out;
}

}  // namespace

bool passes_a_link(const fs::path& path, LookCall look) {
  // A drive's top and a share's \\server\share are no entries of their own; what lies below is.
  const std::size_t root = path_root(path).name_length;
  fs::path part;
  for (const fs::path& component : path) {
    part /= component;
    if (!part.has_relative_path() || part.native().size() <= root) continue;
    const auto seen = look(long_path(part));
    if (!seen || seen->is_link()) return true;
  }
  return false;
}

std::optional<fs::path> resolve_links(const fs::path& path) {
  // An absolute path is normalised as the system would (the C++ library takes a share for a
  // folder of the current drive); a relative one is the system's to complete.
  fs::path whole = normal_absolute(path);
  if (const PathRoot root = path_root(whole); root.form != PathForm::Device && !root.absolute()) {
    std::error_code ec;
    whole = normal_absolute(fs::absolute(path, ec));
    if (ec) return std::nullopt;
  }
  // The longest part that exists is resolved by the system; what is missing is appended. A
  // share's root is the top, as a drive's is.
  const std::size_t share_root = share_root_length(whole.native());
  fs::path existing = whole;
  fs::path rest;
  while (!stat_file(existing, /*follow_link=*/true)) {
    // A link that leads nowhere: where it would lead cannot be told.
    if (stat_file(existing, /*follow_link=*/false)) return std::nullopt;
    if (!existing.has_relative_path() || existing.native().size() <= share_root) return whole;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  // A ".." in the missing end (only a \\?\ path keeps one) would cancel a missing folder as
  // written, and a link after it would never be resolved.
  for (const auto& part : rest) {
    if (part == L"..") return std::nullopt;
  }
  auto real = final_path_of(existing);
  if (!real) return std::nullopt;
  return rest.empty() ? *real : normal_absolute(*real / rest);
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return rename_with(from, to, ec, RenameCalls{});
}

namespace {

// Renames the entry at source onto target as FileRenameInfoEx does: a file at target is replaced,
// its read-only mark ignored and left alone. The system's error, or ERROR_SUCCESS.
DWORD rename_ignoring_mark(const std::wstring& source, const std::wstring& target, SetInfoCall set_info) {
  // As MoveFileExW opens it: the entry itself, a link never followed, written through.
  HANDLE h = CreateFileW(source.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The flags take the place of ReplaceIfExists, which is all mingw's structure names there.
  const DWORD flags = kRenameReplaceIfExists | kRenameIgnoreReadOnly;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  const DWORD err = set_info(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) ? ERROR_SUCCESS
                                                                                            : GetLastError();
  CloseHandle(h);
  return err;
}

}  // namespace

bool rename_with(const fs::path& from, const fs::path& to, std::error_code& ec, const RenameCalls& calls) {
  if (names_a_device(to)) {
    ec = error_of(ERROR_INVALID_NAME);
    return false;
  }
  const std::wstring source = long_path(from);
  const std::wstring target = long_path(to);
  const auto seen = calls.look(target);  // a link's own, never its target's
  const DWORD attributes = seen ? seen->attributes : 0;
  if (seen && seen_entry_type(from) == EntryType::Folder) {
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
  // their INIs, also in a synchronised folder's placeholders). Where the system offers it, the
  // rename ignores the mark and never touches it. Elsewhere the mark goes for the moment of each
  // try and comes back as soon as the try fails, so a process killed while it waits leaves the
  // file marked; the file taking its place carries its own. A link keeps its mark: setting one
  // may reach the file the link leads to.
  const bool read_only = seen && (attributes & FILE_ATTRIBUTE_READONLY) && !seen->is_link();
  const auto move_clearing_mark = [&]() -> DWORD {
    if (read_only) SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (calls.move(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return ERROR_SUCCESS;
    const DWORD err = GetLastError();
    if (read_only) SetFileAttributesW(target.c_str(), attributes);
    return err;
  };
  bool offered = true;
  // A virus scanner or Mod Organizer 2 may hold either side, or a file in a folder being renamed,
  // for a moment: such a refusal is retried for about two seconds before it is reported.
  for (int attempt = 0;; ++attempt) {
    DWORD err = ERROR_SUCCESS;
    if (offered) {
      err = rename_ignoring_mark(source, target, calls.set_info);
      // A file system that takes the request but not its flag (a network share's server) refuses
      // a marked target as if none were given: from then on the mark goes for each try instead.
      offered = !is_not_offered(err) && !(err == ERROR_ACCESS_DENIED && read_only);
    }
    if (!offered) err = move_clearing_mark();
    if (err == ERROR_SUCCESS) {
      ec.clear();
      return true;
    }
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION) ||
        attempt >= 40) {
      ec = error_of(err);
      return false;
    }
    calls.pause(50);
  }
}

bool rename_to_new_name(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a name that is taken; a link is moved as
  // itself.
  if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  ec = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? std::make_error_code(std::errc::file_exists)
                                                               : error_of(err);
  return false;
}

std::optional<LinkJudgement> foreign_link_on_way(const fs::path& path) {
  const auto failed = [](const fs::path& at) { return LinkJudgement{ForeignLink::LookFailed, at, {}, {}}; };
  fs::path at = normal_absolute(path);
  // Each pass finds the first link on the way, judges it, and goes on from where it leads.
  for (int links = 0; links <= 40; ++links) {
    std::vector<fs::path> parts;
    for (const fs::path& part : at.relative_path())
      if (!part.empty()) parts.push_back(part);
    fs::path walked = at.root_path();
    std::size_t i = 0;
    for (; i < parts.size(); ++i) {
      walked /= parts[i];
      const EntryType type = seen_entry_type(walked);
      if (type == EntryType::None) return std::nullopt;
      if (type == EntryType::Link) break;
    }
    if (i == parts.size()) return std::nullopt;
    HANDLE h = CreateFileW(long_path(walked).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(walked);
    const bool trusted = owner_is_trusted(h);
    CloseHandle(h);
    if (!trusted) return LinkJudgement{ForeignLink::OtherOwner, walked, {}, {}};
    std::error_code ec;
    const fs::path folder = walked.parent_path();
    const OwnFolderLook look = look_at_own_folder(folder, ec);
    if (look == OwnFolderLook::Failed) return failed(walked);
    if (look != OwnFolderLook::Usable) return LinkJudgement{ForeignLink::OpenFolder, walked, folder, {}};
    const std::optional<fs::path> target = resolve_links(walked);
    if (!target) return failed(walked);
    fs::path next = *target;
    for (++i; i < parts.size(); ++i) next /= parts[i];
    at = next;
  }
  return std::nullopt;  // a loop leads nowhere: the writer's own look refuses it
}

}  // namespace tolvane::platform
