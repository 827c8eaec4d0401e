// Shared pieces of the Win32 platform tests: the child program built beside the tests, a
// scratch folder of the test's own, and a wait for an exact condition with a deadline.
#pragma once
// Winsock's header must come before windows.h in every test file, which all begin with this one.
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/private_temp.hpp"
#include "support/windows/junction.hpp"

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

inline bool is_reparse_point(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

inline bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Runs a program of the system Wine runs on (under Wine only), and waits until done() holds: the
// program runs apart from Wine's process handles.
inline bool on_host(std::wstring command, const std::function<bool()>& done) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return wait_for(done);
}

// The host's name of a path under Wine; "" elsewhere.
inline std::wstring host_path(const fs::path& p) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = unix_name ? unix_name(p.c_str()) : nullptr;
  std::string out = name ? name : "";
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return std::wstring(out.begin(), out.end());
}

// A link made for a test at link, to the absolute target, removed at the end: a symbolic link
// where the account may make one, else under Wine a Unix link made by the host's ln (Wine's
// CreateSymbolicLinkW reports success and makes nothing; it shows a Unix link to a folder as a
// reparse point, one to a file as the file itself, and deletes what such a link leads to rather
// than the link), or a junction. made() tells whether there is one.
class MadeLink {
 public:
  enum class Kind { ToFolder, ToFile, Junction };
  MadeLink(const fs::path& target, const fs::path& link, Kind kind) : link_(link), kind_(kind) {
    if (kind == Kind::Junction) {
      made_ = test::make_junction(target, link);
      return;
    }
    const DWORD flags = (kind == Kind::ToFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_reparse_point(link)) {
      made_ = true;
    } else if (!host_path(target).empty()) {
      made_ = on_host(L"/bin/ln -s \"" + host_path(target) + L"\" \"" + host_path(link) + L"\"",
                      [&] { return there(); });
      on_host_ = made_;
    }
  }
  ~MadeLink() {
    if (on_host_)
      on_host(L"/bin/rm \"" + host_path(link_) + L"\"", [&] { return !there(); });
    else if (made_ && kind_ == Kind::ToFile)
      DeleteFileW(link_.c_str());
    else if (made_)
      RemoveDirectoryW(link_.c_str());
  }
  MadeLink(const MadeLink&) = delete;
  MadeLink& operator=(const MadeLink&) = delete;
  bool made() const { return made_; }

 private:
  // Wine shows a link to a file as the file: that it is there is all a look by name can tell.
  bool there() const {
    return kind_ == Kind::ToFile ? GetFileAttributesW(link_.c_str()) != INVALID_FILE_ATTRIBUTES
                                 : is_reparse_point(link_);
  }
  fs::path link_;
  Kind kind_;
  bool made_ = false, on_host_ = false;
};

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
