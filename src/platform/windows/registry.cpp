// The registry through the Reg* functions. Paths are read as written ("HKLM\SOFTWARE\Wow6432Node\…"
// names the 32-bit view itself), so every key is opened in the 64-bit view.
#include <windows.h>

#include <cstring>

#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// A key path taken apart: the predefined root key and the path below it, empty for the root
// itself.
struct Split {
  HKEY hive = nullptr;
  std::wstring sub;
};

// "hklm\Software\" gives HKEY_LOCAL_MACHINE and "Software": the hive is matched without regard to
// case and closing backslashes are dropped. nullopt for an unknown hive.
std::optional<Split> split_key(const std::string& key_path) {
  const auto cut = key_path.find('\\');
  std::string hive = key_path.substr(0, cut);
  for (char& c : hive) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  Split out;
  if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE") out.hive = HKEY_LOCAL_MACHINE;
  else if (hive == "HKCU" || hive == "HKEY_CURRENT_USER") out.hive = HKEY_CURRENT_USER;
  else if (hive == "HKCR" || hive == "HKEY_CLASSES_ROOT") out.hive = HKEY_CLASSES_ROOT;
  else if (hive == "HKU" || hive == "HKEY_USERS") out.hive = HKEY_USERS;
  else return std::nullopt;
  // Without a backslash the whole text was the hive, and sub stays empty.
  if (cut != std::string::npos) out.sub = widen(key_path.substr(cut + 1));
  while (!out.sub.empty() && out.sub.back() == L'\\') out.sub.pop_back();
  return out;
}

const char* type_name(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    // Also the answer for the types not listed above, not only for a real REG_NONE.
    default: return "REG_NONE";
  }
}

}  // namespace

// Reads a value in two calls, the first for its size and the second for its data. strings is
// filled for text and REG_DWORD values; the others, such as REG_BINARY and REG_QWORD, come back
// with their type alone. An empty value_name reads the key's default value.
std::optional<RegValue> registry_read(const std::string& key_path, const std::string& value_name) {
  const auto key = split_key(key_path);
  if (!key) return std::nullopt;
  const std::wstring name = widen(value_name);
  // RRF_NOEXPAND: expandable strings come back as stored.
  const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
  DWORD type = 0, size = 0;
  if (RegGetValueW(key->hive, key->sub.c_str(), name.c_str(), flags, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The spare zeroed characters keep the buffer from being empty when the value has no data.
  std::vector<unsigned char> data(size + sizeof(wchar_t) * 2, 0);
  // size still holds the first answer, so a value that has outgrown it since then fails here and
  // is not cut short.
  if (RegGetValueW(key->hive, key->sub.c_str(), name.c_str(), flags, &type, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  RegValue out;
  out.type = type_name(type);
  const auto* text = reinterpret_cast<const wchar_t*>(data.data());
  const std::size_t chars = size / sizeof(wchar_t);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    out.strings.push_back(narrow(std::wstring_view(text, chars)));
  } else if (type == REG_MULTI_SZ) {
    std::size_t start = 0;
    // Each string ends with a null and an empty one ends the list. For "a", "b" the characters are
    // a 0 b 0 0: the nulls at 1 and 3 close the two strings, and the one at 4 equals start and
    // stops the loop.
    for (std::size_t i = 0; i < chars; ++i) {
      if (text[i] != L'\0') continue;
      if (i == start) break;
      out.strings.push_back(narrow(std::wstring_view(text + start, i - start)));
      start = i + 1;
    }
  } else if (type == REG_DWORD && size >= 4) {
    DWORD v = 0;
    // Copied out, since the buffer is made of bytes; the number is given in decimal, so 0x10
    // becomes "16".
    std::memcpy(&v, data.data(), 4);
    out.strings.push_back(std::to_string(v));
  }
  return out;
}

// Stores data as REG_SZ and creates the key and its missing parents first. A key created here
// remains even if setting the value then fails.
bool registry_write_string(const std::string& key_path, const std::string& value_name, const std::string& data,
                           std::string* error) {
  auto failed = [error](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  const auto key = split_key(key_path);
  if (!key) return failed("not a registry key: " + key_path);
  HKEY opened = nullptr;
  LSTATUS rc = RegCreateKeyExW(key->hive, key->sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
  // The registry functions return their error code and do not set the last error, so the message
  // is made from rc.
  if (rc != ERROR_SUCCESS) return failed(std::system_category().message(static_cast<int>(rc)));
  const std::wstring name = widen(value_name);
  const std::wstring value = widen(data);
  // A null name stands for the key's default value. The size is in bytes and must count the
  // closing null: "ab" takes (2 + 1) * 2 = 6.
  rc = RegSetValueExW(opened, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return failed(std::system_category().message(static_cast<int>(rc)));
  return true;
}

// The names of the direct subkeys, not their full paths. nullopt means the key could not be
// opened, an empty list that it has none.
std::optional<std::vector<std::string>> registry_subkeys(const std::string& key_path) {
  const auto key = split_key(key_path);
  if (!key) return std::nullopt;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(key->hive, key->sub.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &opened) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<std::string> out;
  // A key name has at most 255 characters, so 256 leaves room for the null.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Set anew for each call: it goes in as the buffer's size and comes back as the name's length
    // without the null.
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(opened, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    out.push_back(narrow(std::wstring_view(name, len)));
  }
  RegCloseKey(opened);
  return out;
}

// 'c' and 'C' both give C:\; nullopt for anything but a letter or when no such drive exists.
std::optional<fs::path> drive_root(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  const std::wstring root = std::wstring(1, static_cast<wchar_t>(letter)) + L":\\";
  // Only the drive's existence is asked for: a card reader or disc drive with nothing in it still
  // counts.
  if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) return std::nullopt;
  return fs::path(root);
}

}  // namespace tolvane::platform
