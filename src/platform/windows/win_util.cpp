#include "platform/windows/win_util.hpp"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/path_grammar.hpp"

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

std::error_code error_of(DWORD err) { return {static_cast<int>(err), std::system_category()}; }

std::error_code last_error() { return error_of(GetLastError()); }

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

namespace {

// True when the system's clean-up, which every path without the \\?\ prefix goes through, would
// name another entry: it drops the dots and spaces at the end of a name, and takes a device name
// (NUL, CON, COM1; before Windows 11 also "aux.esp") for the device.
bool has_name_the_cleanup_alters(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (is_name_the_system_alters(narrow(part.native()))) return true;
  }
  return false;
}

}  // namespace

std::size_t share_root_length(const std::wstring& p) {
  const PathRoot root = windows_path_root(p);
  return root.form == PathForm::Share ? root.name_length : 0;
}

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  const PathRoot form = windows_path_root(p);
  if (form.form == PathForm::Drive) return path.lexically_normal().make_preferred();
  if (form.form != PathForm::Share) return path;
  // \\server\share is the root, which the system's ".." never leaves. The C++ library neither
  // takes a share for a root nor keeps its two separators when it normalises one.
  const std::size_t root = form.name_length;
  std::wstring out = L"\\\\" + p.substr(2, root - 2);
  out[out.find_first_of(L"\\/", 2)] = L'\\';
  if (root < p.size())
    out += std::filesystem::path(L"\\" + p.substr(root + 1)).lexically_normal().make_preferred().native();
  return std::filesystem::path(out);
}

std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  const PathRoot root = windows_path_root(p);
  if (!root.absolute()) return p;
  const bool share = root.form == PathForm::Share;
  const std::wstring normal = normal_absolute(path).native();
  // A name means one entry at every length: "Skyrim.esm." that another tool made beside
  // "Skyrim.esm" is looked at, replaced and deleted as itself, never as its neighbour.
  if (p.size() < MAX_PATH - 12 && !has_name_the_cleanup_alters(normal)) return p;
  return share ? L"\\\\?\\UNC\\" + normal.substr(2) : L"\\\\?\\" + normal;
}

bool names_a_device(const std::filesystem::path& path) {
  const std::string name = narrow(path.filename().native());
  return !name.empty() && name.back() != '.' && name.back() != ' ' && is_name_the_system_alters(name);
}

DWORD current_user_sid(std::vector<unsigned char>& sid) {
  sid.clear();
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD token_error = GetLastError();
  CloseHandle(token);
  if (!ok) return token_error;
  const PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD length = GetLengthSid(user);
  sid.resize(length);
  if (!CopySid(length, sid.data(), user)) return GetLastError();
  return ERROR_SUCCESS;
}

bool owner_is_trusted(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return true;
  struct SdFree {
    PSECURITY_DESCRIPTOR sd;
    ~SdFree() { LocalFree(sd); }
  } sd_free{sd};
  if (!owner) return true;
  std::vector<unsigned char> user;
  if (current_user_sid(user) == ERROR_SUCCESS && EqualSid(owner, user.data())) return true;
  return IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
}

DWORD owner_only_acl(PACL* acl) {
  *acl = nullptr;
  std::vector<unsigned char> sid;
  if (const DWORD err = current_user_sid(sid); err != ERROR_SUCCESS) return err;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // The ACL holds a copy of the SID.
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  return SetEntriesInAclW(1, &access, nullptr, acl);
}

DWORD restrict_to_owner(HANDLE object, SE_OBJECT_TYPE type) {
  PACL acl = nullptr;
  if (const DWORD err = owner_only_acl(&acl); err != ERROR_SUCCESS) return err;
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
  const auto path = name_of_open_file(name_answers_of(file));
  if (!path) return ERROR_PATH_NOT_FOUND;
  // No entries of its own, and the parent's let in: what any new file in that folder gets.
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return GetLastError();
  std::wstring name = long_path(*path);
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, &empty, nullptr);
}

namespace {

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view start) {
  return text.size() >= start.size() &&
         CompareStringOrdinal(text.data(), static_cast<int>(start.size()), start.data(),
                              static_cast<int>(start.size()), TRUE) == CSTR_EQUAL;
}

