#include "platform/program_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/linux/owners.hpp"

namespace tolvane::platform {

bool make_player_folders(const fs::path& dir, std::error_code& ec) { return make_private_folders(dir, ec); }

std::optional<std::string> other_owner_of(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid() || st.st_uid == 0) return std::nullopt;
  return account_name(st.st_uid);
}

std::optional<std::vector<std::string>> folder_other_writers(const fs::path&) {
  return std::vector<std::string>{};
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::optional<JudgedEntry> judge_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  JudgedEntry out;
  FileStamp& stamp = out.stamp;
  stamp.kind = S_ISREG(st.st_mode)   ? EntryKind::regular
               : S_ISDIR(st.st_mode) ? EntryKind::folder
               : S_ISLNK(st.st_mode) ? EntryKind::link
                                     : EntryKind::other;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
  // A file another account hard-linked here while it could is still its own: the owner tells it,
  // whatever the folders around it allow now.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    out.hold = EntryHold::OtherOwner;
    out.who = account_name(st.st_uid);
    return out;
  }
  if (stamp.kind == EntryKind::link) {
    out.hold = EntryHold::Link;
    return out;
  }
  if (st.st_mode & S_IWOTH) {
    out.hold = EntryHold::OpenToOthers;
    return out;
  }
  // Without group write no named entry of an access ACL may write either: the mask is the group
  // bits. Most files stop here, with nothing read but the lstat.
  if (!(st.st_mode & S_IWGRP)) return out;
  std::string acl;
  std::optional<OtherWriter> writer;
  if (!read_access_acl(path, acl) || !other_writer(st, acl, writer)) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  if (writer) {
    out.hold = EntryHold::OpenToOthers;
    out.who = writer->who;
  }
  return out;
}

}  // namespace tolvane::platform
