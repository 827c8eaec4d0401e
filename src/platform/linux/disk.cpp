#include "platform/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/linux/owners.hpp"
#include "platform/linux/stand_ins.hpp"
#include "platform/tree_removal.hpp"

namespace tolvane::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::mutex held_mutex;
std::set<fs::path> held_entries;

std::set<fs::path> failing_looks;

bool is_held(const fs::path& path) {
  std::lock_guard lock(held_mutex);
  return !held_entries.empty() && held_entries.count(path.lexically_normal()) > 0;
}

EntryType type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Folder;
    case DT_LNK:
      return EntryType::Link;
    case DT_UNKNOWN:
      return EntryType::None;  // the file system did not say: look
    default:
      return EntryType::Other;
  }
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& dir, std::error_code& ec) {
  std::vector<FolderEntry> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) {
    ec = errno_code();
    return out;
  }
  ec.clear();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        ec = errno_code();
        out.clear();
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    fs::path path = dir / e->d_name;
    EntryType type = type_of_dirent(e->d_type);
    if (type == EntryType::None) type = seen_entry_type(path);
    if (type == EntryType::None) continue;  // gone since the read
    out.push_back({std::move(path), type});
  }
  ::closedir(d);
  return out;
}

bool make_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // The missing folders, found from dir upwards and made from the top down, each by make_folder.
  std::vector<fs::path> missing;
  for (fs::path at = dir.has_filename() ? dir : dir.parent_path(); !at.empty();) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      ec = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    if (errno != ENOENT) {
      ec = errno_code();
      return false;
    }
    missing.push_back(at);
    const fs::path up = at.parent_path();
    if (up == at) break;
    at = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    make_folder(*it, ec);
    if (ec) return false;
  }
  return true;
}

bool make_folder(const fs::path& dir, std::error_code& ec) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Closed through the folder as opened: a name another account swapped meanwhile is refused.
    int err = 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
      err = errno;
    else if (st.st_uid != ::geteuid())
      err = EPERM;
    else if (!close_made_folder(fd))
      err = errno;
    if (fd >= 0) ::close(fd);
    ec = err ? std::error_code(err, std::generic_category()) : std::error_code();
    return err == 0;
  }
  const int err = errno;
  if (err == EEXIST && seen_target_type(dir) == EntryType::Folder) {
    ec.clear();
    return false;
  }
  ec = {err, std::generic_category()};
  return false;
}

void hold_for_tests(const fs::path& path, bool held) {
  std::lock_guard lock(held_mutex);
  if (held)
    held_entries.insert(path.lexically_normal());
  else
    held_entries.erase(path.lexically_normal());
}

bool held_within_for_tests(const fs::path& path) {
  std::lock_guard lock(held_mutex);
  if (held_entries.empty()) return false;
  const fs::path top = path.lexically_normal();
  for (const fs::path& held : held_entries) {
    const fs::path rel = held.lexically_relative(top);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

void fail_looks_for_tests(const fs::path& path, bool failing) {
  std::lock_guard lock(held_mutex);
  if (failing)
    failing_looks.insert(path.lexically_normal());
  else
    failing_looks.erase(path.lexically_normal());
}

bool look_fails_for_tests(const fs::path& path) {
  std::lock_guard lock(held_mutex);
  return !failing_looks.empty() && failing_looks.count(path.lexically_normal()) > 0;
}

bool remove_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (is_held(path)) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return false;
  }
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
  }
  ec = errno_code();
  return false;
}

namespace {

// The permissions a folder of this user's lacks for its emptying (the owner's read, write and
// search), or nothing when it has them or is another's.
std::optional<mode_t> opened_up_mode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IRWXU) == S_IRWXU)
    return std::nullopt;
  return (st.st_mode & 07777) | S_IRWXU;
}

// Opens the folder name of dir_fd to be listed and emptied: never through a link (a link there is
// ELOOP or ENOTDIR), and with the owner's permissions added where this user owns it and lacks
// them. They change on the inode the walk holds: through the opened descriptor, or, for a folder
// that cannot be opened for reading without them, through the /proc/self/fd name of the pinned
// (O_PATH) descriptor, which names that inode alone. -1 with errno set when it cannot be opened.
// With a check, the folder as pinned is asked before anything changes, and a refusal is EPERM.
int open_folder_to_empty(int dir_fd, const char* name, TopCheck check = nullptr) {
  const int pinned = ::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pinned < 0) return -1;
  if (check && !check(pinned)) {
    ::close(pinned);
    errno = EPERM;
    return -1;
  }
  // "." of the pinned folder is that folder: its name is not looked up again.
  int fd = ::openat(pinned, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (const auto mode = opened_up_mode(fd)) ::fchmod(fd, *mode);  // a refusal shows in the removal
  } else if (errno == EACCES) {
    if (const auto mode = opened_up_mode(pinned)) {
      const std::string held = "/proc/self/fd/" + std::to_string(pinned);
      if (::chmod(held.c_str(), *mode) == 0) fd = ::openat(pinned, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) errno = EACCES;
  }
  const int err = errno;
  ::close(pinned);
  errno = err;
  return fd;
}

