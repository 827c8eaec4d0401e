// Test support shared by every suite: temporary folders, environment overrides and a loopback
// HTTP server with scripted answers.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tolvane::test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes text to a file under the folder (parents created) and returns its path.
  fs::path write(const std::string& rel, const std::string& content) const;

 private:
  fs::path path_;
};

std::string read_text(const fs::path& p);
// As read_text, for a watcher that reads a file while another thread replaces it: nothing when
// the system refused the open only because the file is busy (Windows refuses while a replace is
// under way or another handle forbids sharing), so the caller tries again. A file that opened
// reads whole, and a missing one reads as "": both are what a reader would really get.
std::optional<std::string> read_text_unless_busy(const fs::path& p);

// Rewrites an existing file in place (same file, same size for same-size text) and sets its
// modification time back, as `touch -d` would. First waits until the system's clock for change
// times has moved past the file's own, so the edit is one the file system can tell apart.
void edit_keeping_size_and_time(const fs::path& p, const std::string& text);

// The Windows build, where a test of a POSIX-only mechanism (FIFOs, mode bits, /bin/sh scripts)
// skips with its reason; README.md lists them.
inline constexpr bool kOnWindows = fs::path::preferred_separator == '\\';
#define TOLVANE_SKIP_ON_WINDOWS(reason) \
  if (::tolvane::test::kOnWindows) GTEST_SKIP() << (reason)

// Puts the folders of the 7-Zip and xdelta3 shipped beside a Windows test program first on the
// PATH, where the product's lookup finds them; nothing to do on Linux. Runs before every test.
void put_shipped_tools_on_path();

// Whether the tests can make symbolic links to files here: always off Windows; on Windows when the
// account may (Wine can make none itself, and shows one made on the host as the file it names).
bool links_possible();
#define TOLVANE_SKIP_WITHOUT_LINKS() \
  if (!::tolvane::test::links_possible()) GTEST_SKIP() << "Wine shows no link to a file (under Wine only)"

// A link at link to the folder target, the kind players keep game files on other drives with: a
// symbolic link here; on Windows a symbolic link where the account may make one, else a junction;
// under Wine a Unix symbolic link made through the host, which Wine shows as a reparse point (and
// the C++ library as a plain folder, as it does a junction on Windows). False when none can be made.
bool make_folder_link(const fs::path& target, const fs::path& link);
bool folder_links_possible();
#define TOLVANE_SKIP_WITHOUT_FOLDER_LINKS() \
  if (!::tolvane::test::folder_links_possible()) GTEST_SKIP() << "no folder links can be made here"
// Wine, which acts on the folder a folder link names when asked to delete or rename the link: the
// launcher leaves such a link in place there rather than touch what it names.
bool under_wine();

// A file's modification time, read and set at the system's full precision: std::filesystem's own
// calls keep whole seconds only with mingw (its C runtime's stat and utime).
fs::file_time_type modified_time(const fs::path& p);
void set_modified_time(const fs::path& p, fs::file_time_type time);

