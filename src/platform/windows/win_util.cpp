#include "platform/windows/win_util.hpp"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace tolvane::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

std::string last_error_text() {
  const DWORD err = GetLastError();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? narrow(std::wstring_view(text, n)) : "system error " + std::to_string(err);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  // The C++ library does not take \\server\share for an absolute path, nor keep its two
  // separators when it normalises one: a share is told apart by hand.
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool share = p.size() > 2 && separator(p[0]) && separator(p[1]) && p[2] != L'?' && p[2] != L'.';
  if (p.size() < MAX_PATH - 12 || p.rfind(L"\\\\?\\", 0) == 0 || !(share || path.is_absolute())) return p;
  if (share) return L"\\\\?\\UNC\\" + std::filesystem::path(p.substr(2)).lexically_normal().make_preferred().native();
  return L"\\\\?\\" + path.lexically_normal().make_preferred().native();
}

DWORD restrict_to_owner(HANDLE object, SE_OBJECT_TYPE type) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return GetLastError();
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
  PACL acl = nullptr;
  if (const DWORD err = SetEntriesInAclW(1, &access, nullptr, &acl); err != ERROR_SUCCESS) return err;
  // PROTECTED: nothing inherited from the parent folder widens it again.
  const DWORD err = SetSecurityInfo(object, type, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return err;
}

DWORD inherit_from_folder(HANDLE file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return err;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool is_protected = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  LocalFree(sd);
  if (!is_protected) return ERROR_SUCCESS;
  // Only the call by name looks up the parent folder's inheritable entries; the handle gives the
  // name the file has now.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return GetLastError();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  // No entries of its own, and the parent's let in: what any new file in that folder gets.
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return GetLastError();
  return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &empty, nullptr);
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw))) {
    if (raw) CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path out(raw);
  CoTaskMemFree(raw);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> env_path(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  return std::filesystem::path(value);
}

bool is_link_tag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

DWORD reparse_tag_of(const std::wstring& path) {
  // The find data is the one answer that carries the tag without opening the entry.
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

}  // namespace tolvane::platform
