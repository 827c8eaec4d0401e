// The child-process plumbing that every runner of the Linux platform layer shares: how a child
// starts (standard streams, folder, process group, lifetime), argv from strings, and reaping.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform::detail {

struct SpawnPlan {
  // Standard input is always /dev/null; these become standard output and error when set.
  int out_fd = -1;
  int err_fd = -1;
  std::optional<std::filesystem::path> cwd;
  // WaitedOn: a process group of its own (a kill of the group reaches whatever the tool starts),
  // and the child dies with the thread that started it, so a launcher that is killed leaves no
  // tool behind still writing into the player's folders. The caller waits for the child.
  // Detached: a session of its own; it outlives the launcher and its terminal.
  enum class Lifetime { WaitedOn, Detached };
  Lifetime lifetime = Lifetime::WaitedOn;
};

void close_fd(int& fd);

// Starts program with args (argv[0] is the program; a bare name is looked up on PATH) with
// default signal handling and an empty signal mask; 0 or the error number.
int spawn(pid_t* pid, const std::filesystem::path& program, const std::vector<std::string>& args,
          const SpawnPlan& plan);

// A descriptor that becomes readable when pid ends, or -1 where the system has none.
int open_pidfd(pid_t pid);
// Reaps pid if it has ended; true once it has.
bool try_reap(pid_t pid, int* status);
void reap_blocking(pid_t pid, int* status);

}  // namespace tolvane::platform::detail
