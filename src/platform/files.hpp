// Files and paths the same way on every system: paths made from UTF-8 text and back, an open
// file that owns its handle, exclusive creation that never follows a link, durable writes and a
// replace that takes an existing target's place in one step.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/place_chain.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

// Outside text (JSON, INI, the page) is UTF-8; on Windows a path from std::string would read it
// in the ANSI code page. Every boundary between text and path goes through this pair.
fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);
// As utf8_of with `/` between components, for names compared or shown the same on every system.
std::string generic_utf8_of(const fs::path& path);

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ != kClosed; }
  // Up to size bytes from the current position; 0 at the end, -1 on failure (see error()).
  std::int64_t read(void* data, std::size_t size);
  // Up to size bytes from offset, leaving the position alone; 0 past the end, -1 on failure.
  std::int64_t read_at(std::uint64_t offset, void* data, std::size_t size);
  bool write_all(const void* data, std::size_t size);
  bool sync();  // the content on the disk
  std::optional<std::uint64_t> size();
  // Permission bits as POSIX spells them, less group and other write: a file the launcher writes
  // is changed by the player alone (on Linux its ACL mask then grants no named entry write either).
  // On Windows only "owner only" (no group or other bits) means something: the file's DACL then
  // lets its owner alone in.
  bool set_mode(unsigned mode);
  std::optional<unsigned> mode();
  // False when the data could not be stored; the handle is gone either way.
  bool close();
  std::error_code error() const { return error_; }
  // The system's handle, given up to the caller (a stream that takes ownership).
  std::intptr_t release();

  static File adopt(std::intptr_t handle) {
    File f;
    f.handle_ = handle;
    return f;
  }

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  std::error_code error_;
};

// A new file at path for writing, created exclusively: an existing entry or link there fails
// (std::errc::file_exists). mode as for File::set_mode.
File create_exclusive(const fs::path& path, unsigned mode, std::error_code& ec);
// The file at path for appending, created when missing.
File open_for_append(const fs::path& path, std::error_code& ec);

// Puts from in to's place in one step, replacing a file that is there. Windows refuses while
// another process holds to open: the replace is retried for a moment, then reported.
bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec);
// Makes a rename in dir durable (a no-op where the system has no such thing).
void sync_folder(const fs::path& dir);

// True when this system would not keep name as one plain file of that name: on Windows a device
// name (CON, NUL, COM1…, with any extension) opens the device, and a trailing dot or space is
// dropped, so that ".. " walks up a folder. Every name is plain on Linux.
bool is_name_the_system_alters(std::string_view name);

struct FileStat {
  enum class Kind { Regular, Directory, Link, Other };
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
  fs::file_time_type mtime{};
  unsigned mode = 0;
};
// One look at path: links followed with follow_link, else a link is reported as Link. Nothing,
// with the system's error in ec, when the look failed or found nothing (is_no_entry tells which).
std::optional<FileStat> stat_file(const fs::path& path, bool follow_link, std::error_code& ec);
inline std::optional<FileStat> stat_file(const fs::path& path, bool follow_link) {
  std::error_code ec;
  return stat_file(path, follow_link, ec);
}
// True for the errors that mean no entry is there: "not found", or a part of the path on the way
// that is missing or no folder. Every other error of a look means the look failed.
bool is_no_entry(const std::error_code& ec);
// True when a failed look may succeed if asked again: a drive or a network that does not answer,
// a file another program holds (a sharing violation), an I/O error. False for what the path as
// written brings on itself every time: a loop of links, a name too long or one the system does
// not take, denied access.
bool look_error_may_pass(const std::error_code& ec);

// ---- the launcher's own data folder ----

