// The posix_spawn plumbing that every child-process runner of the Linux platform layer shares:
// spawn attributes, argv from strings, signal defaults, and reaping.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform::detail {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void close_fd(int& fd);

// The launcher may ignore or block signals (SIGPIPE above all); children start with defaults.
void reset_signals(posix_spawnattr_t* attr, short extra_flags);

// Starts program with args (argv[0] is the program); 0 or the error number.
int spawn(pid_t* pid, const std::filesystem::path& program, const std::vector<std::string>& args, SpawnSetup& setup);

// A descriptor that becomes readable when pid ends, or -1 where the system has none.
int open_pidfd(pid_t pid);
// Reaps pid if it has ended; true once it has.
bool try_reap(pid_t pid, int* status);
void reap_blocking(pid_t pid, int* status);

}  // namespace tolvane::platform::detail
