// Starting a child for the process runners: CreateProcessW with a command line quoted so that the
// child's C runtime reads back exactly the given arguments, no console window, and a job object
// that takes the child's own children down with it.
#pragma once
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::platform::detail {

// One argument quoted for CommandLineToArgvW and the C runtime's parser.
std::wstring quote_argument(const std::wstring& arg);
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;  // read ends, when captured
  HANDLE err = nullptr;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // Ends the child and everything it started.
  void kill();
  // The exit code once it ended within wait; nullopt while it runs.
  std::optional<DWORD> wait(std::chrono::milliseconds wait);
};

// Calls create (one CreateProcessW) until it starts a process or fails for a reason of its own, and
// leaves the last error as create left it. A new process that ends before it has set itself up is
// not started: Wine says so with ERROR_INTERNAL_ERROR (its loader could not place the program in
// memory, which a loaded machine now and then causes), and the next try starts it.
BOOL create_process_retrying(const std::function<BOOL()>& create);

// Starts program; with capture, standard output and error come back through pipes, else they go
// nowhere. kill_on_close ties the child's life to the returned Child.
bool spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::optional<std::filesystem::path>& cwd, bool capture, bool kill_on_close, Child& child,
           std::string* error);

// Reads a pipe to its end on a thread of its own, handing each chunk to sink.
std::thread read_pipe_async(HANDLE pipe, std::function<void(const char*, std::size_t)> sink);

}  // namespace tolvane::platform::detail
