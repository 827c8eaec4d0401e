// Streaming child processes: argv arrays, both pipes drained with poll so a child that
// writes much to either never blocks, a pidfd to notice its end, and a kill of its whole group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/spawn.hpp"
#include "platform/process_stream.hpp"

namespace tolvane::platform {

using namespace detail;

// Runs a tool and hands its standard output to on_out piece by piece as it arrives, while standard
// error is gathered or thrown away. One loop polls both pipes and the child, and asks keep_going
// between waits whether to go on; a refusal kills the group and ends the loop. Otherwise the loop
// lasts until standard output has ended and the child is reaped, and the rest of standard error is
// read afterwards. The callbacks run on the calling thread, so a slow one holds up the reading
// and, once a pipe is full, the child too.
std::optional<StreamResult> run_process_streaming(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const StreamOptions& options, std::string* error) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    close_fd(out_pipe[0]), close_fd(out_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
    return std::nullopt;
  }
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnPlan plan;
    plan.out_fd = out_pipe[1];
    plan.err_fd = err_pipe[1];
    plan.cwd = options.cwd;
    // Its own process group, so a kill reaches whatever the tool started.
    plan.lifetime = SpawnPlan::Lifetime::WaitedOn;
    rc = spawn(&pid, program, args, plan);
  }
  const std::string prog = program.string();
  // With these copies left open, neither pipe would ever reach end of file.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    if (error) *error = prog + ": " + std::strerror(rc);
    return std::nullopt;
  }

  StreamResult result;
  int pidfd = open_pidfd(pid);
  int status = 0;
  bool exited = false;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  // A chunk size of 0 would make each read return 0, which the loop takes for end of file, hence
  // the fallback.
  std::vector<char> buf(options.chunk_size > 0 ? options.chunk_size : 4096);
  char err_buf[65536];

  auto kill_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.killed = true;
  };

  // Standard error does not keep the loop going: a helper may hold it open long after the output
  // has ended.
  while (!result.killed && (fds[0] >= 0 || !exited)) {
    pollfd pfds[3];
    int slots[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        slots[n++] = i;
      }
    }
    int pid_slot = -1;
    // Also the longest pause between two questions to keep_going while nothing arrives.
    int wait_ms = static_cast<int>(options.read_wait.count());
    if (!exited && pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      pid_slot = n++;
    } else if (!exited) {
      wait_ms = std::min(wait_ms, 20);
    }
    const int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (k == pid_slot || pfds[k].revents == 0) continue;
      const int i = slots[k];
      const ssize_t got = i == 0 ? ::read(fds[i], buf.data(), buf.size()) : ::read(fds[i], err_buf, sizeof err_buf);
      if (got > 0) {
        if (i == 0) {
          // The bytes lie in a buffer that the next read overwrites, and a piece may end in the
          // middle of a line or character.
          if (options.on_out) options.on_out(buf.data(), static_cast<std::size_t>(got));
        } else if (options.capture_err) {
          // Standard error is read even when nobody wants it, since a full pipe would block the
          // child.
          result.err.append(err_buf, static_cast<std::size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
    if (!exited && (pid_slot < 0 || (pr > 0 && pfds[pid_slot].revents != 0) || fds[0] < 0)) {
      exited = try_reap(pid, &status);
      // A busy standard error can make poll return at once, so this pause keeps the repeated
      // reaping from spinning.
      if (!exited && fds[0] < 0 && pid_slot < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Once the output has ended, a child slow to finish is left alone unless deadline_after_output
    // asks for keep_going to be heard until it exits.
    const bool checking = fds[0] >= 0 || options.deadline_after_output;
    if (checking && !exited && options.keep_going && !options.keep_going()) kill_child();
  }
  if (result.killed) {
    // What is still in the pipes after a kill is dropped: a process outside the group could hold
    // them open, and draining would wait for it.
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (!exited) reap_blocking(pid, &status);
  } else {
    // Output ended: what is left of standard error is drained while the child finishes.
    while (fds[1] >= 0) {
      const ssize_t got = ::read(fds[1], err_buf, sizeof err_buf);
      if (got > 0 && options.capture_err) result.err.append(err_buf, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR)) close_fd(fds[1]);
    }
    close_fd(fds[0]);
    if (!exited) reap_blocking(pid, &status);
  }
  if (pidfd >= 0) ::close(pidfd);
  // With killed false, -1 means that the child did not exit by itself, as when a signal ended it.
  result.exit_code = !result.killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tolvane::platform
