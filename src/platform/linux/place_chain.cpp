#include "platform/place_chain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <vector>

#include "platform/linux/owners.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// As the kernel allows links on one path.
constexpr int kMaxLinks = 40;

bool owned_by_user_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

}  // namespace

PlaceChain judge_place_chain(const fs::path& place) {
  PlaceChain out;
  const auto failed = [&out](int err) {
    out.verdict = ChainVerdict::Failed;
    out.error = {err, std::generic_category()};
    return out;
  };
  const auto open_above = [&out](const fs::path& folder, OpenTo open_to, std::string who) {
    out.verdict = ChainVerdict::OpenAbove;
    out.blocking = folder;
    out.open_to = open_to;
    out.who = std::move(who);
    return out;
  };
  if (!place.is_absolute()) return failed(EINVAL);

  std::deque<fs::path> pending;
  for (const fs::path& part : place.relative_path())
    if (!part.empty()) pending.push_back(part);
  fs::path resolved = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return failed(errno);
  // Whether the folder reached so far lets others make entries in it, as the sticky bit allows:
  // then what stands below it must be the user's or root's.
  bool sticky_open = false;
  const auto judge_folder = [&](const fs::path& folder) -> bool {
    if (!owned_by_user_or_root(st)) {
      open_above(folder, OpenTo::Account, account_name(st.st_uid));
      return false;
    }
    sticky_open = false;
    // The folders above this one are closed to others: what the path names is what was looked at.
    std::string acl;
    std::optional<OtherWriter> writer;
    if (!read_access_acl(folder, acl) || !other_writer(st, acl, writer)) {
      failed(errno);
      return false;
    }
    if (writer) {
      if (!(st.st_mode & S_ISVTX)) {
        open_above(folder, writer->open_to, writer->who);
        return false;
      }
      sticky_open = true;
    }
    return true;
  };
  if (!pending.empty() && !judge_folder(resolved)) return out;

  int links = 0;
  while (!pending.empty()) {
    const fs::path name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Every folder reached so far is one itself, no link: its parent is the one above it,
      // judged already, looked at again for what it lets others make below it.
      resolved = resolved.parent_path();
      if (::lstat(resolved.c_str(), &st) != 0) return failed(errno);
      if (!judge_folder(resolved)) return out;
      continue;
    }
    const fs::path next = resolved / name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed(errno);
      // The rest is not there yet: whoever makes it looks at each part it makes.
      out.resolved = next;
      for (const fs::path& rest : pending) out.resolved /= rest;
      out.verdict = ChainVerdict::Safe;
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link in a folder others may make entries in is another account's to change when it is
      // theirs; in any other folder it is as safe as that folder.
      if (sticky_open && !owned_by_user_or_root(st)) return open_above(next, OpenTo::Account, account_name(st.st_uid));
      if (++links > kMaxLinks) return failed(ELOOP);
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n < 0) return failed(errno);
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      if (to.is_absolute()) {
        resolved = "/";
        if (::lstat("/", &st) != 0) return failed(errno);
        if (!judge_folder(resolved)) return out;
      }
      const fs::path rest = to.relative_path();
      std::vector<fs::path> parts;
      for (const fs::path& part : rest)
        if (!part.empty()) parts.push_back(part);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (pending.empty()) {
      resolved = next;  // the place itself: its caller's own check
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.verdict = ChainVerdict::ThroughFile;
      out.blocking = next;
      return out;
    }
    if (!judge_folder(next)) return out;
    resolved = next;
  }
  out.resolved = resolved;
  out.verdict = ChainVerdict::Safe;
  return out;
}

}  // namespace tolvane::platform
