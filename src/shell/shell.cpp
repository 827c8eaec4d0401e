#include "shell/shell.hpp"

#include <system_error>

namespace tolvane {

bool is_external_link_scheme(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:", "tel:"})
    if (url.rfind(scheme, 0) == 0) return true;
  return false;
}

std::optional<std::filesystem::path> program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace tolvane
