#include "platform/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/files.hpp"
#include "platform/linux/stand_ins.hpp"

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
