// Finding the external tools: the copies shipped in the resources folder first, then the PATH.
#include <windows.h>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  fs::path name = path_from_utf8(program);
  if (program.find_first_of("/\\") != std::string::npos) return is_file(name) ? std::optional<fs::path>(name) : std::nullopt;
  if (!name.has_extension()) name += L".exe";
  const auto path = env_path(L"PATH");
  if (!path) return std::nullopt;
  const std::wstring& dirs = path->native();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(L';', start);
    if (end == std::wstring::npos) end = dirs.size();
    const fs::path dir(dirs.substr(start, end - start));
    // A relative entry would mean the current folder; a tool is never taken from there.
    if (is_absolute_path(dir) && is_file(dir / name)) return dir / name;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_7zip(const fs::path& resources) {
  const fs::path shipped = resources / "7zip" / "7z.exe";
  if (is_file(shipped)) return shipped;
  return find_on_path("7z");
}

std::optional<fs::path> find_xdelta3(const fs::path& resources) {
  const fs::path shipped = resources / "xdelta" / "xdelta3.exe";
  if (is_file(shipped)) return shipped;
  return find_on_path("xdelta3");
}

bool fits_as_working_folder(const fs::path& dir, std::size_t name_length) {
  // The device forms (\\?\, \\.\) are none the system takes as a working folder.
  if (!is_absolute_path(dir)) return false;
  const fs::path normal = normal_absolute(dir);
  for (const auto& part : normal) {
    if (is_name_the_system_alters(narrow(part.native()))) return false;
  }
  // The folder, a separator and the name, with the terminating null, within MAX_PATH.
  std::size_t length = normal.native().size();
  if (length > 0 && normal.native().back() != L'\\') ++length;
  return length + name_length < MAX_PATH;
}

}  // namespace tolvane::platform
