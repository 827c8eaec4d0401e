// The game's own readers, as Windows (and Wine) gives them: the profile functions it reads its INI
// files with, and the ANSI code page it reads its plugin list in. A file the launcher writes for
// the game is judged by these, never only by the launcher's own reading.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace tolvane::test {

// What GetPrivateProfileStringW answers for the key; nothing when the file has no such key.
inline std::optional<std::string> profile_reader_value(const std::filesystem::path& file, std::string_view section,
                                                       std::string_view key) {
  wchar_t buffer[1024] = {};
  const wchar_t* absent = L"\x01absent";
  GetPrivateProfileStringW(platform::path_from_utf8(section).c_str(), platform::path_from_utf8(key).c_str(), absent,
                           buffer, 1024, file.c_str());
  if (std::wstring_view(buffer) == absent) return std::nullopt;
  return platform::utf8_of(std::filesystem::path(std::wstring(buffer)));
}

// How many sections of this name (without regard to case) GetPrivateProfileSectionNamesW lists.
inline int profile_reader_sections(const std::filesystem::path& file, std::string_view section) {
  wchar_t buffer[8192] = {};
  const DWORD length = GetPrivateProfileSectionNamesW(buffer, 8192, file.c_str());
  const std::wstring wanted = platform::path_from_utf8(section).wstring();
  int count = 0;
  for (const wchar_t* name = buffer; name < buffer + length && *name; name += wcslen(name) + 1)
    count += lstrcmpiW(name, wanted.c_str()) == 0;
  return count;
}

// Bytes as the system's ANSI code page reads them (MultiByteToWideChar(CP_ACP)), as UTF-8.
inline std::string ansi_reader_text(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return platform::utf8_of(std::filesystem::path(wide));
}

}  // namespace tolvane::test
#endif