// "X:\rest" or "C:\mnt\disk\rest" from a root and the rest below it, with no separator at the end
// but a drive's own.
std::filesystem::path below_root(std::wstring root, std::wstring_view rest) {
  if (root.empty() || root.back() != L'\\') root += L'\\';
  root += rest;
  while (root.size() > 3 && root.back() == L'\\') root.pop_back();
  return std::filesystem::path(root);
}

}  // namespace

NameAnswers name_answers_of(HANDLE file) {
  NameAnswers answers;
  answers.final_name = [file](DWORD volume_form) -> std::optional<std::wstring> {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | volume_form);
      if (n == 0) return std::nullopt;
      if (n < out.size()) {
        out.resize(n);
        return out;
      }
      out.resize(n + 1);
    }
  };
  answers.letter_device = [](wchar_t letter) -> std::optional<std::wstring> {
    if (!(GetLogicalDrives() & (1u << (letter - L'A')))) return std::nullopt;
    const wchar_t drive[] = {letter, L':', L'\0'};
    std::wstring out(MAX_PATH, L'\0');
    const DWORD n = QueryDosDeviceW(drive, out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return std::nullopt;
    out.resize(wcsnlen(out.c_str(), n));  // the first of its targets: the one in use
    return out;
  };
  answers.mount_points = [](const std::wstring& volume) {
    std::vector<std::wstring> out;
    std::wstring names(MAX_PATH, L'\0');
    DWORD needed = 0;
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), static_cast<DWORD>(names.size()),
                                          &needed)) {
      if (GetLastError() != ERROR_MORE_DATA) return out;
      names.assign(needed, L'\0');
      if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), needed, &needed)) return out;
    }
    for (const wchar_t* name = names.c_str(); *name; name += wcslen(name) + 1) out.emplace_back(name);
    return out;
  };
  return answers;
}

std::optional<std::filesystem::path> name_of_open_file(const NameAnswers& answers) {
  if (auto dos = answers.final_name(VOLUME_NAME_DOS)) {
    if (dos->rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + dos->substr(8));
    if (dos->rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(dos->substr(4));
    return std::filesystem::path(*dos);
  }
  if (answers.plain_path) {
    if (auto plain = answers.plain_path()) return plain;
  }
  // A device given a letter by hand (DefineDosDevice, as RAM disks and user-mode file systems do)
  // is no letter the mount manager knows: its name leads back to the letter.
  if (auto nt = answers.final_name(VOLUME_NAME_NT)) {
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
      const auto device = answers.letter_device(letter);
      if (!device || device->empty() || !starts_with_ignoring_case(*nt, *device)) continue;
      const std::wstring_view rest = std::wstring_view(*nt).substr(device->size());
      if (!rest.empty() && rest.front() != L'\\') continue;  // \Device\Disk1 is no part of \Device\Disk10
      return below_root({letter, L':'}, rest.empty() ? rest : rest.substr(1));
    }
  }
  // A volume without a letter: where it is mounted, else its own name, which Windows opens too.
  if (auto guid = answers.final_name(VOLUME_NAME_GUID); guid && guid->rfind(L"\\\\?\\Volume{", 0) == 0) {
    const auto end = guid->find(L'\\', 4);
    if (end != std::wstring::npos) {
      const std::wstring volume = guid->substr(0, end + 1);
      const std::wstring_view rest = std::wstring_view(*guid).substr(end + 1);
      for (const std::wstring& mount : answers.mount_points(volume)) {
        if (!mount.empty()) return below_root(mount, rest);
      }
      return std::filesystem::path(*guid);
    }
  }
  return std::nullopt;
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

bool is_not_offered(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

bool EntryLook::is_link() const { return is_reparse_point() && is_link_tag(tag); }

std::optional<EntryLook> look_at(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  EntryLook out{attributes, 0};
  if (out.is_reparse_point()) out.tag = reparse_tag_of(path);
  return out;
}

std::optional<EntryLook> look_at_open(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) return std::nullopt;
  return EntryLook{info.FileAttributes, info.ReparseTag};
}

}  // namespace tolvane::platform
