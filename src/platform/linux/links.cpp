#include "platform/links.hpp"

#include <mutex>
#include <set>
#include <vector>

namespace tolvane::platform {

namespace {

std::mutex held_mutex;
std::set<fs::path> held_entries;

bool is_held(const fs::path& path) {
  std::lock_guard lock(held_mutex);
  return held_entries.count(path.lexically_normal()) > 0;
}

bool any_held() {
  std::lock_guard lock(held_mutex);
  return !held_entries.empty();
}

// As Windows deletes a tree: each entry it can, past one it cannot, the first refusal reported.
void remove_below(const fs::path& path, std::error_code& first) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  if (is_held(path)) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
  } else if (st.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      children.push_back(it->path());
    for (const auto& child : children) remove_below(child, first);
    if (!ec) fs::remove(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec && !first) first = ec;
}

}  // namespace

void hold_for_tests(const fs::path& path, bool held) {
  std::lock_guard lock(held_mutex);
  if (held)
    held_entries.insert(path.lexically_normal());
  else
    held_entries.erase(path.lexically_normal());
}

std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The longest part that exists is resolved by the system; what is missing is appended.
  fs::path existing = whole;
  fs::path rest;
  while (!fs::exists(fs::status(existing, ec))) {
    // A link that leads nowhere (or round in a loop): where it would lead cannot be told, and a
    // path through it must not pass for the link's own place.
    if (fs::is_symlink(fs::symlink_status(existing, ec))) return std::nullopt;
    if (!existing.has_relative_path()) return whole.lexically_normal();
    // Appending an empty path would leave a separator after the name.
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  const fs::path real = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  return rest.empty() ? real : (real / rest).lexically_normal();
}

// libstdc++ on Linux looks at links with lstat: remove_all removes a link as itself.
bool remove_tree(const fs::path& path, std::error_code& ec) {
  if (any_held()) {
    ec.clear();
    remove_below(path, ec);
    return !ec;
  }
  fs::remove_all(path, ec);
  return !ec;
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace tolvane::platform
