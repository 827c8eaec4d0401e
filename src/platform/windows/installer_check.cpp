// An update installer runs only with a valid Authenticode signature (WinVerifyTrust, the whole
// chain, no prompt) by the launcher's own publisher, and starts through the shell, which shows the
// elevation prompt it may need.
#include "platform/windows/installer_check.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cctype>

#include "platform/files.hpp"
#include "platform/installer_check.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

bool is_thumbprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

InstallerSignature installer_signature(const std::filesystem::path& installer) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = installer.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  InstallerSignature out;
  out.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The signer's certificate is read from the state the verification kept, before it is closed.
  if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
    if (CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)) {
      if (CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(signer, 0); leaf && leaf->pCert) {
        const BYTE* der = leaf->pCert->pbCertEncoded;
        out.signer_certificate.assign(der, der + leaf->pCert->cbCertEncoded);
      }
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

std::string certificate_thumbprint(const std::vector<unsigned char>& der) {
  BYTE digest[32];
  DWORD size = sizeof digest;
  if (der.empty() ||
      !CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, der.data(), static_cast<DWORD>(der.size()),
                             digest, &size) ||
      size != sizeof digest)
    return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool signature_trusted(const std::function<InstallerSignature()>& read_signature, std::string_view publisher,
                       const std::string& file_name, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!is_thumbprint(publisher) || publisher == LAUNCHER_PUBLISHER_PLACEHOLDER)
    return refuse("this build of the launcher names no publisher to trust");
  const InstallerSignature signature = read_signature();
  if (signature.status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(signature.status));
    return refuse("the signature of " + file_name + " is not valid: " + last_error_text());
  }
  const std::string thumbprint = certificate_thumbprint(signature.signer_certificate);
  if (thumbprint.empty()) return refuse("the signature of " + file_name + " names no signer");
  if (thumbprint != lower(publisher))
    return refuse(file_name + " is signed by another publisher than the launcher's (certificate " +
                  thumbprint + ")");
  return true;
}

bool installer_trusted(const std::filesystem::path& installer, std::string* why) {
  return signature_trusted([&] { return installer_signature(installer); }, LAUNCHER_PUBLISHER_SHA256,
                           utf8_of(installer.filename()), why);
}

bool start_installer(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error) {
  // CreateProcessW refuses a program whose manifest asks for administrator rights (error 740);
  // the shell asks the player instead. The arguments are quoted as for CreateProcessW.
  std::wstring parameters;
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += detail::quote_argument(widen(arg));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the start is complete when the call returns, on a thread without a message loop;
  // FLAG_NO_UI: a failure comes back as an error for the page, never as the shell's own box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = installer.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  // The shell may hand the start to its COM parts; a task thread has not set COM up.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool started = ShellExecuteExW(&info);
  const std::string reason = started ? std::string() : last_error_text();
  if (SUCCEEDED(com)) CoUninitialize();
  if (started) return true;
  if (error) *error = reason;
  return false;
}

}  // namespace tolvane::platform
