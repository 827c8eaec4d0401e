#include "platform/temp_sweep.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/private_temp.hpp"
#include "platform/tree_removal.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".tolvane-";
constexpr std::string_view kEnd = ".tmp";
// Linux allows 255 bytes in a name and Windows 255 UTF-16 units. UTF-8 never takes fewer bytes
// than UTF-16 takes units, so a name of at most 255 bytes fits both (a Windows name kept on a
// Linux disk, as under Wine, too).
constexpr std::size_t kNameLimit = 255;

std::atomic<unsigned> temp_counter{0};

// What of target_name stands before a temporary name's suffix: all of it when the whole fits,
// else as much as fits, cut between two characters. A name's own length is the system's
// business, so its temporary names cannot fail where it does not.
std::string_view kept_stem(std::string_view target_name, std::size_t suffix_size) {
  if (target_name.size() + suffix_size <= kNameLimit) return target_name;
  const std::size_t cut = kNameLimit - suffix_size;
  std::size_t keep = cut;
  while (keep > 0 && (static_cast<unsigned char>(target_name[keep]) & 0xC0) == 0x80) --keep;
  return target_name.substr(0, keep == 0 ? cut : keep);
}

struct Marked {
  std::size_t mark;  // where the mark starts
  long pid;
};

// The mark and writer of a name "<stem>.tolvane-<pid>-<n>.tmp". The mark is the last one in the
// name: an older run put a download's temporary file beside a temporary name of its own.
std::optional<Marked> launcher_temp(std::string_view name) {
  if (name.size() < kMark.size() + kEnd.size() || !name.ends_with(kEnd)) return std::nullopt;
  const auto mark = name.rfind(kMark, name.size() - kEnd.size() - kMark.size());
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::size_t from = mark + kMark.size();
  const std::string_view mid = name.substr(from, name.size() - kEnd.size() - from);  // "<pid>-<n>"
  const auto dash = mid.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == mid.size() || dash > 9 ||
      mid.find_first_not_of("0123456789") != dash ||
      mid.find_first_not_of("0123456789", dash + 1) != std::string_view::npos)
    return std::nullopt;
  return Marked{mark, std::stol(std::string(mid.substr(0, dash)))};
}

bool writer_gone(long pid) {
  return pid > 0 && pid != process_id() && !process_exists(static_cast<int>(pid));
}

// Through the platform's own delete: a leftover past 260 characters, or one a dead writer left
// read-only, goes as any other.
void remove_leftover(const fs::path& path) {
  std::error_code ec;
  remove_entry(path, ec);
}

// The writer of a private folder's name "<prefix><pid>-<unique>".
std::optional<long> private_dir_owner(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || !name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size() ||
      rest.find_first_not_of("0123456789") != dash)
    return std::nullopt;
  return std::stol(std::string(rest.substr(0, dash)));
}

}  // namespace

std::string temp_name_for(std::string_view target_name) {
  std::string suffix(kMark);
  suffix += std::to_string(process_id()) + "-" + std::to_string(temp_counter.fetch_add(1));
  suffix += kEnd;
  std::string name(kept_stem(target_name, suffix.size()));
  name += suffix;
  return name;
}

void sweep_dead_temps(const fs::path& target) {
  const std::string target_name = utf8_of(target.filename());
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (const auto& entry : list_folder(dir, ec)) {
    const std::string name = utf8_of(entry.path.filename());
    const auto marked = launcher_temp(name);
    // The stem a temporary name of target would have with this very suffix.
    if (!marked ||
        std::string_view(name).substr(0, marked->mark) != kept_stem(target_name, name.size() - marked->mark))
      continue;
    if (writer_gone(marked->pid)) remove_leftover(entry.path);
  }
}

void sweep_dead_temps_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : list_folder(dir, ec)) {
    const std::string name = utf8_of(entry.path.filename());
    if (const auto marked = launcher_temp(name); marked && writer_gone(marked->pid))
      remove_leftover(entry.path);
  }
}

fs::path private_folder_place(const fs::path& data_folder) {
  return temp_folder_keeps_names() ? temp_folder() : data_folder;
}

std::vector<fs::path> sweep_dead_private_temp_dirs(const fs::path& data_folder) {
  std::vector<fs::path> left;
  // Where the folders are made now, and the data folder, where an earlier run made them while the
  // temporary folder could not be trusted. A temporary folder others can rename in is not looked
  // at: a name there says nothing of who made the folder.
  std::vector<fs::path> places{data_folder};
  if (temp_folder_keeps_names() && temp_folder() != data_folder) places.insert(places.begin(), temp_folder());
  for (const fs::path& place : places) {
    std::error_code ec;
    for (const auto& entry : list_folder(place, ec)) {
      const std::string name = utf8_of(entry.path.filename());
      std::optional<long> owner;
      for (const std::string_view prefix : PRIVATE_FOLDER_PREFIXES) {
        if ((owner = private_dir_owner(name, prefix))) break;
      }
      if (!owner || !writer_gone(*owner)) continue;
      // Whatever stays is told: an entry that is no such folder, and one the user could not open
      // or empty (another account's that Windows keeps closed, a file held open).
      std::error_code removed;
      if (entry.type != EntryType::Folder ||
          remove_tree_checked(entry.path, is_private_temp_folder, removed) != TreeRemoval::Removed)
        left.push_back(entry.path);
    }
  }
  return left;
}

}  // namespace tolvane::platform
