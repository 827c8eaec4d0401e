// A program started by a test in its own process group, with its output in files, so a test can
// wait for what it prints and end it (and anything it started) when done.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

class ChildProcess {
 public:
  // Starts argv[0] with the test's environment; stdout and stderr go to the two files.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err);
  ~ChildProcess();  // ends the process group when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once the process ended within the limit (-1 when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void signal_group(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until the file holds a line for which match is true; returns that line.
std::optional<std::string> wait_for_line(const std::filesystem::path& file,
                                         const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit);

}  // namespace tolvane::test
