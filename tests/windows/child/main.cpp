// The child the process tests start: what it does is picked by its first argument, so each test
// sees one known behaviour of a real Windows process. The "wait-on" modes use the process
// runners of the platform layer, as the launcher does.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process_stream.hpp"
#include "platform/windows/win_util.hpp"

namespace {

void put(HANDLE h, const std::string& s) {
  DWORD wrote = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &wrote, nullptr);
}

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"print" && argc > 2) {
    const long size = _wtol(argv[2]);
    std::string block(size, '\0');
    for (long i = 0; i < size; ++i) block[i] = static_cast<char>('a' + i % 26);
    put(out, block);
    put(GetStdHandle(STD_ERROR_HANDLE), "done");
    return 0;
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(out, utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"args-file" && argc > 2) {
    // Its arguments, one a line, in a file written whole (by a rename): for a start without pipes.
    const std::wstring file = argv[2], part = file + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    for (int i = 3; i < argc; ++i) put(h, utf8(argv[i]) + "\n");
    CloseHandle(h);
    return MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
  }
  if (mode == L"console-close" && argc > 2) {
    // A closed console: the system calls the handler on a thread of its own and ends the process
    // with its own code (here 3) once the handler returns. The program's orderly end writes a
    // file in two steps a moment apart and ends with 0.
    tolvane::platform::prepare_console_stop();
    const HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tolvane::platform::on_console_stop([stopped] { SetEvent(stopped); });
    std::thread([] {
      tolvane::platform::console_stop_handler(CTRL_CLOSE_EVENT);
      ExitProcess(3);
    }).detach();
    WaitForSingleObject(stopped, INFINITE);
    const std::wstring file = argv[2], part = file + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ExitProcess(4);
    put(h, "first half, ");
    Sleep(300);
    put(h, "second half");
    CloseHandle(h);
    ExitProcess(MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4);
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    put(out, utf8(dir));
    return 0;
  }
  if (mode == L"console") {
    DWORD list[16];
    const DWORD attached = GetConsoleProcessList(list, 16);
    put(out, "window=" + std::to_string(GetConsoleWindow() != nullptr) + " attached=" + std::to_string(attached));
    return 0;
  }
  if (mode == L"grandchild") {
    // Holds the parent's pipe through its own child, which only the job can end.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 120000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
    put(out, std::to_string(pi.dwProcessId) + "\n");
    Sleep(120000);
  }
  if (mode == L"pid-then-sleep" && argc > 2) {
    // Its id, written whole (by a rename), then a wait the caller's end must cut short.
    const std::wstring file = argv[2], part = file + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    put(h, std::to_string(GetCurrentProcessId()));
    CloseHandle(h);
    if (!MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
    Sleep(120000);
    return 0;
  }
  if ((mode == L"wait-on" || mode == L"wait-on-streaming") && argc > 2) {
    // A launcher that waits on a tool, as an install waits on 7-Zip or xdelta3.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::vector<std::string> args = {"pid-then-sleep", utf8(argv[2])};
    if (mode == L"wait-on") {
      (void)tolvane::platform::run_process(self, args, {});
    } else {
      (void)tolvane::platform::run_process_streaming(self, args, {});
    }
    return 0;
  }
  if (mode == L"keep-starting") {
    // A launcher that starts one tool after another, so that a kill lands while one is starting.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    tolvane::platform::RunOptions options;
    options.timeout = std::chrono::milliseconds(1);
    for (;;) (void)tolvane::platform::run_process(self, {"sleep", "120000"}, options);
  }
  // A bounded sleep: a child the test failed to end must not keep the test's output open for ever.
  if (mode == L"sleep") Sleep(argc > 2 ? static_cast<DWORD>(_wtol(argv[2])) : 120000);
  return 2;
}
