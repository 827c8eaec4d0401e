// Child processes through CreateProcessW (argv quoted, never a shell), without console windows,
// and the process-list check through the system's list of processes with their sessions and
// accounts (a Toolhelp snapshot where that list cannot be had).
#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/process_owner.hpp"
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

// What opening the process with limited query rights tells of its account: every process of the
// player's own allows that, elevated ones included; another session's does not to a standard token.
LimitedLook look_at_token(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return LimitedLook::NotOpened;
  HANDLE token = nullptr;
  const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) return LimitedLook::NotOpened;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool read = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  std::vector<unsigned char> user;
  if (!read || current_user_sid(user) != ERROR_SUCCESS) return LimitedLook::NotOpened;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, user.data()) ? LimitedLook::ThePlayers
                                                                                     : LimitedLook::Another;
}

std::optional<std::uint32_t> own_session() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

// The process list with each process's session and account as the system gives them, from the
// list itself: a process of another session cannot be opened by a standard token to ask.
std::optional<bool> listed_with_owners(const std::wstring& wanted) {
  WTS_PROCESS_INFOW* info = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return std::nullopt;
  std::vector<unsigned char> user;
  const bool user_known = current_user_sid(user) == ERROR_SUCCESS;
  const std::optional<std::uint32_t> session = own_session();
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    const WTS_PROCESS_INFOW& p = info[i];
    if (!p.pProcessName || lower(p.pProcessName) != wanted) continue;
    if (p.ProcessId == GetCurrentProcessId()) {
      found = true;
      break;
    }
    ListedProcess listed;
    listed.session = p.SessionId;
    if (p.pUserSid && IsValidSid(p.pUserSid) && user_known)
      listed.user = EqualSid(p.pUserSid, user.data()) ? ListedProcess::User::ThePlayer : ListedProcess::User::Another;
    const DWORD pid = p.ProcessId;
    found = counts_as_the_players(listed, session, [pid] { return look_at_token(pid); });
  }
  WTSFreeMemory(info);
  return found;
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
  const std::wstring wanted = lower(widen(image_name));
  if (std::optional<bool> listed = listed_with_owners(wanted)) return listed;
  // Without the system's list of sessions and accounts: each process's session where the system
  // tells it, its account only by opening it.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<std::uint32_t> session = own_session();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok && !found; ok = Process32NextW(snap, &entry)) {
    if (lower(entry.szExeFile) != wanted) continue;
    const DWORD pid = entry.th32ProcessID;
    if (pid == GetCurrentProcessId()) {
      found = true;
      break;
    }
    ListedProcess listed;
    if (DWORD its = 0; ProcessIdToSessionId(pid, &its)) listed.session = its;
    found = counts_as_the_players(listed, session, [pid] { return look_at_token(pid); });
  }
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
