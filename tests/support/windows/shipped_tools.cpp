// The Windows test programs find 7-Zip and xdelta3 through the product's own lookup, as the Linux
// ones find the system's copies on the PATH: scripts/build-windows.sh puts the cross-built
// 7z.exe and xdelta3.exe in resources/ beside the test programs, and their folders go first on
// this process's PATH.
#include <windows.h>

#include <string>

#include "platform/files.hpp"
#include "support/support.hpp"

namespace tolvane::test {

void put_shipped_tools_on_path() {
  const auto dir = platform::program_dir();
  if (!dir) return;
  std::wstring path;
  for (const char* tool : {"7zip", "xdelta"}) {
    std::error_code ec;
    const fs::path folder = *dir / "resources" / tool;
    if (fs::is_directory(folder, ec)) path += folder.native() + L";";
  }
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring old(n, L'\0');
  old.resize(GetEnvironmentVariableW(L"PATH", old.data(), n));
  path += old;
  // Through the C runtime, so its copy of the environment and the system's agree.
  _wputenv_s(L"PATH", path.c_str());
}

}  // namespace tolvane::test
