#include "platform/temp_sweep.hpp"

#include <string>

#include "platform/files.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

void sweep_dead_temps(const fs::path& target) {
  const std::string prefix = utf8_of(target.filename()) + ".";
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    const std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);  // "<pid>-<n>"
    const auto dash = mid.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == mid.size() || dash > 9 ||
        mid.find_first_not_of("0123456789") != dash ||
        mid.find_first_not_of("0123456789", dash + 1) != std::string::npos)
      continue;
    const long pid = std::stol(mid.substr(0, dash));
    if (pid <= 0 || pid == process_id() || process_exists(static_cast<int>(pid))) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

}  // namespace tolvane::platform
