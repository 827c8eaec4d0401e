// The update installer's signature and version resource as the system reports them, kept apart
// from the decision taken on them, so that tests can give the answers for files signed in every
// way without signing any.
#pragma once
#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer_check.hpp"

namespace tolvane::platform {

struct InstallerSignature {
  // WinVerifyTrust's verdict on the file and its whole chain: ERROR_SUCCESS when valid.
  LONG status = ERROR_SUCCESS;
  // The signer's own (leaf) certificate, DER-encoded; empty when the system names none.
  std::vector<unsigned char> signer_certificate;
};

// The system's answer for the open file (WINTRUST_FILE_INFO.hFile) at installer.
InstallerSignature installer_signature(HANDLE file, const std::filesystem::path& installer);

// The version resource of the installer at installer, as the system reads it; nothing, with the
// reason in *why, when it carries none. Read by name: the caller holds the file open so that
// nothing can write, replace or rename it meanwhile.
std::optional<InstallerRelease> installer_release(const std::filesystem::path& installer, std::string* why);

// The SHA-256 thumbprint of a DER-encoded certificate, as 64 lower-case hex digits; "" when the
// system cannot hash it.
std::string certificate_thumbprint(const std::vector<unsigned char>& der);

// True when the installer named file_name may run: its signature is valid and its signer's
// certificate has the thumbprint of one of publishers. Values that are the placeholder or not 64
// hex digits trust nothing; with none left, the signature is never read.
bool signature_trusted(const std::function<InstallerSignature()>& read_signature,
                       const std::vector<std::string>& publishers, const std::string& file_name,
                       std::string* why);

// The whole check on the calls behind the seam: the signature of the open file, then the release
// its version resource names (an empty one when it carries none), which release_ok judges. The
// version is read only from a file whose signature passed: only then does the signature vouch
// for it.
struct InstallerCalls {
  std::function<InstallerSignature(HANDLE file, const std::filesystem::path& installer)> signature =
      installer_signature;
  std::function<std::optional<InstallerRelease>(const std::filesystem::path& installer, std::string* why)>
      release = installer_release;
  std::function<bool(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error)>
      start;
};
bool installer_trusted_with(OpenInstaller& installer, const std::vector<std::string>& publishers,
                            const ReleaseCheck& release_ok, const InstallerCalls& calls, std::string* why);
// The start through calls.start, the installer held open until it has returned.
bool start_installer_with(OpenInstaller& installer, const std::vector<std::string>& args,
                          const InstallerCalls& calls, std::string* error);

// The shell's start of the program at installer (what start_installer calls).
bool shell_start(const std::filesystem::path& installer, const std::vector<std::string>& args,
                 std::string* error);

}  // namespace tolvane::platform
