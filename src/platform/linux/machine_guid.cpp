/*
 * Reads the machine's id as trimmed text from /etc/machine-id, or from the file that
 * TOLVANE_MACHINE_ID_FILE names, and gives no value when that file cannot be opened, is not a
 * regular file, is too large or holds only whitespace.
 */
#include "platform/machine_guid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolvane::platform {

std::optional<std::string> read_machine_guid_raw() {
  const char* override_file = std::getenv("TOLVANE_MACHINE_ID_FILE");
  const std::string file = override_file && *override_file ? override_file : "/etc/machine-id";
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the check below then turns away.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  constexpr off_t kLimit = 4096;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[512];
  // Bounds the read even if the file grows after fstat().
  while (text.size() <= static_cast<std::size_t>(kLimit)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::nullopt;
  const auto b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

}  // namespace tolvane::platform
