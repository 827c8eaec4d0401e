// Child processes started with argv arrays (no shell ever parses a command line), and
// the process-list check over /proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/spawn.hpp"
#include "platform/platform.hpp"

// Runs a program to its end or lets it go, and tells whether one of this user's processes has a
// given name. run_process and start_detached both fill a SpawnPlan and hand it to spawn; the first
// then polls the output pipes and the child together until all have ended, while the second leaves
// the reaping to a background thread. The name check walks /proc and compares the last part of
// each argv[0], unless a test has set a probe, which then answers instead. The probe is the one
// piece of state shared between calls, and probe_mutex guards it.
extern char** environ;

namespace tolvane::platform {

using namespace detail;

namespace {

// Backslashes count too, since a Windows program run through Wine can carry a Windows path as
// argv[0]: "Z:\Games\Foo.exe" gives "Foo.exe". A path that ends in a separator gives an empty
// name.
std::string base_name_any_separator(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns nullopt only when the pipes or the child could not be made. A child that ran and failed,
// died of a signal or timed out still gives a RunResult, so callers must look at exit_code and
// timed_out.
std::optional<RunResult> run_process(const fs::path& program, const std::vector<std::string>& args,
                                     const RunOptions& options, std::string* error) {
  auto set_error = [&](const std::string& text) {
    if (error) *error = text;
  };
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // The text is taken before the closes, which could change errno. Ends that were never opened
      // are still -1 here.
      set_error(std::strerror(errno));
      close_fd(out_pipe[0]), close_fd(out_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
      return std::nullopt;
    }
  }
  SpawnPlan plan;
  if (options.capture_output) {
    plan.out_fd = out_pipe[1];
    plan.err_fd = err_pipe[1];
  }
  plan.cwd = options.cwd;
  // Its own process group, so a timeout also ends the helpers it started.
  plan.lifetime = SpawnPlan::Lifetime::WaitedOn;

  pid_t pid = -1;
  const int rc = spawn(&pid, program, args, plan);
  // The parent's copies of the write ends must go before reading starts: while one stays open, the
  // pipes never report end of file and the loop below would not finish.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    // spawn hands back the error number itself, so rc is used here and not errno.
    set_error(program.string() + ": " + std::strerror(rc));
    return std::nullopt;
  }

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  int pidfd = open_pidfd(pid);
  int status = 0;
  bool exited = false;
  bool killed = false;
  // Without capture both entries are -1 from the start, and the loop waits for the child alone.
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];

  // The child's exit is not enough to stop: output may still sit in the pipes, and a helper that
  // inherited them may still be writing.
  while (!exited || fds[0] >= 0 || fds[1] >= 0) {
    int wait_ms = -1;
    if (options.timeout && !killed) {
      // The elapsed time is rounded down, so what is left is rounded up: with a timeout of 5000 ms
      // and 4999.6 ms gone, left is 1 and poll sleeps once more instead of spinning on a wait of
      // 0.
      const auto left = *options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        // A child that had already ended when the time ran out, with only its pipes still held
        // open, does not count as timed out and keeps its exit code.
        result.timed_out = !exited;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    // After a kill, helpers outside the group could still hold the pipes: stop reading.
    if (killed && exited) break;
    // The deadline has passed and sets no wait any more, so short waits keep the loop coming back
    // to reap the killed child.
    if (killed) wait_ms = 50;

    pollfd pfds[3];
    int n = 0;
    // Closed pipes are left out of pfds, so idx maps a poll slot back to its stream: with standard
    // output closed, slot 0 is standard error and idx[0] is 1.
    int idx[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    int pid_slot = -1;
    if (!exited && pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      pid_slot = n++;
    } else if (!exited) {
      // No pidfd: look again at the child every little while.
      wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    }
    const int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (k == pid_slot || pfds[k].revents == 0) continue;
      const int i = idx[k];
      // One read for each ready pipe and pass: poll has reported it, so the read returns what is
      // there, or 0 at end of file, without blocking.
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
    if (!exited && (pid_slot < 0 || (pr > 0 && pfds[pid_slot].revents != 0) || killed)) {
      exited = try_reap(pid, &status);
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (pidfd >= 0) ::close(pidfd);
  // Reached with the child unreaped only when poll itself failed; waiting here still collects its
  // status and leaves no zombie.
  if (!exited) reap_blocking(pid, &status);

  if (!result.timed_out && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
  }
  return result;
}

// True means that the program was started, not that it went on to succeed; its exit status is
// collected and dropped.
bool start_detached(const fs::path& program, const std::vector<std::string>& args,
                    const std::optional<fs::path>& cwd, std::string* error) {
  SpawnPlan plan;
  plan.cwd = cwd;
  // A session of its own: the program outlives the launcher and its terminal.
  plan.lifetime = SpawnPlan::Lifetime::Detached;
  pid_t pid = -1;
  const int rc = spawn(&pid, program, args, plan);
  if (rc != 0) {
    if (error) *error = program.string() + ": " + std::strerror(rc);
    return false;
  }
  // Somebody has to wait for the child or it stays a zombie while the launcher runs. The pid is
  // captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    reap_blocking(pid, &status);
  }).detach();
  return true;
}

namespace {
std::mutex probe_mutex;
std::function<bool(const std::string&)> process_probe;
}  // namespace

// An empty function brings the /proc scan back.
void set_process_probe_for_tests(std::function<bool(const std::string&)> probe) {
  std::lock_guard lock(probe_mutex);
  process_probe = std::move(probe);
}

bool is_process_running(const std::string& image_name) {
  {
    std::lock_guard lock(probe_mutex);
    // The probe runs with the mutex held, so it must not call is_process_running or set the probe
    // itself.
    if (process_probe) return process_probe(image_name);
  }
  if (image_name.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    const char* name = entry->d_name;
    // Process folders are named by their number, which never starts with 0; everything else in
    // /proc is passed over.
    if (*name < '1' || *name > '9') continue;
    // The process's folder is owned by the account it runs as; its cmdline is read through the
    // same folder, so a pid reused meanwhile cannot mix two processes.
    const int dir = ::openat(::dirfd(proc), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat st {};
    const bool own = ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid();
    const int cmdline = own ? ::openat(dir, "cmdline", O_RDONLY | O_CLOEXEC) : -1;
    ::close(dir);
    if (cmdline < 0) continue;
    // argv[0], not comm: comm is cut at 15 characters and names the interpreter for scripts.
    std::string argv0;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(cmdline, buf, sizeof buf);
      if (n <= 0) break;
      const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
      argv0.append(buf, end ? static_cast<std::size_t>(end - buf) : static_cast<std::size_t>(n));
      // Only the bytes up to the first NUL are argv[0]. The cap bounds an endless one: with full
      // reads of 4096 bytes, 16 reach 65536 and the 17th stops the loop.
      if (end || argv0.size() > 65536) break;
    }
    ::close(cmdline);
    if (argv0.empty()) continue;
    found = iequals(base_name_any_separator(argv0), image_name);
  }
  ::closedir(proc);
  return found;
}

}  // namespace tolvane::platform
