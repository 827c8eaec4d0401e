#include "platform/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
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
  fs::create_directories(dir, ec);
  return !ec;
}

bool make_folder(const fs::path& dir, std::error_code& ec) {
  if (::mkdir(dir.c_str(), 0777) == 0) {
    ec.clear();
    return true;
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

// One walk of remove_tree. Every entry is named relative to the folder descriptor it was listed
// in, and a folder is entered only through openat with O_NOFOLLOW: whatever takes a listed
// folder's place before it is opened (another account's link in a shared temporary folder) is
// removed as itself, never followed. Each entry it can, past one it cannot, the first refusal
// kept.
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

  // Removes the entry at path itself (a folder with what it holds), the top of a walk.
  void remove_top(const fs::path& path, bool folder) {
    if (folder) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (empty(fd, path)) remove_at(AT_FDCWD, path.c_str(), AT_REMOVEDIR, path);
        return;
      }
      if (errno == ENOENT) return;
      if (errno != ELOOP && errno != ENOTDIR) return note(errno);
    }
    remove_at(AT_FDCWD, path.c_str(), 0, path);
  }

  std::error_code first() const { return first_; }
  void note(int err) {
    if (!first_) first_ = {err, std::generic_category()};
  }

 private:
  void remove_child(int dir_fd, const fs::path& dir, const char* name, unsigned char type) {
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
      if (hook_) hook_(path);
      const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (empty(fd, path)) remove_at(dir_fd, name, AT_REMOVEDIR, path);
        return;
      }
      if (errno == ENOENT) return;
      // ELOOP: a link now stands there; ENOTDIR: no folder. Either goes as the entry it is.
      if (errno != ELOOP && errno != ENOTDIR) return note(errno);
    }
    // A folder that took a listed file's place is refused here and never entered.
    remove_at(dir_fd, name, 0, path);
  }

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
  TreeWalk walk;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TreeRemoval::Removed;
    ec = errno_code();
    return TreeRemoval::Failed;
  }
  if (!check) {
    walk.remove_top(path, S_ISDIR(st.st_mode));
  } else {
    if (!S_ISDIR(st.st_mode)) return TreeRemoval::Left;
    // The check is asked of the folder as opened, which no swap after it can change.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return TreeRemoval::Left;
      if (errno == ENOENT) return TreeRemoval::Removed;
      ec = errno_code();
      return TreeRemoval::Failed;
    }
    if (!check(fd)) {
      ::close(fd);
      return TreeRemoval::Left;
    }
    if (walk.empty(fd, path) && ::rmdir(path.c_str()) != 0 && errno != ENOENT) walk.note(errno);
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
