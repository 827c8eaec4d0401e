// The disk calls the rest of the program makes besides opening files (files.hpp) and links, tree
// deletes and renames (links.hpp): listing a folder, what a path leads to, sizes and times,
// making folders, removing one entry. On Windows every one takes the \\?\ form past the old
// 260-character limit, which std::filesystem does not, and tells a link by its reparse tag.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/links.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

struct FolderEntry {
  fs::path path;   // the listed folder's path joined with the entry's name
  EntryType type;  // the entry itself: a link is Link, never what it leads to
};
// The entries of dir, without "." and "..", in the system's order. The type comes from the
// folder read itself (a walk costs no look per entry); only where the system does not say is the
// entry looked at. Empty, with ec set, when dir cannot be read; a link at dir itself is followed.
std::vector<FolderEntry> list_folder(const fs::path& dir, std::error_code& ec);

// One look at a path has three answers: an entry of some type, no entry, or a look that failed.
// Only "not found", and "not a folder" on the way there, mean no entry; any other failure (an I/O
// error, denied access, a network folder that dropped out, a sharing violation) leaves error set
// and says nothing about what is there. On Windows the system call's own error decides, and the
// system ignores case in every name.
struct Look {
  EntryType type = EntryType::None;  // None unless the look succeeded and found an entry
  std::error_code error;             // set only when the look itself failed
  bool failed() const { return static_cast<bool>(error); }
  bool nothing() const { return !error && type == EntryType::None; }
  bool found() const { return !error && type != EntryType::None; }
};
// What path leads to, links followed: a link that leads nowhere is no entry.
Look look_at_path(const fs::path& path);
// The entry at path itself, a link never followed (dangling too, where the system shows one).
Look look_at_entry(const fs::path& path);

// The same looks with two answers, for code that only reads: a failed look answers false (None),
// as if nothing were there. Anything that creates, seeds, copies over or replaces a file "when
// nothing is there" asks look_at_path or look_at_entry instead.
inline EntryType seen_target_type(const fs::path& path) { return look_at_path(path).type; }
inline bool seen_path(const fs::path& path) { return seen_target_type(path) != EntryType::None; }
inline bool seen_file(const fs::path& path) { return seen_target_type(path) == EntryType::File; }
inline bool seen_folder(const fs::path& path) { return seen_target_type(path) == EntryType::Folder; }
inline bool seen_entry(const fs::path& path) { return look_at_entry(path).type != EntryType::None; }
// What a listed entry leads to: its own type from the listing, looked at again only for a link.
inline EntryType seen_target_type(const FolderEntry& entry) {
  return entry.type == EntryType::Link ? seen_target_type(entry.path) : entry.type;
}
// The size and last write time of what path leads to; nothing when there is nothing.
std::optional<std::uint64_t> file_size(const fs::path& path);
std::optional<fs::file_time_type> modified_time(const fs::path& path);

// Makes dir and its missing parents. True when dir is a folder (or leads to one) afterwards.
bool make_folders(const fs::path& dir, std::error_code& ec);
// Makes one folder whose parent exists. True when it was made; false with ec clear when a
// folder (or a link to one) already stands there.
bool make_folder(const fs::path& dir, std::error_code& ec);
// Removes one entry: a file, a link as itself (never what it leads to), or an empty folder. True
// when something was removed; false with ec clear when nothing was there.
bool remove_entry(const fs::path& path, std::error_code& ec);
#ifndef _WIN32
// Tests only: a stand-in for a file another program holds open, which Windows will not delete.
// While an entry is held, remove_entry refuses it and remove_tree goes on with the rest.
void hold_for_tests(const fs::path& path, bool held);
// Whether path, or an entry below it, is held so: Windows renames no folder that holds a file
// another program holds open, and the stand-in's rename_path refuses such a folder too.
bool held_within_for_tests(const fs::path& path);
// Tests only: a stand-in for an entry the system cannot look at (an I/O error, a stale network
// handle, denied access): while set, every look at path and every open of it fails with EIO.
void fail_looks_for_tests(const fs::path& path, bool failing);
#endif
// Tests only: remove_tree calls hook with each folder it is about to enter, after its listing said
// folder and before the folder is opened, where a test swaps it for a link; an empty hook ends it.
void before_entering_for_tests(std::function<void(const fs::path&)> hook);
// Adds permission bits as POSIX spells them. On Windows a write bit clears the read-only mark and
// the other bits mean nothing.
bool add_permissions(const fs::path& path, unsigned bits, std::error_code& ec);
// A second name for an existing file.
bool make_hard_link(const fs::path& existing, const fs::path& link, std::error_code& ec);

}  // namespace tolvane::platform