// A new file at p holding content, read-only as game files often are: without write bits here, with
// the read-only mark (FILE_ATTRIBUTE_READONLY) on Windows, made through the platform's own file.
void put_read_only_file(const fs::path& p, std::string_view content);
// Permission bits as POSIX spells them (on Windows only read-only shows: 0444 or 0644).
unsigned mode_of(const fs::path& p);
// The file system's identity of a file (inode, file id); 0 when it cannot be looked at.
std::uint64_t file_id_of(const fs::path& p);
// A FIFO at p; false where the system has none.
bool make_fifo(const fs::path& p);
// Gives the file to another user, and back to this one; false where that cannot be done (it
// takes root, and Windows has no such thing here).
bool give_to_another_user(const fs::path& p);
// Whether give_to_another_user can work here (root on Linux; never on Windows).
bool can_give_to_another_user();
bool take_back(const fs::path& p);
// A folder at dir as make_private_temp_dir makes one: this user's and closed to everyone else
// (mode 0700; on Windows the user as owner and a protected DACL that lets the user alone in), or,
// with open_to_others, one anybody may write (mode 0777; on Windows what its folder passes on).
bool make_temp_folder(const fs::path& dir, bool open_to_others);
// A tmpfs of `bytes` over dir, a small disk for a test to fill; false with the reason where there
// is none (mounting takes root, and Windows has no such thing here). unmount_small_disk lets go of it.
bool mount_small_disk(const fs::path& dir, std::uint64_t bytes, std::string* why);
void unmount_small_disk(const fs::path& dir);
// A new file at p holding `bytes` of its disk's space (allocated, not a sparse hole).
bool take_disk_space(const fs::path& p, std::uint64_t bytes);
// "<size> <hash>" of a file's bytes (a 64-bit hash from the C++ library), nullopt when it cannot
// be read: a quick way to tell whether two files hold the same bytes. The file is mapped, not read
// into a buffer: under ThreadSanitizer each read marks its whole buffer, which costs five times
// the hash.
std::optional<std::string> file_fingerprint(const fs::path& p);
std::string fingerprint_of(std::string_view bytes);
// The id of a process that has ended.
int dead_process_id();
// The id of the process that started this one (ctest, for a test it runs).
int parent_process_id();
// Ends every process started from the program file at exe.
void end_processes_of(const fs::path& exe);
// Whether a tool outlives a launcher that is killed while it waits on the tool: `body` runs in a
// copy of this test process and starts a tool that writes its process id into `pid_file` (whole,
// by a rename); once the id is there, the copy is killed outright. True when the tool still runs
// a minute later. Windows cannot copy a process: nullopt, with the reason in *why.
std::optional<bool> tool_outlives_killed_caller(const std::function<void()>& body, const fs::path& pid_file,
                                                std::string* why);

// The system's program that waits, with the arguments that keep it waiting for a minute.
struct WaitingCommand {
  fs::path program;
  std::vector<std::string> args;
};
WaitingCommand waiting_command();

// A copy of the system's waiting program at exe (a name the test chooses) running for a minute;
// killed and waited for at destruction or stop().
class WaitingProcess {
 public:
  explicit WaitingProcess(const fs::path& exe);
  ~WaitingProcess() { stop(); }
  WaitingProcess(const WaitingProcess&) = delete;
  WaitingProcess& operator=(const WaitingProcess&) = delete;
  bool started() const { return handle_ != -1; }
  void stop();

 private:
  std::intptr_t handle_ = -1;
};

// Standard output redirected into a pipe for its lifetime; nobody reads it, and the reading end
// can be closed to make writes fail.
class StdoutPipe {
 public:
  StdoutPipe();
  ~StdoutPipe();
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  void close_reader();

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Polls cond until it holds or the deadline passes; true when it held. The deadline is generous
// on purpose: it only bounds a hang, the test goes on as soon as the condition is met.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Sets (or unsets, with nullopt) environment variables for its lifetime and restores them after.
// Holds a process-wide lock so tests that change the environment never interleave.
class EnvOverride {
 public:
  explicit EnvOverride(std::map<std::string, std::optional<std::string>> vars);
  ~EnvOverride();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process's working folder set to dir for its lifetime, and put back after: the launcher must
// never read a relative folder against it.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(before_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path before_;
};

// The whole process under the comma-decimal locale de_DE.UTF-8 for its lifetime, as the window
// adopts a player's locale from the environment; back to "C" after. available() is false when the
// system has no such locale (scripts/install-deps.sh generates it).
class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  bool available() const { return available_; }

 private:
  bool available_ = false;
};

// The launcher's process-wide state pointed at a temporary data folder: sets APPDATA, HOME,
// USERPROFILE, LOCALAPPDATA and TOLVANE_USER_FOLDERS under a TempDir, unsets API_URL unless given,
// and resets the settings store and the application handle before and after.
class Sandbox {
 public:
  explicit Sandbox(std::optional<std::string> api_url = std::nullopt);
  ~Sandbox();
  const fs::path& root() const { return dir_.path(); }
  fs::path data_dir() const;  // APPDATA/"Tolvane Launcher"

 private:
  TempDir dir_;
  std::unique_ptr<EnvOverride> env_;
};

// A real HTTP server on 127.0.0.1 with a free port, running on its own thread.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  httplib::Server& server();  // register handlers before start()
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // "http://127.0.0.1:<port>" + path
  // Requests seen so far: "METHOD path?query".
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread* thread_ = nullptr;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Answers with a chunked body of one byte every 100 ms for as long as the client reads it: a host
// that keeps the connection and never gets anywhere.
void trickle(httplib::Response& res);

}  // namespace tolvane::test
