// Child processes through CreateProcessW (argv quoted, never a shell), without console windows,
// and the process-list check through a Toolhelp snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

using namespace detail;

namespace {

std::mutex probe_mutex;
std::function<bool(const std::string&)> process_probe;

std::wstring lower(std::wstring s) {
  if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// Whether the process runs as this user. Its token's user decides where the system gives it; a
// process of the user's own the system may keep closed (one run as administrator) is told by its
// session, which another account's logon never shares; with neither told it counts.
bool runs_as_this_user(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process) {
    HANDLE token = nullptr;
    const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (opened) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<unsigned char> buf(size);
      const bool read = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
      CloseHandle(token);
      std::vector<unsigned char> user;
      if (read && current_user_sid(user) == ERROR_SUCCESS)
        return EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, user.data());
    }
  }
  DWORD session = 0, own_session = 0;
  if (ProcessIdToSessionId(pid, &session) && ProcessIdToSessionId(GetCurrentProcessId(), &own_session))
    return session == own_session;
  return true;
}

}  // namespace

std::optional<RunResult> run_process(const fs::path& program, const std::vector<std::string>& args,
                                     const RunOptions& options, std::string* error) {
  Child child;
  if (!spawn(program, args, options.cwd, options.capture_output, /*kill_on_close=*/true, child, error))
    return std::nullopt;
  RunResult result;
  std::thread out_reader, err_reader;
  if (options.capture_output) {
    out_reader = read_pipe_async(child.out, [&](const char* d, std::size_t n) { result.out.append(d, n); });
    err_reader = read_pipe_async(child.err, [&](const char* d, std::size_t n) { result.err.append(d, n); });
  }
  std::optional<DWORD> code = child.wait(options.timeout.value_or(std::chrono::milliseconds(INFINITE - 1)));
  if (!code) {
    child.kill();
    result.timed_out = true;
    child.wait(std::chrono::milliseconds(INFINITE - 1));
  }
  // The pipes end when the last process holding their write ends (the child's children too) ends.
  if (result.timed_out) TerminateJobObject(child.job, 1);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  result.exit_code = result.timed_out || !code ? -1 : static_cast<int>(*code);
  return result;
}

bool start_detached(const fs::path& program, const std::vector<std::string>& args,
                    const std::optional<fs::path>& cwd, std::string* error) {
  Child child;
  return spawn(program, args, cwd, /*capture=*/false, /*kill_on_close=*/false, child, error);
}

void set_process_probe_for_tests(std::function<bool(const std::string&)> probe) {
  std::lock_guard lock(probe_mutex);
  process_probe = std::move(probe);
}

namespace detail {
// nullopt when the process list cannot be read.
std::optional<bool> snapshot_has_process(const std::string& image_name) {
  // No program has an empty name, but a process that is starting or ending can show one.
  if (image_name.empty()) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::wstring wanted = lower(widen(image_name));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok && !found; ok = Process32NextW(snap, &entry))
    found = lower(entry.szExeFile) == wanted && runs_as_this_user(entry.th32ProcessID);
  CloseHandle(snap);
  return found;
}
}  // namespace detail

bool is_process_running(const std::string& image_name) {
  {
    std::lock_guard lock(probe_mutex);
    if (process_probe) return process_probe(image_name);
  }
  return snapshot_has_process(image_name).value_or(false);
}

}  // namespace tolvane::platform
