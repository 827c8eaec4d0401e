#include "platform/private_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/linux/owners.hpp"
#include "platform/place_chain.hpp"
#include "platform/tree_removal.hpp"

namespace tolvane::platform {

std::filesystem::path temp_folder() {
  const char* v = std::getenv("TMPDIR");
  return (v && *v) ? std::filesystem::path(v) : std::filesystem::path("/tmp");
}

bool temp_folder_keeps_names() {
  // The folder is named by its path again for every private folder made or swept there: no
  // folder above it may be renamed by another account.
  if (judge_place_chain(temp_folder()).verdict != ChainVerdict::Safe) return false;
  // The folder the name leads to, as opened: a link in TMPDIR is the player's own setting (its
  // own folder and the folders above its target judged as above).
  const int fd = ::open(temp_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string acl;
  std::optional<OtherWriter> writer;
  const bool seen = ::fstat(fd, &st) == 0 && read_access_acl(fd, acl) && other_writer(st, acl, writer);
  ::close(fd);
  return seen && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         (!writer || (st.st_mode & S_ISVTX) != 0);
}

std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix,
                                                           const std::filesystem::path& data_folder,
                                                           std::string* error) {
  const std::filesystem::path place = private_folder_place(data_folder);
  std::error_code made;
  if (place == data_folder) make_private_folders(place, made);  // a first start may not have made it yet
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name. The
  // process id in the name tells a later start's sweep whether the folder's maker still runs.
  std::string pattern = (place / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // What is extracted or copied in it must not take a default ACL of the folder above.
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !close_made_folder(fd)) {
    const int err = fd < 0 ? errno : (st.st_uid != ::geteuid() ? EPERM : errno);
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    if (error) *error = std::strerror(err);
    return std::nullopt;
  }
  ::close(fd);
  return std::filesystem::path(pattern);
}

bool is_private_temp_folder(std::intptr_t folder) {
  // As mkdtemp made it: this user's, and closed to the group and to everyone else. In a shared
  // temporary folder another account may make a folder of the same name.
  struct stat st {};
  return ::fstat(static_cast<int>(folder), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace tolvane::platform
