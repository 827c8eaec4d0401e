// Finding the external tools: the copies shipped in the resources folder first, then the system's.
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"

namespace tolvane::platform {

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    return is_executable_file(program) ? std::optional<fs::path>(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // An empty entry would mean the current folder; a tool is never taken from there.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_7zip(const fs::path& resources) {
  const fs::path shipped = resources / "7zip" / "7z.exe";
  if (is_file(shipped)) return shipped;
  if (auto p = find_on_path("7zz")) return p;
  return find_on_path("7z");
}

bool fits_as_working_folder(const fs::path&, std::size_t) { return true; }

std::optional<fs::path> find_xdelta3(const fs::path& resources) {
  const fs::path shipped = resources / "xdelta" / "xdelta3.exe";
  if (is_file(shipped)) return shipped;
  return find_on_path("xdelta3");
}

}  // namespace tolvane::platform
