// The update installer's signature as the system reports it, kept apart from the decision taken on
// it, so that tests can give the answers for files signed in every way without signing any.
#pragma once
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct InstallerSignature {
  // WinVerifyTrust's verdict on the file and its whole chain: ERROR_SUCCESS when valid.
  LONG status = ERROR_SUCCESS;
  // The signer's own (leaf) certificate, DER-encoded; empty when the system names none.
  std::vector<unsigned char> signer_certificate;
};

// The system's answer for the file at installer (the calls behind the seam).
InstallerSignature installer_signature(const std::filesystem::path& installer);

// The SHA-256 thumbprint of a DER-encoded certificate, as 64 lower-case hex digits; "" when the
// system cannot hash it.
std::string certificate_thumbprint(const std::vector<unsigned char>& der);

// True when the installer named file_name may run: its signature is valid and its signer's
// certificate has the thumbprint publisher. A publisher that is the placeholder or not 64 hex
// digits trusts nothing, and then the signature is never read.
bool signature_trusted(const std::function<InstallerSignature()>& read_signature, std::string_view publisher,
                       const std::string& file_name, std::string* why);

}  // namespace tolvane::platform