// Makes dir and its missing parents closed to other accounts: 0700 here whatever the umask (a
// folder already there is left as it is); on Windows as make_folders, each new folder taking the
// protection of the user's profile folder it lies in. True when dir is a folder afterwards. Here
// it never goes through a folder another account may change or owns: the folders above dir must
// pass judge_place_chain, and each folder on the way, made or found, must be the user's or root's
// (ec: permission_denied), or no link (ec: too_many_symbolic_link_levels).
bool make_private_folders(const fs::path& dir, std::error_code& ec);

// What a look at the launcher's own folder found. Only Usable lets anything be read or written in
// it: every folder above it passes judge_place_chain (OpenAbove and ThroughFile else), and it is a
// folder itself (no link), the user's own (on Windows: its owner SID, where the system reports
// one, is the user's, the Administrators' or the system's), that no other account may write in
// (here: others have no write permission, nor has its group unless that is the user's own private
// group; on Windows its access list grants no other account a changing right: other_writers).
enum class OwnFolderLook { Usable, Missing, Link, NotAFolder, OtherOwner, OpenToOthers, OpenAbove, ThroughFile, Failed };
// The look at the opened folder, not at a path looked up again; ec holds the system's error for
// Failed. With chain, the verdict on the folders above is kept there (what OpenAbove and
// ThroughFile name).
OwnFolderLook look_at_own_folder(const fs::path& dir, std::error_code& ec, PlaceChain* chain = nullptr);

// This process's id, and whether a process of some id may still run (true when unsure).
int process_id();
bool process_exists(int pid);
// The home folder from the system's account data, for when the environment names none.
std::optional<fs::path> account_home_dir();

// The folder holding the running program; nothing when the system cannot say.
std::optional<fs::path> program_dir();
// The lowercase of one code point by the system's Unicode tables (unchanged when it has none).
char32_t to_lower_code_point(char32_t cp);
// A stop request from the console (Ctrl+C, a closed console, a termination request) calls
// on_stop once on a thread of its own. prepare_console_stop runs first, before any other thread
// starts, so that no other thread takes the request.
void prepare_console_stop();
void on_console_stop(std::function<void()> on_stop);
// A line to standard output that never blocks and never ends the process: a reader that stopped
// reading or went away costs the line.
void write_stdout_nonblocking(std::string_view line);
// A peer gone from a pipe or socket never ends the process.
void ignore_broken_pipes();
// What this process and the programs it starts make is never open to other accounts' writes,
// whatever umask it was started with (002 or 000 leaves the group's or everyone's write on what
// 7-Zip extracts and Mod Organizer 2 writes, and the launcher's own judgement would then refuse
// its own install). Linux: group and other write join the umask; Windows: nothing (what is made
// takes the list of the folder the launcher made for it). Called once, before any thread.
void close_what_is_made();
// Ends the process at once with a failure: nothing unwinds, no exit handler runs, no pending
// write is finished and nothing waits for the user.
[[noreturn]] void end_process_now();
// The exit code end_process_now leaves on Windows: the one a fast fail reports.
inline constexpr unsigned long FAIL_FAST_EXIT_CODE = 0xC0000409;

// ---- copies of many files, made durable together ----

enum class SystemCopy {
  Copied,      // the rest of in, from its position on, is in out
  NotOffered,  // no such copy for these two files: what was copied stays and both positions stand
               // after it, so reading and writing go on from there
  Failed,      // ec says why
};
// Copies the rest of in to out inside the kernel where the system offers that for open files
// (Linux: copy_file_range, which some file systems answer by sharing the blocks). Windows'
// CopyFileExW works on names, not on the exclusively created handle: NotOffered there.
SystemCopy copy_by_system(File& in, File& out, std::error_code& ec);

// Puts on the disk what was written without a flush into files, and the entries of folders: on
// Linux one syncfs for each file system the folders lie on (a file renamed into a folder lies on
// that folder's), then a wait on each file's own writes, which alone is sure to report a write
// error of that file; on Windows each file's own flush (a rename there was written through).
// False at the first failure, with its path in failed_at.
bool flush_written(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                   std::error_code& ec, fs::path& failed_at);

}  // namespace tolvane::platform
