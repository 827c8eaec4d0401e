#include "platform/disk.hpp"

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/tree_removal.hpp"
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

// Asks for the open entry to go, its read-only mark ignored: ERROR_SUCCESS or the system's error.
// The name goes at once, as with current Windows' own DeleteFileW, even while a scanner or an
// indexer holds the file with delete sharing: otherwise it stays until the holder lets go, and
// the folder's removal and a new file under that name are refused meanwhile. FAT, ReFS and older
// systems refuse that flag; the delete is asked again without it.
DWORD ask_to_delete(HANDLE h, const RemoveCalls& calls) {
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
  return err;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What the walk asks of every entry: to delete it and to read its own attributes and tag; a
// folder it means to enter is opened to be listed too.
constexpr ACCESS_MASK kEntryAccess = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

struct Held {
  HANDLE h = nullptr;
  ~Held() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Sets the attributes of the entry open at h (a read-only mark taken off or put back) through that
// entry alone: a second handle to the same open file where the system gives one for writing
// attributes (Windows); Wine refuses that to an ordinary account for a marked file, and sets the
// attributes through the handle itself instead (Windows refuses that where h was opened without the
// right). No name is looked up, so no link put at the entry's name meanwhile is reached.
bool set_attributes_of_open(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times left at 0: unchanged
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  Held writer{ReOpenFile(h, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)};
  if (writer.h != INVALID_HANDLE_VALUE &&
      SetFileInformationByHandle(writer.h, FileBasicInfo, &basic, sizeof basic))
    return true;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

// The entry name in the folder held open at parent, itself: a reparse point is opened as such and
// the name is never looked up again from the top. Nothing with *err set when it cannot be opened.
HANDLE open_below(HANDLE parent, const std::wstring& name, ACCESS_MASK access, DWORD* err) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = NtCreateFile(
      &h, access, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (status < 0) {
    *err = RtlNtStatusToDosError(status);
    return nullptr;
  }
  return h;
}

bool is_gone(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// One walk of remove_tree: every entry is opened relative to the folder handle it was listed in,
// as itself (a link is never followed), and what it is is read from that handle, not from the
// listing: a folder another account swapped for a junction after the listing is removed as the
// junction. Each entry is deleted through its own handle. Each entry it can, past one it cannot,
// the first refusal kept.
class TreeWalk {
 public:
  TreeWalk() : hook_(entering_hook_for_tests()) {}

  // What the listing (or the look at the top) took an entry for, before it was opened.
  enum class Listed { Folder, Link, Other };

  // Removes the entry open at h, which was opened to be listed too when listed is Folder; id is
  // the file id the listing gave it (0 when none is known).
  void remove_open(HANDLE h, const fs::path& path, Listed listed, std::uint64_t id = 0) {
    const auto seen = look_at_open(h);
    if (!seen) return note(GetLastError());
    if (seen->is_link()) return note(delete_open(h, *seen));
    // Wine opens the folder a link leads to even when asked for the link itself: what was listed
    // as a link, or as another folder than the one opened, is left where it is, never entered
    // nor deleted.
    if (listed == Listed::Link && !seen->is_reparse_point()) return note(ERROR_NOT_SUPPORTED);
    if (listed == Listed::Folder && id != 0) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h, &info)) return note(GetLastError());
      if ((std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) != id)
        return note(ERROR_NOT_SUPPORTED);
    }
    // A folder that took a listed file's place is not entered: its delete is refused.
    if ((seen->attributes & FILE_ATTRIBUTE_DIRECTORY) && listed == Listed::Folder && !empty(h, path)) return;
    note(delete_open(h, *seen));
  }

  DWORD first() const { return first_; }
  void note(DWORD err) {
    if (err != ERROR_SUCCESS && first_ == ERROR_SUCCESS) first_ = err;
  }

 private:
  // Removes what the folder open at dir holds; true when its listing was read whole.
  bool empty(HANDLE dir, const fs::path& path) {
    struct Child {
      std::wstring name;
      bool folder, link;
      std::uint64_t id;
    };
    std::vector<Child> children;
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
      if (!GetFileInformationByHandleEx(dir, FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
        const DWORD err = GetLastError();
        if (err == ERROR_NO_MORE_FILES) break;
        note(err);
        return false;
      }
      for (std::size_t at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          // A reparse point's tag stands where the size of its extended attributes would.
          const bool link =
              (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(info->EaSize);
          children.push_back({std::move(name), !link && (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY),
                              link, static_cast<std::uint64_t>(info->FileId.QuadPart)});
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
    for (const Child& child : children) {
      const fs::path child_path = hook_ ? path / child.name : fs::path();
      if (child.folder && hook_) hook_(child_path);
      DWORD err = ERROR_SUCCESS;
      Held h{open_below(dir, child.name, kEntryAccess | (child.folder ? FILE_LIST_DIRECTORY : 0), &err)};
      if (!h.h) {
        if (!is_gone(err)) note(err);
        continue;
      }
      remove_open(h.h, child_path,
                  child.folder ? Listed::Folder
                  : child.link ? Listed::Link
                               : Listed::Other,
                  child.id);
    }
    return true;
  }

  // Deletes the open entry by its handle. Where the request that ignores the read-only mark is not
  // offered, the plain one is asked, the mark (never a link's: setting one may reach what it leads
  // to) taken off through the open entry for that try and put back when it fails too.
  DWORD delete_open(HANDLE h, const EntryLook& seen) {
    DWORD err = ask_to_delete(h, calls_);
    if (err == ERROR_SUCCESS) return err;
    const bool marked = (seen.attributes & FILE_ATTRIBUTE_READONLY) && !seen.is_link();
    if (!is_not_offered(err) && !(err == ERROR_ACCESS_DENIED && marked)) return err;
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (calls_.set_info(h, FileDispositionInfo, &dispose, sizeof dispose)) return ERROR_SUCCESS;
    err = GetLastError();
    if (!(err == ERROR_ACCESS_DENIED && marked)) return err;
    if (!set_attributes_of_open(h, seen.attributes & ~FILE_ATTRIBUTE_READONLY)) return err;
    if (calls_.set_info(h, FileDispositionInfo, &dispose, sizeof dispose)) return ERROR_SUCCESS;
    err = GetLastError();
    set_attributes_of_open(h, seen.attributes);
    return err;
  }

  RemoveCalls calls_;
  std::function<void(const fs::path&)> hook_;
  DWORD first_ = ERROR_SUCCESS;
};

}  // namespace

TreeRemoval remove_tree_checked(const fs::path& path, TopCheck check, std::error_code& ec) {
  ec.clear();
  const Look look = look_at_entry(path);
  if (look.failed()) {
    ec = look.error;
    return TreeRemoval::Failed;
  }
  if (look.nothing()) return TreeRemoval::Removed;
  const bool folder = look.type == EntryType::Folder;
  if (check && !folder) return TreeRemoval::Left;
  Held top{CreateFileW(
      long_path(path).c_str(), kEntryAccess | (folder ? FILE_LIST_DIRECTORY : 0) | (check ? READ_CONTROL : 0),
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (top.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (is_gone(err)) return TreeRemoval::Removed;
    ec = error_of(err);
    return TreeRemoval::Failed;
  }
  if (check) {
    // Asked of the folder as opened, which no swap after it can change.
    const auto seen = look_at_open(top.h);
    if (!seen || seen->is_reparse_point() || !(seen->attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !check(reinterpret_cast<std::intptr_t>(top.h)))
      return TreeRemoval::Left;
  }
  TreeWalk walk;
  walk.remove_open(top.h, path,
                   folder                         ? TreeWalk::Listed::Folder
                   : look.type == EntryType::Link ? TreeWalk::Listed::Link
                                                  : TreeWalk::Listed::Other);
  if (walk.first() == ERROR_SUCCESS) return TreeRemoval::Removed;
  ec = error_of(walk.first());
  return TreeRemoval::Failed;
}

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
// the mark and never touches it; elsewhere the mark goes for a second try, through the entry held
// open as itself (as the tree walk does), and comes back when that fails too (a running program's
// file).
bool remove_plain_with(const fs::path& path, bool folder, std::error_code& ec, const RemoveCalls& calls) {
  const std::wstring p = long_path(path);
  Held h{CreateFileW(p.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return false;
  }
  DWORD err = ask_to_delete(h.h, calls);
  if (err == ERROR_SUCCESS) {
    ec.clear();
    return true;
  }
  const auto seen = look_at_open(h.h);
  const bool marked = seen && (seen->attributes & FILE_ATTRIBUTE_READONLY) && !seen->is_link();
  // A file system that takes the request but not its flag (a network share's server) refuses a
  // marked entry as if none were given: the mark goes for a try as where the flags are not offered.
  if (!is_not_offered(err) && !(err == ERROR_ACCESS_DENIED && marked)) {
    ec = error_of(err);
    return false;
  }
  // The entry goes once no handle to it is left: the held one closes at once after a delete.
  const auto remove = [&] {
    const bool removed = folder ? calls.remove_folder(p.c_str()) : calls.remove_file(p.c_str());
    const DWORD why = GetLastError();
    if (removed) CloseHandle(std::exchange(h.h, nullptr));
    SetLastError(why);
    return removed;
  };
  if (remove()) {
    ec.clear();
    return true;
  }
  err = GetLastError();
  if (err == ERROR_ACCESS_DENIED && marked &&
      set_attributes_of_open(h.h, seen->attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (remove()) {
      ec.clear();
      return true;
    }
    err = GetLastError();
    set_attributes_of_open(h.h, seen->attributes);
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
