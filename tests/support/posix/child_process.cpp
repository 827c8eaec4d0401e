// The test's child processes through posix_spawn, each the leader of a process group of its own.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// No header is sure to declare this, so POSIX has the program do it; child_environment and
// only_environment both walk its null-terminated list.
extern char** environ;

namespace tolvane::test {

// A pid of -1 means nothing was started. Once reaped is set the system may hand the same pid to
// another process, so wait_exit no longer waits on it and the destructor sends it no signal.
struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
};

namespace {

// The test's environment with env's changes.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& env) {
  // Names found in env are left out of the inherited part and added afterwards if they have a
  // value, so no changed name appears twice. With PATH=/bin inherited and env holding PATH as
  // nullopt and A as "1", the result lacks PATH and ends with "A=1".
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || !env.count(std::string(*e, static_cast<std::size_t>(eq - *e)))) out.emplace_back(*e);
  }
  for (const auto& [name, value] : env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The processes descended from root, by the parent each names in /proc.
std::vector<pid_t> descendants(pid_t root) {
  // Maps a parent to its children. A stat line "42 (a) b) S 7 0" is cut after its last
  // parenthesis, which leaves " S 7 0": state S, parent 7, so the entry 7 -> 42 is added. A
  // process that ends during the walk gives no line and is skipped.
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent) children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(std::atol(stat.c_str())));
  }
  std::vector<pid_t> out;
  // Walks the tree from root with an explicit stack; root itself is not part of the result.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::optional<std::string>> only_environment(const std::vector<std::string>& vars) {
  // Every variable of the test is first marked for removal, then vars puts its own back, so a
  // child started with these changes sees vars alone. The split is at the first '=': "A=b=c" gives
  // A the value "b=c", and an entry without '=' is ignored.
  std::map<std::string, std::optional<std::string>> changes;
  for (char** e = environ; *e; ++e)
    if (const char* eq = std::strchr(*e, '=')) changes[std::string(*e, static_cast<std::size_t>(eq - *e))] = std::nullopt;
  for (const std::string& v : vars)
    if (const auto eq = v.find('='); eq != std::string::npos) changes[v.substr(0, eq)] = v.substr(eq + 1);
  return changes;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& out, const std::filesystem::path& err,
                           const std::map<std::string, std::optional<std::string>>& env)
    : state_(std::make_unique<State>()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so stdout must be opened before
  // stderr can be duplicated from it. Sharing one descriptor also shares the file offset; two
  // separate opens of the same file would write over each other.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err == out)
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets the later
  // signals go to -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into argv_text's strings, so that vector must be complete before they are
  // taken and must outlive the spawn. The same holds for env_text and envp.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The pid is unspecified after a failed spawn, so it is set back to -1 for started() to tell.
  if (posix_spawnp(&state_->pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) state_->pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (!started() || state_->reaped) return;
  request_stop();
  // Ten seconds are allowed for an orderly end after SIGTERM; after that the whole tree is killed,
  // and waited for so that no zombie stays behind.
  if (!wait_exit(std::chrono::seconds(10))) {
    kill();
    wait_exit(std::chrono::seconds(10));
  }
}

bool ChildProcess::started() const { return state_->pid > 0; }

void ChildProcess::request_stop() {
  if (started()) ::kill(-state_->pid, SIGTERM);
}

void ChildProcess::kill() {
  if (!started()) return;
  // Helpers the child runs in process groups of their own die with it too: the group is stopped
  // first, so that it starts none while they are counted.
  ::kill(-state_->pid, SIGSTOP);
  // The descendants are listed while their parents still live, since an orphan gets a new parent
  // and could no longer be traced to this child. Each is signalled both as a group and alone,
  // because it may or may not lead a group. SIGKILL also ends stopped processes, so no SIGCONT is
  // needed.
  for (const pid_t p : descendants(state_->pid)) {
    ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
  }
  ::kill(-state_->pid, SIGKILL);
}

void ChildProcess::kill_alone() {
  // The positive pid reaches the child only; its helpers go on running.
  if (started()) ::kill(state_->pid, SIGKILL);
}

int ChildProcess::id() const { return state_->pid; }

std::optional<std::uint64_t> ChildProcess::peak_memory_bytes() const {
  std::ifstream in("/proc/" + std::to_string(state_->pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  // The status can be collected once only, so a call after a successful wait gives nullopt, just
  // as a timeout does.
  if (!started() || state_->reaped) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // Checked before the deadline, so even a limit of zero notices a child that has already ended.
    // A child ended by a signal has no exit code and is reported as -1.
    if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
      state_->reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvane::test
