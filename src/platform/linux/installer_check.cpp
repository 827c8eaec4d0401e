// No code-signature check exists for the Windows installer on this system, so the stand-in refuses
// every installer unless TOLVANE_INSTALLER_CHECK=accept (tests and demos) says otherwise.
#include <cstdlib>
#include <cstring>

#include "platform/installer_check.hpp"
#include "platform/platform.hpp"

namespace tolvane::platform {

bool installer_trusted(const std::filesystem::path& installer, std::string* why) {
  const char* setting = std::getenv("TOLVANE_INSTALLER_CHECK");
  if (setting && std::strcmp(setting, "accept") == 0) return true;
  if (why) *why = "the signature of " + installer.filename().string() + " cannot be verified on this system";
  return false;
}

// Nothing here asks for rights on start: a plain detached start.
bool start_installer(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error) {
  return start_detached(installer, args, std::nullopt, error);
}

}  // namespace tolvane::platform
