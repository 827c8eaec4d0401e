#include "platform/temp_sweep.hpp"

#include <string>

#include "platform/files.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// True when name is "<prefix><pid>-<n>.tmp" and that writer is gone.
bool left_by_dead_writer(const std::string& name, std::size_t prefix_size) {
  if (name.size() <= prefix_size + 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  const std::string mid = name.substr(prefix_size, name.size() - prefix_size - 4);  // "<pid>-<n>"
  const auto dash = mid.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == mid.size() || dash > 9 ||
      mid.find_first_not_of("0123456789") != dash ||
      mid.find_first_not_of("0123456789", dash + 1) != std::string::npos)
    return false;
  const long pid = std::stol(mid.substr(0, dash));
  return pid > 0 && pid != process_id() && !process_exists(static_cast<int>(pid));
}

}  // namespace

void sweep_dead_temps(const fs::path& target) {
  const std::string prefix = utf8_of(target.filename()) + ".";
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    if (name.compare(0, prefix.size(), prefix) != 0 || !left_by_dead_writer(name, prefix.size())) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

void sweep_dead_temps_in(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    // "<target name>.<pid>-<n>.tmp": the writer's part starts after the last dot before ".tmp".
    if (name.size() <= 4) continue;
    const auto dot = name.rfind('.', name.size() - 5);
    if (dot == std::string::npos || dot == 0 || !left_by_dead_writer(name, dot + 1)) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

}  // namespace tolvane::platform
