#include "shell/shell.hpp"

#include <system_error>
#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvane {

bool is_external_link_scheme(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:", "tel:"})
    if (url.rfind(scheme, 0) == 0) return true;
  return false;
}

std::optional<std::filesystem::path> program_dir() {
#ifdef _WIN32
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    if (n < exe.size()) return std::filesystem::path(exe.substr(0, n)).parent_path();
    exe.resize(exe.size() * 2);  // a long path was cut short
  }
#else
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
#endif
}

}  // namespace tolvane
