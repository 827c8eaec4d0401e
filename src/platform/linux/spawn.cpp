#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

extern char** environ;

namespace tolvane::platform::detail {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

[[noreturn]] void report_and_exit(int report_fd) {
  const int code = errno;
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// Everything from here to the exec runs in the forked child of a process with other threads:
// system calls only, no allocation, no locks.
[[noreturn]] void start_child(const char* program, char* const argv[], const char* cwd, const SpawnPlan& plan,
                              pid_t parent, int report_fd) {
  const auto fail = [report_fd]() { report_and_exit(report_fd); };
  if (plan.lifetime == SpawnPlan::Lifetime::Detached) {
    if (::setsid() < 0) fail();
  } else {
    if (::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The starter may have died before the line above: then no signal would ever come.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail();
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0) fail();
    ::close(null_fd);
  }
  if (plan.out_fd >= 0 && ::dup2(plan.out_fd, 1) < 0) fail();
  if (plan.err_fd >= 0 && ::dup2(plan.err_fd, 2) < 0) fail();
  if (cwd && ::chdir(cwd) != 0) fail();
  ::execve(program, argv, environ);
  report_and_exit(report_fd);
}

}  // namespace

int spawn(pid_t* pid, const std::filesystem::path& program, const std::vector<std::string>& args,
          const SpawnPlan& plan) {
  // All the child needs is made here, before the fork. A bare name is looked up on PATH, as a
  // user typing it would expect; a path is used as given.
  std::string file = program.string();
  if (file.find('/') == std::string::npos) {
    const auto found = find_on_path(file);
    if (!found) return ENOENT;
    file = found->string();
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = plan.cwd ? plan.cwd->string() : std::string();

  // The child reports a failed start (its errno) through this pipe; a successful exec closes it.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int code = errno;
    close_fd(report[0]), close_fd(report[1]);
    return code;
  }
  if (child == 0) start_child(file.c_str(), argv.data(), plan.cwd ? cwd.c_str() : nullptr, plan, parent, report[1]);
  close_fd(report[1]);
  int code = 0;
  ssize_t got;
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    reap_blocking(child, &status);
    return code != 0 ? code : ECHILD;
  }
  *pid = child;
  return 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool try_reap(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: nothing left to wait for
  }
}

void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvane::platform::detail
