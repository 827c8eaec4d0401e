// A child process whose output is read as it comes, with a caller-side deadline: the caller sees
// every chunk of standard output and decides after each read (or each empty wait) whether the
// child may go on; a child that may not is killed with its process group and reaped.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

struct StreamOptions {
  std::optional<std::filesystem::path> cwd;
  std::size_t chunk_size = 4096;                     // one read of standard output
  std::chrono::milliseconds read_wait{5000};         // the longest wait for output
  bool capture_err = false;                          // else standard error is read and dropped
  // After standard output ended, keep asking keep_going while waiting for the child to exit.
  bool deadline_after_output = false;
  std::function<void(const char* data, std::size_t size)> on_out;
  std::function<bool()> keep_going;                  // false: kill the child
};

struct StreamResult {
  int exit_code = -1;   // -1 when killed or signalled
  bool killed = false;  // keep_going said no
  std::string err;      // with capture_err
};

// Fails (nullopt, the error text in *error) when the program cannot start.
std::optional<StreamResult> run_process_streaming(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const StreamOptions& options, std::string* error = nullptr);

}  // namespace tolvane::platform
