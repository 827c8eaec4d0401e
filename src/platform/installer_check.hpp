// The update installer: the trust check it must pass before the launcher starts it (on Windows a
// valid Authenticode signature by the launcher's publisher), and its start.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform {

// The launcher's publisher: the SHA-256 thumbprint (64 hex digits) of the certificate its releases
// are signed with. On Windows an update installer runs only when signed with that certificate. A
// release sets the value here; while it is the placeholder, every installer is refused. No setting
// overrides it: whoever could change it could have the launcher start any signed program.
inline constexpr const char* LAUNCHER_PUBLISHER_PLACEHOLDER =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr const char* LAUNCHER_PUBLISHER_SHA256 = LAUNCHER_PUBLISHER_PLACEHOLDER;

// True when the installer may be started; otherwise false with the reason in *why.
bool installer_trusted(const std::filesystem::path& installer, std::string* why = nullptr);

// Starts the installer with args and returns at once, keeping no handle to it. On Windows it is
// started as the shell starts a program, so that one asking for administrator rights gets the
// system's elevation prompt instead of a refusal. False with the system's reason in *error.
bool start_installer(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error = nullptr);

}  // namespace tolvane::platform
