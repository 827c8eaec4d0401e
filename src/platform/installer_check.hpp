// The update installer: the trust check it must pass before the launcher starts it (on Windows a
// valid Authenticode signature by the launcher's publisher), and its start.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform {

// True when the installer may be started; otherwise false with the reason in *why.
bool installer_trusted(const std::filesystem::path& installer, std::string* why = nullptr);

// Starts the installer with args and returns at once, keeping no handle to it. On Windows it is
// started as the shell starts a program, so that one asking for administrator rights gets the
// system's elevation prompt instead of a refusal. False with the system's reason in *error.
bool start_installer(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error = nullptr);

}  // namespace tolvane::platform
