// Shared pieces of the Win32 platform tests: the child program built beside the tests, a
// scratch folder of the test's own, and a wait for an exact condition with a deadline.
#pragma once
// Winsock's header must come before windows.h in every test file, which all begin with this one.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/private_temp.hpp"

namespace tolvane::wintest {

namespace fs = std::filesystem;

inline fs::path test_exe_dir() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
}

inline fs::path child_exe() { return test_exe_dir() / L"tolvane_winchild.exe"; }

// True once pred holds, false when it still does not after limit.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Tests that share one name in the Wine server (a pipe, a registry key) take turns with the same
// tests in other test programs running beside them: held from construction to destruction.
class Turn {
 public:
  explicit Turn(const wchar_t* name) : mutex_(CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_) held_ = WaitForSingleObject(mutex_, 120'000) != WAIT_TIMEOUT;
  }
  ~Turn() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

// A folder made for one test under the given parent (the temporary folder by default), removed
// with its content at the end.
class Scratch {
 public:
  explicit Scratch(const fs::path& parent = platform::temp_folder()) {
    const auto name = L"tolvane-wintest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter()++);
    dir_ = parent / name;
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  static unsigned& counter() {
    static unsigned n = 0;
    return n;
  }
  fs::path dir_;
};

}  // namespace tolvane::wintest
