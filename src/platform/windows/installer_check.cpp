// An update installer runs only with a valid Authenticode signature (WinVerifyTrust, the whole
// chain, no prompt) by one of the launcher's own publishers and a version resource naming the
// release the launcher expects and the launcher's installer, and starts through the shell, which
// shows the elevation prompt it may need. It is held open from the check to the start, others
// allowed to read it only.
#include "platform/windows/installer_check.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#include <cctype>

#include "platform/files.hpp"
#include "platform/installer_check.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

OpenInstaller open_installer(const std::filesystem::path& installer, std::string* error) {
  OpenInstaller out;
  auto refuse = [&](const std::string& reason) {
    if (error) *error = reason;
    return OpenInstaller{};
  };
  // Others may read it (the signature check and the start open it again by name) but neither
  // write to it nor rename, replace or delete it while this handle is open.
  HANDLE h = CreateFileW(long_path(installer).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return refuse(last_error_text());
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return refuse("is not a regular file");
  out.path_ = installer;
  out.file_ = std::move(file);
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  return out;
}

InstallerSignature installer_signature(HANDLE handle, const std::filesystem::path& installer) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = installer.c_str();
  // The verification reads the file through this handle: the bytes judged are the held file's.
  file.hFile = handle;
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

std::optional<InstallerRelease> installer_release(const std::filesystem::path& installer, std::string* why) {
  const std::string name = utf8_of(installer.filename());
  auto refuse = [&](const std::string& reason) -> std::optional<InstallerRelease> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The neutral resource only: the one inside the signed file, never a language file beside it.
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeExW(FILE_VER_GET_NEUTRAL, installer.c_str(), &ignored);
  if (size == 0) return refuse(name + " carries no version resource");
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoExW(FILE_VER_GET_NEUTRAL, installer.c_str(), 0, size, block.data()))
    return refuse(name + " carries no readable version resource: " + last_error_text());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) || !fixed ||
      fixed_size < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
    return refuse(name + " carries no version number");
  InstallerRelease release;
  release.product_version = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                            std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                            std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
                            std::to_string(LOWORD(fixed->dwProductVersionLS));
  struct Translation {
    WORD language, code_page;
  };
  Translation* translations = nullptr;
  UINT translations_size = 0;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                     &translations_size) &&
      translations) {
    for (UINT i = 0; i < translations_size / sizeof(Translation); ++i) {
      static constexpr wchar_t hex[] = L"0123456789abcdef";
      std::wstring table = L"\\StringFileInfo\\";
      for (const WORD part : {translations[i].language, translations[i].code_page})
        for (int shift = 12; shift >= 0; shift -= 4) table += hex[(part >> shift) & 15];
      // A translation without the value counts as one naming another product or file.
      auto value_of = [&](const wchar_t* field) {
        const std::wstring key = table + L"\\" + field;
        void* value = nullptr;
        UINT length = 0;
        std::wstring text;
        if (VerQueryValueW(block.data(), key.c_str(), &value, &length) && value && length > 0)
          text.assign(static_cast<const wchar_t*>(value),
                      wcsnlen(static_cast<const wchar_t*>(value), length));
        return narrow(text);
      };
      release.product_names.push_back(value_of(L"ProductName"));
      release.file_descriptions.push_back(value_of(L"FileDescription"));
    }
  }
  return release;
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

bool signature_trusted(const std::function<InstallerSignature()>& read_signature,
                       const std::vector<std::string>& publishers, const std::string& file_name,
                       std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  std::vector<std::string> trusted;
  for (const std::string& publisher : publishers)
    if (is_publisher_thumbprint(publisher)) trusted.push_back(lower(publisher));
  if (trusted.empty()) return refuse("this build of the launcher names no publisher to trust");
  const InstallerSignature signature = read_signature();
  if (signature.status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(signature.status));
    return refuse("the signature of " + file_name + " is not valid: " + last_error_text());
  }
  const std::string thumbprint = certificate_thumbprint(signature.signer_certificate);
  if (thumbprint.empty()) return refuse("the signature of " + file_name + " names no signer");
  for (const std::string& publisher : trusted)
    if (thumbprint == publisher) return true;
  return refuse(file_name + " is signed by another publisher than the launcher's (certificate " + thumbprint +
                ")");
}

bool installer_trusted_with(OpenInstaller& installer, const std::vector<std::string>& publishers,
                            const ReleaseCheck& release_ok, const InstallerCalls& calls, std::string* why) {
  const std::string name = utf8_of(installer.path().filename());
  if (!installer.is_open()) {
    if (why) *why = name + " is not open";
    return false;
  }
  const HANDLE handle = reinterpret_cast<HANDLE>(installer.native_handle());
  if (!signature_trusted([&] { return calls.signature(handle, installer.path()); }, publishers, name, why))
    return false;
  // A program without a version resource names no release: release_ok judges that too.
  std::string unread;
  const std::optional<InstallerRelease> release = calls.release(installer.path(), &unread);
  return release_ok(release.value_or(InstallerRelease{}), why);
}

bool installer_trusted(OpenInstaller& installer, const ReleaseCheck& release_ok, std::string* why) {
  return installer_trusted_with(installer, launcher_publishers(), release_ok, InstallerCalls{}, why);
}

bool shell_start(const std::filesystem::path& installer, const std::vector<std::string>& args,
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

bool start_installer_with(OpenInstaller& installer, const std::vector<std::string>& args,
                          const InstallerCalls& calls, std::string* error) {
  if (!installer.is_open()) {
    if (error) *error = utf8_of(installer.path().filename()) + " is not open";
    return false;
  }
  return calls.start(installer.path(), args, error);
}

bool start_installer(OpenInstaller& installer, const std::vector<std::string>& args, std::string* error) {
  InstallerCalls calls;
  calls.start = shell_start;
  return start_installer_with(installer, args, calls, error);
}

}  // namespace tolvane::platform
