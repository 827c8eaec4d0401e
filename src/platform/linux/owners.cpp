#include "platform/linux/owners.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvane::platform {

namespace {

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::to_string(gid);
  return found->gr_name;
}

// One walk through every entry of the system's account or group database at a time: the walk's
// place is the process's own.
std::mutex& database_walk() {
  static std::mutex mu;
  return mu;
}

constexpr std::size_t kMostEntryBytes = std::size_t{1} << 24;

// Calls seen(entry) for every entry of one of the system's databases (groups or accounts) until it
// answers true; false when the walk could not be finished.
template <typename Entry, typename Seen>
bool each_entry(void (*open)(), int (*next)(Entry*, char*, std::size_t, Entry**), void (*close)(), Seen seen) {
  std::lock_guard lock(database_walk());
  open();
  std::vector<char> buf(65536);
  bool whole = true;
  for (;;) {
    Entry storage{};
    Entry* entry = nullptr;
    const int err = next(&storage, buf.data(), buf.size(), &entry);
    if (err == ERANGE && buf.size() < kMostEntryBytes) {
      buf.resize(buf.size() * 2);  // the entry is read again
      continue;
    }
    if (err == ENOENT) break;
    if (err != 0 || !entry) {
      whole = false;
      break;
    }
    if (seen(*entry)) break;
  }
  close();
  return whole;
}

template <typename Seen>
bool each_group(Seen seen) {
  return each_entry<group>(::setgrent, ::getgrent_r, ::endgrent, seen);
}

template <typename Seen>
bool each_account(Seen seen) {
  return each_entry<passwd>(::setpwent, ::getpwent_r, ::endpwent, seen);
}

// The access ACL's stored form: a version, then entries of a tag, permissions and an id, all
// little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::uint16_t kWrite = 0x02;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

std::optional<std::vector<AclEntry>> parse_acl(const std::string& acl) {
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl, 0, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> out;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const AclEntry e{static_cast<std::uint16_t>(little_endian(acl, at, 2)),
                     static_cast<std::uint16_t>(little_endian(acl, at + 2, 2)), little_endian(acl, at + 4, 4)};
    if (e.tag != kUserObj && e.tag != kUser && e.tag != kGroupObj && e.tag != kGroup && e.tag != kMask &&
        e.tag != kOther)
      return std::nullopt;
    out.push_back(e);
  }
  return out;
}

// After a failed read: true (with no ACL) when the entry has none beyond its mode or its file
// system keeps none; false for any other failure.
bool no_acl_there(std::string& acl) {
  acl.clear();
  return errno == ENODATA || errno == ENOTSUP;
}

template <typename Get>
bool read_acl_with(Get get, std::string& acl) {
  // The ACL may grow between the look at its size and the read: looked at again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return no_acl_there(acl);
    acl.assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return true;
    const ssize_t n = get(acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return no_acl_there(acl);
  }
  errno = ERANGE;
  return false;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// A removal that found nothing to remove, or a file system that keeps no ACLs, leaves none.
bool removed_or_none(int result) { return result == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP; }

}  // namespace

bool close_made_folder(int fd) {
  return removed_or_none(::fremovexattr(fd, kDefaultAcl)) && removed_or_none(::fremovexattr(fd, kAccessAcl)) &&
         ::fchmod(fd, 0700) == 0;
}

std::string account_name(uid_t uid) { return user_name(uid).value_or(std::to_string(uid)); }

std::optional<OtherWriter> others_in_group(gid_t gid) {
  const uid_t user = ::geteuid();
  const std::optional<std::string> name = user_name(user);
  const OtherWriter whole_group{OpenTo::Group, group_name(gid)};
  if (!name || whole_group.who != *name) return whole_group;
  // Every entry with the group's id: a second line with the same id (groupadd -o) gives its
  // members the group as surely as the first line's.
  std::optional<OtherWriter> other;
  const bool groups_read = each_group([&](const group& entry) {
    if (entry.gr_gid != gid) return false;
    if (*name != entry.gr_name) other = OtherWriter{OpenTo::Group, entry.gr_name};
    for (char** member = entry.gr_mem; !other && member && *member; ++member)
      if (*name != *member) other = OtherWriter{OpenTo::Account, *member};
    return other.has_value();
  });
  if (other) return other;
  if (!groups_read) return whole_group;
  const bool accounts_read = each_account([&](const passwd& entry) {
    if (entry.pw_gid == gid && entry.pw_uid != user && *name != entry.pw_name)
      other = OtherWriter{OpenTo::Account, entry.pw_name};
    return other.has_value();
  });
  if (other) return other;
  if (!accounts_read) return whole_group;
  return std::nullopt;
}

bool read_access_acl(int fd, std::string& acl) {
  return read_acl_with([fd](char* to, std::size_t size) { return ::fgetxattr(fd, kAccessAcl, to, size); }, acl);
}

bool read_access_acl(const std::filesystem::path& path, std::string& acl) {
  return read_acl_with(
      [&path](char* to, std::size_t size) { return ::lgetxattr(path.c_str(), kAccessAcl, to, size); }, acl);
}

bool other_writer(const struct stat& st, const std::string& acl, std::optional<OtherWriter>& writer) {
  writer.reset();
  if (st.st_mode & S_IWOTH) {
    writer = OtherWriter{OpenTo::Everyone, {}};
    return true;
  }
  if (acl.empty()) {
    if (st.st_mode & S_IWGRP) writer = others_in_group(st.st_gid);
    return true;
  }
  const std::optional<std::vector<AclEntry>> entries = parse_acl(acl);
  if (!entries) {
    errno = EINVAL;
    return false;
  }
  // With an ACL the group bits of the mode are its mask: what named entries and the owning group
  // may do at most.
  std::uint16_t mask = 07;
  for (const AclEntry& e : *entries)
    if (e.tag == kMask) mask = e.perm;
  const auto writes = [mask](const AclEntry& e) { return (e.perm & mask & kWrite) != 0; };
  // Root may write anywhere already: an entry for it opens nothing.
  for (const AclEntry& e : *entries) {
    if (e.tag == kUser && writes(e) && e.id != ::geteuid() && e.id != 0) {
      writer = OtherWriter{OpenTo::Account, account_name(e.id)};
      return true;
    }
  }
  for (const AclEntry& e : *entries) {
    if (e.tag == kGroup && writes(e)) {
      writer = others_in_group(e.id);
      if (writer) return true;
    }
  }
  for (const AclEntry& e : *entries) {
    if (e.tag == kGroupObj && writes(e)) {
      writer = others_in_group(st.st_gid);
      return true;
    }
  }
  return true;
}

}  // namespace tolvane::platform
