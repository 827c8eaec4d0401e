// No code-signature check exists for the Windows installer on this system, so the stand-in refuses
// every installer unless TOLVANE_INSTALLER_CHECK=accept (tests and demos) says otherwise. Nothing
// here signs a version resource either, so the stand-in reads none.
#include "platform/installer_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace tolvane::platform {

OpenInstaller open_installer(const std::filesystem::path& installer, std::string* error) {
  OpenInstaller out;
  const int fd = ::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return out;
  }
  File file = File::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "is not a regular file";
    return out;
  }
  out.path_ = installer;
  out.file_ = std::move(file);
  out.handle_ = fd;
  return out;
}

bool installer_trusted(OpenInstaller& installer, const ReleaseCheck&, std::string* why) {
  const char* setting = std::getenv("TOLVANE_INSTALLER_CHECK");
  if (installer.is_open() && setting && std::strcmp(setting, "accept") == 0) return true;
  if (why)
    *why = "the signature of " + installer.path().filename().string() + " cannot be verified on this system";
  return false;
}

// Nothing here asks for rights on start: a plain detached start.
bool start_installer(OpenInstaller& installer, const std::vector<std::string>& args, std::string* error) {
  if (!installer.is_open()) {
    if (error) *error = "the installer is not open";
    return false;
  }
  return start_detached(installer.path(), args, std::nullopt, error);
}

}  // namespace tolvane::platform
