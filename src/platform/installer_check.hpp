// The update installer: opened once, the trust check it must pass before the launcher starts it
// (on Windows a valid Authenticode signature by the launcher's publisher, and a version resource
// naming the release the launcher expects), and its start.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace tolvane::platform {

// The launcher's publishers: the SHA-256 thumbprints (64 hex digits) of the certificates its
// releases are signed with, from the build configuration (TOLVANE_PUBLISHER_SHA256: more than one
// while a renewed certificate takes over from the old one). On Windows an update installer runs
// only when signed with one of them; a build that names only the placeholder refuses every
// installer, and a release build refuses to be configured with it. No setting overrides them:
// whoever could change them could have the launcher start any signed program.
inline constexpr const char* LAUNCHER_PUBLISHER_PLACEHOLDER =
    "0000000000000000000000000000000000000000000000000000000000000000";
#ifndef TOLVANE_PUBLISHER_SHA256
#define TOLVANE_PUBLISHER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
// The values as configured, separated by ',' or ';'.
inline constexpr const char* LAUNCHER_PUBLISHERS_CONFIGURED = TOLVANE_PUBLISHER_SHA256;
// The most certificates one build trusts: an old and a new one across a renewal, with room for
// an overlap.
inline constexpr std::size_t MAX_LAUNCHER_PUBLISHERS = 4;
// LAUNCHER_PUBLISHERS_CONFIGURED split into its values, blanks trimmed, empty values dropped.
std::vector<std::string> launcher_publishers();
// True for 64 hex digits that are not the placeholder: a value that can name a certificate.
bool is_publisher_thumbprint(std::string_view text);

// What an installer's own version resource says it is: the product name of each of its
// translations, the product version of its fixed information ("3.0.8.0"), and the file
// description of each translation (what tells the installer from the launcher's own program and
// from an uninstaller of the same product and version).
struct InstallerRelease {
  std::vector<std::string> product_names;
  std::string product_version;
  std::vector<std::string> file_descriptions;
};
// Decides whether the release an installer carries (empty when it carries no version resource)
// is the one to install: false with the reason in *why otherwise.
using ReleaseCheck = std::function<bool(const InstallerRelease& release, std::string* why)>;

// The update installer held open from its check to its start: while it is open nothing can
// write to it, replace, rename or delete it, so the file checked is the file started.
class OpenInstaller {
 public:
  OpenInstaller() = default;
  bool is_open() const { return file_.is_open(); }
  const std::filesystem::path& path() const { return path_; }
  File& file() { return file_; }
  // The system's handle (a HANDLE on Windows, a descriptor here), still owned by this object.
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend OpenInstaller open_installer(const std::filesystem::path& installer, std::string* error);
  std::filesystem::path path_;
  File file_;
  std::intptr_t handle_ = -1;
};

// Opens the regular file at installer (a link is not followed) for reading, others allowed to
// read it only. Not open, with the system's reason in *error, when it cannot.
OpenInstaller open_installer(const std::filesystem::path& installer, std::string* error = nullptr);

// True when the installer may be started: its signature is trusted and release_ok accepts the
// release its version resource names; otherwise false with the reason in *why.
bool installer_trusted(OpenInstaller& installer, const ReleaseCheck& release_ok, std::string* why = nullptr);

// Starts the installer with args and returns at once, keeping no handle to the new process; the
// installer stays held until the start has returned. On Windows it is started as the shell starts
// a program, so that one asking for administrator rights gets the system's elevation prompt
// instead of a refusal. False with the system's reason in *error.
bool start_installer(OpenInstaller& installer, const std::vector<std::string>& args,
                     std::string* error = nullptr);

}  // namespace tolvane::platform
