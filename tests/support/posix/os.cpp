// The POSIX side of the test helpers that reach below the platform layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"

// Handed to posix_spawn so that a WaitingProcess gets the test's environment.
extern char** environ;

namespace tolvane::test {

bool make_fifo(const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

bool make_folder_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

bool under_wine() { return false; }

bool make_temp_folder(const fs::path& dir, bool open_to_others) {
  const mode_t mode = open_to_others ? 0777 : 0700;
  // mkdir fails on an existing path, so the mode of a folder that was already there is never
  // changed.
  return ::mkdir(dir.c_str(), mode) == 0 && ::chmod(dir.c_str(), mode) == 0;  // past the umask
}

// Replacing a file does not make opening it fail as busy here, so this never gives nullopt; a
// missing file reads as "".
std::optional<std::string> read_text_unless_busy(const fs::path& p) { return read_text(p); }

fs::file_time_type modified_time(const fs::path& p) { return fs::last_write_time(p); }

void set_modified_time(const fs::path& p, fs::file_time_type time) { fs::last_write_time(p, time); }

bool can_give_to_another_user() { return ::geteuid() == 0; }
bool give_to_another_user(const fs::path& p) { return ::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) == 0; }

bool take_back(const fs::path& p) { return ::chown(p.c_str(), ::geteuid(), ::getegid()) == 0; }

bool mount_small_disk(const fs::path& dir, std::uint64_t bytes, std::string* why) {
  // The size is a tmpfs mount option in bytes: 1048576 becomes "size=1048576". The reason is
  // written only on failure, and why must not be null.
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) return true;
  *why = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
  return false;
}

// MNT_DETACH takes the mount out of the tree at once, even with files still open on it; the rest
// is freed when the last of them closes.
void unmount_small_disk(const fs::path& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

bool take_disk_space(const fs::path& p, std::uint64_t bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // posix_fallocate returns the error number itself and does not set errno. When the disk has too
  // little room the answer is false, and the file at p stays for the caller to remove.
  const bool taken = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return taken;
}

std::optional<std::string> file_fingerprint(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file gets the fingerprint of an empty view
    // without being mapped.
    if (size == 0) {
      out = fingerprint_of({});
    } else if (void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); bytes != MAP_FAILED) {
      out = fingerprint_of(std::string_view(static_cast<const char*>(bytes), size));
      ::munmap(bytes, size);
    }
  }
  ::close(fd);
  return out;
}

int dead_process_id() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers that the copy shares with the test, which
  // would otherwise run or be written twice.
  if (child == 0) ::_exit(0);
  // Waiting removes the zombie, so the id no longer names a process unless the system gives it out
  // again.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

int parent_process_id() { return ::getppid(); }

void end_processes_of(const fs::path& exe) {
  // A started program's argv[0] is the path it was started by.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // The arguments in cmdline are separated by null bytes, so reading up to the first one gives
    // argv[0]. It must equal exe as text: a program started by a relative path or through a link
    // is not matched.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    if (in && std::getline(in, argv0, '\0') && argv0 == exe.string()) {
      ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
}

namespace {
bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // An ended process whose new parent has not reaped it yet still answers kill.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter stands two places after the last ')': in "123 (sleep) Z 1" that is index 10,
  // and index 12 holds 'Z', a zombie, which counts as ended.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}
}  // namespace

std::optional<bool> tool_outlives_killed_caller(const std::function<void()>& body, const fs::path& pid_file,
                                                std::string*) {
  // The copy runs body and is killed while body still waits on the tool; the tool's id comes back
  // through pid_file, since the two processes share no memory after the fork.
  const pid_t caller = ::fork();
  if (caller < 0) throw std::runtime_error("fork failed");
  if (caller == 0) {
    body();
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Waits up to a minute for the id. The file must appear complete, because it is read as soon as
  // it exists.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  if (!fs::exists(pid_file)) throw std::runtime_error("the tool never wrote its process id");
  const pid_t tool = static_cast<pid_t>(std::stol(read_text(pid_file)));
  deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // A tool that ends with its caller stops this loop early; only one that lives on uses up the
  // whole minute.
  while (process_runs(tool) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A tool that is still there is killed after the answer is taken, so it does not outlast the
  // test.
  const bool outlived = process_runs(tool);
  if (outlived) ::kill(tool, SIGKILL);
  return outlived;
}

WaitingCommand waiting_command() { return {"/bin/sleep", {"60"}}; }

WaitingProcess::WaitingProcess(const fs::path& exe) {
  fs::copy_file(waiting_command().program, exe, fs::copy_options::overwrite_existing);
  // The owner needs the execute bit for the spawn and the write bit for a later copy over the same
  // file.
  fs::permissions(exe, fs::perms::owner_all);
  std::string path = exe.string();
  std::string seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  // A failed spawn leaves handle_ at -1, so started() is false and stop() does nothing.
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) handle_ = pid;
}

void WaitingProcess::stop() {
  if (handle_ == -1) return;
  const auto pid = static_cast<pid_t>(handle_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Resetting the handle lets stop() be called again, as the destructor does, without signalling a
  // pid that may by then belong to another process.
  handle_ = -1;
}

StdoutPipe::StdoutPipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error("no pipe");
  saved_ = ::dup(STDOUT_FILENO);
  // Text buffered so far belongs to the real output, so it is flushed before descriptor 1 is
  // switched to the pipe.
  std::fflush(stdout);
  ::dup2(fds_[1], STDOUT_FILENO);
}

StdoutPipe::~StdoutPipe() {
  // The reverse of the constructor: what was printed during the redirection goes to the pipe
  // before the saved output is put back.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  close_reader();
  ::close(fds_[1]);
}

void StdoutPipe::close_reader() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  // Marked closed so that the destructor does not close a descriptor number that may have been
  // reused.
  fds_[0] = -1;
}

}  // namespace tolvane::test
