#include "platform/safe_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/stand_ins.hpp"

namespace tolvane::platform {

File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error) {
  if (look_fails_for_tests(path)) {
    if (error) *error = std::strerror(EIO);
    return {};
  }
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (error) *error = errno == ELOOP && !follow_link ? "is a link" : std::strerror(errno);
    return {};
  }
  File file = File::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory).message() : "is not a regular file";
    return {};
  }
  // Regular files ignore O_NONBLOCK; clearing it keeps later reads plain all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace tolvane::platform