// One walk of remove_tree. Every entry is named relative to the folder descriptor it was listed
// in, and a folder is entered only through openat with O_NOFOLLOW: whatever takes a listed
// folder's place before it is opened (another account's link in a shared temporary folder) is
// removed as itself, never followed. A folder of this user's without the permissions its emptying
// takes gets them through its own descriptor. Each entry it can, past one it cannot, the first
// refusal kept.
class TreeWalk {
 public:
  TreeWalk() : hook_(entering_hook_for_tests()) {
    std::lock_guard lock(held_mutex);
    named_ = hook_ || !held_entries.empty();
  }

  // Empties the folder open at fd (which it takes over) and says whether its listing was read
  // whole; path names it for the test stand-ins and nothing else.
  bool empty(int fd, const fs::path& path) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      note(errno);
      ::close(fd);
      return false;
    }
    // The names first, then the removals: a folder is not changed while it is being read.
    std::vector<std::pair<std::string, unsigned char>> children;
    bool whole = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          note(errno);
          whole = false;
        }
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      children.emplace_back(e->d_name, e->d_type);
    }
    for (const auto& [name, type] : children) remove_child(::dirfd(d), path, name.c_str(), type);
    ::closedir(d);
    return whole;
  }

  // Removes the entry name of the folder held at dir_fd, a folder with what it holds. The test
  // hook sees the folders below the top.
  void remove_child(int dir_fd, const fs::path& dir, const char* name, unsigned char type, bool below = true) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(errno);
        return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    const fs::path path = named_ ? dir / name : fs::path();
    if (type == DT_DIR) {
      if (hook_ && below) hook_(path);
      const int fd = open_folder_to_empty(dir_fd, name);
      if (fd >= 0) {
        remove_emptied(dir_fd, name, fd, path);
        return;
      }
      if (errno == ENOENT) return;
      // ELOOP or ENOTDIR: a link or no folder now stands there. It goes as the entry it is.
      if (errno != ELOOP && errno != ENOTDIR) return note(errno);
    }
    // A folder that took a listed file's place is refused here and never entered.
    remove_at(dir_fd, name, 0, path);
  }

  // Empties the folder open at fd, named name in the folder held at dir_fd, and removes it there
  // once it is empty and the name still leads to it: a folder put in its place meanwhile stays.
  void remove_emptied(int dir_fd, const char* name, int fd, const fs::path& path) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      note(errno);
      ::close(fd);
      return;
    }
    if (!empty(fd, path)) return;
    struct stat there {};
    if (::fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(errno);
      return;
    }
    if (there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) return note(EBUSY);
    remove_at(dir_fd, name, AT_REMOVEDIR, path);
  }

  std::error_code first() const { return first_; }
  void note(int err) {
    if (!first_) first_ = {err, std::generic_category()};
  }

 private:
  void remove_at(int dir_fd, const char* name, int flags, const fs::path& path) {
    if (named_ && is_held(path)) return note(EBUSY);
    if (::unlinkat(dir_fd, name, flags) == 0 || errno == ENOENT) return;
    note(errno);
  }

  std::function<void(const fs::path&)> hook_;
  bool named_;  // paths are made only for a test stand-in that asks for them
  std::error_code first_;
};

}  // namespace

TreeRemoval remove_tree_checked(const fs::path& path, TopCheck check, std::error_code& ec) {
  ec.clear();
  if (look_fails_for_tests(path)) {
    ec = {EIO, std::generic_category()};
    return TreeRemoval::Failed;
  }
  // The top is named once, relative to its parent folder held open: the walk enters it, and the
  // emptied folder is removed there, through the same parent, never by its path again.
  const fs::path top = path.has_filename() ? path : path.parent_path();
  const fs::path parent = top.has_parent_path() ? top.parent_path() : fs::path(".");
  const std::string name = top.filename().string();
  if (name.empty() || name == "." || name == "..") {
    ec = std::make_error_code(std::errc::invalid_argument);
    return TreeRemoval::Failed;
  }
  // Held to name entries in, never read: the search permission is all it takes.
  const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TreeRemoval::Removed;
    ec = errno_code();
    return TreeRemoval::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } parent_closer{parent_fd};
  TreeWalk walk;
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TreeRemoval::Removed;
    ec = errno_code();
    return TreeRemoval::Failed;
  }
  if (!check) {
    walk.remove_child(parent_fd, parent, name.c_str(), S_ISDIR(st.st_mode) ? DT_DIR : DT_REG,
                      /*below=*/false);
  } else {
    if (!S_ISDIR(st.st_mode)) return TreeRemoval::Left;
    // The check is asked of the folder as opened, which no swap after it can change.
    const int fd = open_folder_to_empty(parent_fd, name.c_str(), check);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == EPERM) return TreeRemoval::Left;
      if (errno == ENOENT) return TreeRemoval::Removed;
      ec = errno_code();
      return TreeRemoval::Failed;
    }
    walk.remove_emptied(parent_fd, name.c_str(), fd, top);
  }
  ec = walk.first();
  return ec ? TreeRemoval::Failed : TreeRemoval::Removed;
}

bool add_permissions(const fs::path& path, unsigned bits, std::error_code& ec) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), (st.st_mode & 07777) | (bits & 07777)) != 0) {
    ec = errno_code();
    return false;
  }
  ec.clear();
  return true;
}

bool make_hard_link(const fs::path& existing, const fs::path& link, std::error_code& ec) {
  if (::link(existing.c_str(), link.c_str()) != 0) {
    ec = errno_code();
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace tolvane::platform
