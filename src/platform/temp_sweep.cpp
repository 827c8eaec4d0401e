#include "platform/temp_sweep.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".tolvane-";
constexpr std::string_view kEnd = ".tmp";

std::atomic<unsigned> temp_counter{0};

// Where the mark starts when name is "<target name>.tolvane-<pid>-<n>.tmp" and that writer is
// gone. The mark is the last one in the name: a download's temporary file sits beside a
// temporary name of its own.
std::optional<std::size_t> dead_writers_mark(const std::string& name) {
  if (name.size() < kMark.size() + kEnd.size() || !name.ends_with(kEnd)) return std::nullopt;
  const auto mark = name.rfind(kMark, name.size() - kEnd.size() - kMark.size());
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  const std::size_t from = mark + kMark.size();
  const std::string mid = name.substr(from, name.size() - kEnd.size() - from);  // "<pid>-<n>"
  const auto dash = mid.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == mid.size() || dash > 9 ||
      mid.find_first_not_of("0123456789") != dash ||
      mid.find_first_not_of("0123456789", dash + 1) != std::string::npos)
    return std::nullopt;
  const long pid = std::stol(mid.substr(0, dash));
  if (pid <= 0 || pid == process_id() || process_exists(static_cast<int>(pid))) return std::nullopt;
  return mark;
}

void remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string temp_name_for(std::string_view target_name) {
  std::string name(target_name);
  name += kMark;
  name += std::to_string(process_id()) + "-" + std::to_string(temp_counter.fetch_add(1));
  name += kEnd;
  return name;
}

void sweep_dead_temps(const fs::path& target) {
  const std::string prefix = utf8_of(target.filename()) + std::string(kMark);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (dead_writers_mark(name) == prefix.size() - kMark.size()) remove_entry(it->path());
  }
}

void sweep_dead_temps_in(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    if (dead_writers_mark(name)) remove_entry(it->path());
  }
}

}  // namespace tolvane::platform
