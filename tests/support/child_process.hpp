// A program started by a test with its output in files and in a group of its own (a process group
// here, a job object and a console of its own on Windows), so a test can wait for what it prints,
// ask it to stop as the console would, and end it together with everything it started.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

class ChildProcess {
 public:
  // Starts program (a bare name is looked up on the PATH) with args and the test's environment
  // changed by env (nullopt removes a variable); standard output and error go to the two files
  // (into one when err is out).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& out, const std::filesystem::path& err,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();  // asks the group to stop when it still runs, and ends it when it does not
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // The exit code once the process ended within the limit (-1 when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // The stop request a console gives: SIGTERM to the group; Ctrl+C on the child's console on Windows.
  void request_stop();
  // Ends the child and everything it started, at once.
  void kill();
  // Ends the child alone, as a player ending it would: what it started runs on, out of the test's
  // reach (on Windows unless a job of the child's own ends it with the child).
  void kill_alone();
  // The child's process id, for as long as it runs.
  int id() const;
  // The most memory the running child has held at once.
  std::optional<std::uint64_t> peak_memory_bytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The env changes that leave a child only vars ("NAME=value" each) of the test's environment; on
// Windows the system's own variables stay beside them, as a program there does not start without.
std::map<std::string, std::optional<std::string>> only_environment(const std::vector<std::string>& vars);

// A program built beside the tests: TOLVANE_TEST_BIN_DIR/rel, with the system's program suffix.
std::filesystem::path built_program(const std::string& rel);

// Waits until the file holds a line for which match is true; returns that line.
std::optional<std::string> wait_for_line(const std::filesystem::path& file,
                                         const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit);

}  // namespace tolvane::test
