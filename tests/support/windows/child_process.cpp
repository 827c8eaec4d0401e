// The test's child processes through CreateProcessW: a job object holds the child and whatever it
// starts, and the child gets a console of its own (without a window), which is where a stop
// request reaches it.
#include "support/child_process.hpp"

#include <windows.h>
#include <psapi.h>

#include <mutex>
#include <set>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_util.hpp"
#include "support/support.hpp"

namespace tolvane::test {

struct ChildProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD id = 0;
  bool ended = false;
};

namespace {

std::wstring upper(std::wstring s) {
  if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// The test's environment with env's changes, as CreateProcessW takes it: sorted, names without
// regard to case, each entry ended by a NUL and the block by another.
std::wstring child_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::wstring, std::wstring> entries;  // by upper-case name
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    // Entries such as "=C:=C:\dir" start with their '='.
    const auto eq = entry.find(L'=', 1);
    entries[upper(entry.substr(0, eq))] = entry;
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : env) {
    const std::wstring wide = platform::widen(name);
    if (value)
      entries[upper(wide)] = wide + L"=" + platform::widen(*value);
    else
      entries.erase(upper(wide));
  }
  std::wstring out;
  for (const auto& [key, entry] : entries) out += entry + L'\0';
  out += L'\0';
  return out;
}

// What Windows (and Wine, in its WINE* variables) needs in a program's environment to start it.
bool system_variable(const std::wstring& upper_name) {
  static const std::set<std::wstring> names = {
      L"ALLUSERSPROFILE", L"COMMONPROGRAMFILES", L"COMMONPROGRAMFILES(X86)", L"COMMONPROGRAMW6432",
      L"COMPUTERNAME", L"COMSPEC", L"NUMBER_OF_PROCESSORS", L"OS", L"PATHEXT", L"PROCESSOR_ARCHITECTURE",
      L"PROCESSOR_IDENTIFIER", L"PROCESSOR_LEVEL", L"PROCESSOR_REVISION", L"PROGRAMDATA", L"PROGRAMFILES",
      L"PROGRAMFILES(X86)", L"PROGRAMW6432", L"PUBLIC", L"SYSTEMDRIVE", L"SYSTEMROOT", L"USERDOMAIN",
      L"USERNAME", L"WINDIR"};
  return names.count(upper_name) || upper_name.rfind(L"WINE", 0) == 0;
}

HANDLE open_output(const fs::path& path, SECURITY_ATTRIBUTES* inherit) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The test itself joins the child's console for the moment of the request, and must not end on it.
BOOL WINAPI ignore_stop(DWORD) { return TRUE; }
std::mutex console_mu;

}  // namespace

std::map<std::string, std::optional<std::string>> only_environment(const std::vector<std::string>& vars) {
  std::map<std::wstring, std::string> set;  // by upper-case name
  for (const std::string& v : vars)
    if (const auto eq = v.find('='); eq != std::string::npos) set[upper(platform::widen(v.substr(0, eq)))] = v;
  std::map<std::string, std::optional<std::string>> changes;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    const auto eq = entry.find(L'=', 1);
    const std::wstring name = entry.substr(0, eq);
    if (name[0] != L'=' && !system_variable(upper(name)) && !set.count(upper(name)))
      changes[platform::narrow(name)] = std::nullopt;
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [key, v] : set) changes[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
  return changes;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& out, const std::filesystem::path& err,
                           const std::map<std::string, std::optional<std::string>>& env)
    : state_(std::make_unique<State>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const bool one_output = err == out;
  HANDLE handles[3] = {
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr),
      open_output(out, &inherit), INVALID_HANDLE_VALUE};
  handles[2] = one_output ? handles[1] : open_output(err, &inherit);
  const bool opened = handles[0] != INVALID_HANDLE_VALUE && handles[1] != INVALID_HANDLE_VALUE &&
                      handles[2] != INVALID_HANDLE_VALUE;
  const std::size_t distinct = one_output ? 2 : 3;
  fs::path resolved = program;
  if (!program.has_parent_path())
    if (auto found = platform::find_on_path(platform::utf8_of(program))) resolved = *found;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles[0];
  si.StartupInfo.hStdOutput = handles[1];
  si.StartupInfo.hStdError = handles[2];
  // Only these handles reach the child, never another test thread's.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, distinct * sizeof(HANDLE), nullptr,
                            nullptr);
  si.lpAttributeList = attrs;

  std::wstring line = platform::detail::command_line(resolved, args);
  std::wstring environment = child_environment(env);
  PROCESS_INFORMATION pi{};
  const BOOL created = opened && platform::detail::create_process_retrying([&] {
                         return CreateProcessW(resolved.c_str(), line.data(), nullptr, nullptr, TRUE,
                                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                                   CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                               environment.data(), nullptr, &si.StartupInfo, &pi);
                       });
  DeleteProcThreadAttributeList(attrs);
  for (std::size_t i = 0; i < distinct; ++i)
    if (handles[i] != INVALID_HANDLE_VALUE) CloseHandle(handles[i]);
  if (!created) return;
  state_->job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  AssignProcessToJobObject(state_->job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  state_->process = pi.hProcess;
  state_->id = pi.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (started() && !state_->ended) {
    request_stop();
    if (!wait_exit(std::chrono::seconds(10))) kill();
  }
  if (state_->process) CloseHandle(state_->process);
  if (state_->job) CloseHandle(state_->job);  // ends whatever of the group still runs
}

bool ChildProcess::started() const { return state_->process != nullptr; }

void ChildProcess::request_stop() {
  if (!started() || state_->ended) return;
  std::lock_guard lock(console_mu);
  static const bool ignoring = SetConsoleCtrlHandler(ignore_stop, TRUE);
  (void)ignoring;
  DWORD own[1];
  const bool had_console = GetConsoleProcessList(own, 1) > 0;
  FreeConsole();
  if (AttachConsole(state_->id)) {
    // Every process on the child's console, the test for this moment included, gets the Ctrl+C.
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  if (had_console) AttachConsole(ATTACH_PARENT_PROCESS);
}

void ChildProcess::kill() {
  if (!started()) return;
  TerminateJobObject(state_->job, 1);
  TerminateProcess(state_->process, 1);
  // A process of the group still ending keeps its files open: the next start must not meet them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  while (QueryInformationJobObject(state_->job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
         info.ActiveProcesses > 0 && std::chrono::steady_clock::now() < until)
    Sleep(10);
}

void ChildProcess::kill_alone() {
  if (!started()) return;
  // The test's job no longer ends what is left in it when the test lets go of it.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  TerminateProcess(state_->process, 1);
}

int ChildProcess::id() const { return static_cast<int>(state_->id); }

std::optional<std::uint64_t> ChildProcess::peak_memory_bytes() const {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!started() || !K32GetProcessMemoryInfo(state_->process, &counters, sizeof counters)) return std::nullopt;
  return counters.PeakWorkingSetSize;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!started() || state_->ended) return std::nullopt;
  if (WaitForSingleObject(state_->process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  state_->ended = true;
  DWORD code = 1;
  GetExitCodeProcess(state_->process, &code);
  return static_cast<int>(code);
}

}  // namespace tolvane::test
