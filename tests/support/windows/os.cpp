// The Windows side of the test helpers that reach below the platform layer.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/support.hpp"

namespace tolvane::test {

namespace {

fs::path system_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

HANDLE start(const fs::path& exe, std::wstring command_line, DWORD* pid = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

}  // namespace

bool make_fifo(const fs::path&) { return false; }

bool give_to_another_user(const fs::path&) { return false; }

bool take_back(const fs::path&) { return false; }

int dead_process_id() {
  DWORD pid = 0;
  HANDLE h = start(system_folder() / L"cmd.exe", L"cmd.exe /c exit 0", &pid);
  if (!h) throw std::runtime_error("cannot start cmd.exe");
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return static_cast<int>(pid);
}

void end_processes_of(const fs::path& exe) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (!h) continue;
    wchar_t buf[32768];
    DWORD size = static_cast<DWORD>(std::size(buf));
    std::error_code ec;
    if (QueryFullProcessImageNameW(h, 0, buf, &size) && fs::equivalent(fs::path(std::wstring(buf, size)), exe, ec)) {
      TerminateProcess(h, 1);
    }
    CloseHandle(h);
  }
  CloseHandle(snap);
}

// ping waits a second between its echoes.
WaitingCommand waiting_command() { return {system_folder() / L"ping.exe", {"-n", "60", "127.0.0.1"}}; }

WaitingProcess::WaitingProcess(const fs::path& exe) {
  fs::copy_file(waiting_command().program, exe, fs::copy_options::overwrite_existing);
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const auto& arg : waiting_command().args) line += L" " + fs::path(arg).wstring();
  HANDLE h = start(exe, line);
  if (h) handle_ = reinterpret_cast<std::intptr_t>(h);
}

void WaitingProcess::stop() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(h, 1);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  handle_ = -1;
}

StdoutPipe::StdoutPipe() {
  if (_pipe(fds_, 4096, _O_BINARY) != 0) throw std::runtime_error("no pipe");
  saved_ = _dup(1);
  std::fflush(stdout);
  _dup2(fds_[1], 1);
}

StdoutPipe::~StdoutPipe() {
  std::fflush(stdout);
  _dup2(saved_, 1);
  _close(saved_);
  close_reader();
  _close(fds_[1]);
}

void StdoutPipe::close_reader() {
  if (fds_[0] >= 0) _close(fds_[0]);
  fds_[0] = -1;
}

}  // namespace tolvane::test
