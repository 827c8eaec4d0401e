#include "platform/windows/spawn.hpp"

#include "platform/windows/win_util.hpp"

namespace tolvane::platform::detail {

std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand as they are.
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = quote_argument(program.native());
  for (const auto& a : args) line += L" " + quote_argument(widen(a));
  return line;
}

Child::~Child() {
  for (HANDLE* h : {&out, &err}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  if (process) CloseHandle(process);
  if (job) CloseHandle(job);  // with kill-on-close, what still runs ends here
}

void Child::kill() {
  if (job) TerminateJobObject(job, 1);
  if (process) TerminateProcess(process, 1);
}

std::optional<DWORD> Child::wait(std::chrono::milliseconds wait) {
  const DWORD ms = wait.count() < 0 ? 0 : static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1));
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return code;
}

BOOL create_process_retrying(const std::function<BOOL()>& create) {
  constexpr int tries = 4;
  for (int attempt = 1;; ++attempt) {
    if (create()) return TRUE;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == tries) return FALSE;
    Sleep(20 * attempt);  // a moment for the memory the machine was short of
  }
}

bool spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::optional<std::filesystem::path>& cwd, bool capture, bool kill_on_close, Child& child,
           std::string* error) {
  auto set_error = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_w = nullptr, err_w = nullptr;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  auto close_ours = [&] {
    for (HANDLE h : {out_w, err_w, nul})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (capture) {
    if (!CreatePipe(&child.out, &out_w, &inherit, 1 << 16) || !CreatePipe(&child.err, &err_w, &inherit, 1 << 16)) {
      const std::string text = last_error_text();
      close_ours();
      return set_error(text);
    }
    SetHandleInformation(child.out, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(child.err, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = capture ? out_w : nul;
  si.StartupInfo.hStdError = capture ? err_w : nul;
  child.job = CreateJobObjectW(nullptr, nullptr);
  if (child.job && kill_on_close) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(child.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  // Only these handles reach the child, never another thread's pipes.
  HANDLE handles[3] = {nul, capture ? out_w : nul, capture ? err_w : nul};
  const DWORD handle_count = capture ? 3 : 1;
  std::wstring line = command_line(program, args);
  const std::wstring dir = cwd ? cwd->native() : std::wstring();
  PROCESS_INFORMATION pi{};
  // The child is in the job from its creation: assigned only afterwards, a child whose starter is
  // killed in between stays behind, suspended for ever and out of the job's reach. A system that
  // cannot create into a job (before Windows 10) gets the assignment afterwards.
  bool in_job_from_start = false;
  BOOL started = FALSE;
  for (const bool with_job : {child.job != nullptr, false}) {
    SIZE_T attr_size = 0;
    const DWORD count = with_job ? 2 : 1;
    InitializeProcThreadAttributeList(nullptr, count, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    InitializeProcThreadAttributeList(attrs, count, 0, &attr_size);
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handle_count * sizeof(HANDLE),
                              nullptr, nullptr);
    in_job_from_start = with_job && UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &child.job,
                                                              sizeof(HANDLE), nullptr, nullptr);
    si.lpAttributeList = attrs;
    started = create_process_retrying([&] {
      return CreateProcessW(
          program.native().c_str(), line.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
          nullptr, cwd ? dir.c_str() : nullptr, &si.StartupInfo, &pi);
    });
    const DWORD err = started ? ERROR_SUCCESS : GetLastError();
    DeleteProcThreadAttributeList(attrs);
    si.lpAttributeList = nullptr;
    if (started || !in_job_from_start) break;
    SetLastError(err);
    if (err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_PARAMETER) break;
  }
  const std::string start_error = started ? std::string() : last_error_text();
  close_ours();
  if (!started) return set_error(start_error);
  if (child.job && !in_job_from_start) AssignProcessToJobObject(child.job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  child.process = pi.hProcess;
  return true;
}

std::thread read_pipe_async(HANDLE pipe, std::function<void(const char*, std::size_t)> sink) {
  return std::thread([pipe, sink = std::move(sink)] {
    char buf[1 << 16];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
      sink(buf, got);
    }
  });
}

}  // namespace tolvane::platform::detail
