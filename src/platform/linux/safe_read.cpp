#include "platform/safe_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/stand_ins.hpp"

namespace tolvane::platform {

namespace {

// Opens non-blocking (a FIFO never holds the caller) and decides on the opened file: a regular
// file, and with own_only one of this user's.
File open_checked(const std::filesystem::path& path, int access, bool follow_link, bool own_only,
                  std::string* error, std::error_code* code = nullptr) {
  const auto refuse = [error](std::string reason) {
    if (error) *error = std::move(reason);
    return File{};
  };
  // The system's own failure, as opposed to a refusal of what the entry is.
  const auto failed = [&](int err) {
    if (code) *code = std::error_code(err, std::generic_category());
    return refuse(std::strerror(err));
  };
  if (look_fails_for_tests(path)) return failed(EIO);
  const int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno == ELOOP && !follow_link ? refuse("is a link") : failed(errno);
  File file = File::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode))
    return refuse(S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory).message()
                                      : "is not a regular file");
  if (own_only && st.st_uid != ::geteuid()) return refuse("belongs to another account");
  // Regular files ignore O_NONBLOCK; clearing it keeps later reads plain all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace

File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error,
                       std::error_code* code) {
  return open_checked(path, O_RDONLY, follow_link, /*own_only=*/false, error, code);
}

File open_own_file(const std::filesystem::path& path, OwnFileUse use, std::string* error,
                   std::error_code* code) {
  const int access = use == OwnFileUse::Read ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT;
  return open_checked(path, access, /*follow_link=*/false, /*own_only=*/true, error, code);
}

}  // namespace tolvane::platform
