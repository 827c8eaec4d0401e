// The trust check an update installer must pass before the launcher starts it. On Windows this is
// a valid Authenticode signature by the launcher's publisher.
#pragma once
#include <filesystem>
#include <string>

namespace tolvane::platform {

// True when the installer may be started; otherwise false with the reason in *why.
bool installer_trusted(const std::filesystem::path& installer, std::string* why = nullptr);

}  // namespace tolvane::platform
