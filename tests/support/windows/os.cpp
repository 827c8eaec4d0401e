// The Windows side of the test helpers that reach below the platform layer.
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_util.hpp"
#include "support/support.hpp"
#include "support/windows/junction.hpp"

namespace tolvane::test {

namespace {

// Gives the tests Windows means to make links and private folders, set file times, read files that
// others are writing, and start, find and end processes. Folder links are tried as symbolic links
// first and checked by reading them back, with a host link under Wine or a junction as the
// fallback. Processes begun through start() hand their handle to the caller, who must close it.
// Some helpers, such as those for fifos and small disks, only report failure here, so callers have
// to look at the result.
fs::path system_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

// The command line is taken by value because CreateProcessW may write into its buffer. On failure
// the result is null and pid is left untouched.
HANDLE start(const fs::path& exe, std::wstring command_line, DWORD* pid = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!platform::detail::create_process_retrying([&] {
        return CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi);
      })) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

}  // namespace

bool make_fifo(const fs::path&) { return false; }

namespace {

bool is_link_now(const fs::path& p) {
  // Without following, a link is reported as itself, even when its target is missing.
  const auto st = platform::stat_file(p, /*follow_link=*/false);
  return st && st->kind == platform::FileStat::Kind::Link;
}

// Wine's own CreateSymbolicLinkW reports success and makes nothing; a Unix link made by the host's
// ln inside the prefix's drive is what Wine shows as a reparse point. ln runs detached from Wine's
// process handles, so the link is waited for.
bool make_wine_link(const fs::path& target, const fs::path& link) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  // Through void*: a FARPROC cast straight to another function type draws a warning.
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  auto host_path = [&](const fs::path& p) {
    char* name = unix_name(fs::absolute(p).c_str());
    std::string out = name ? name : "";
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return std::wstring(out.begin(), out.end());
  };
  const std::wstring to = host_path(target);
  const std::wstring at = host_path(link);
  if (to.empty() || at.empty()) return false;
  std::wstring command = L"/bin/ln -s \"" + to + L"\" \"" + at + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // No exit code of ln is read; the link's appearance within 20 seconds is the only sign of
  // success.
  return eventually([&] { return is_link_now(link); }, std::chrono::seconds(20));
}

}  // namespace

bool make_folder_link(const fs::path& target, const fs::path& link) {
  // The call's own success is not enough, hence the second look at the link. Where symbolic links
  // are refused for want of privilege, the fallbacks below take over.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      is_link_now(link))
    return true;
  if (under_wine()) return make_wine_link(target, link);
  return make_junction(target, link);
}

bool make_temp_folder(const fs::path& dir, bool open_to_others) {
  if (!CreateDirectoryW(dir.c_str(), nullptr)) return false;
  if (open_to_others) return true;  // what the temporary folder passes on
  std::vector<unsigned char> user;
  PACL acl = nullptr;
  if (platform::current_user_sid(user) != ERROR_SUCCESS || platform::owner_only_acl(&acl) != ERROR_SUCCESS)
    return false;
  // Changing the owner and the access list needs WRITE_OWNER and WRITE_DAC, and CreateFileW opens
  // a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The protected flag keeps the parent folder's inheritable entries out, so the list holds just
  // what owner_only_acl() built. If this fails, the folder stays behind and the result is false.
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  SetSecurityInfo(h, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                      PROTECTED_DACL_SECURITY_INFORMATION,
                                  user.data(), nullptr, acl, nullptr) == ERROR_SUCCESS;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  LocalFree(acl);
  return ok;
}

bool under_wine() {
  // Wine's ntdll exports this function and Windows' own does not. The answer cannot change while
  // the process runs, so it is looked up once.
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

namespace {

// FILETIME counts 100 ns ticks since 1601.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// From 1601 to 1970 there are 134,774 days, or 11,644,473,600 seconds, times 10,000,000 ticks a
// second.
constexpr std::int64_t kTicks1601To1970 = 116'444'736'000'000'000;

// Opens folders as well as files, and follows a link to its target. It throws instead of returning
// an invalid handle; the caller closes what it gets.
HANDLE open_for_times(const fs::path& p, DWORD access) {
  HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + platform::utf8_of(p));
  return h;
}

}  // namespace

fs::file_time_type modified_time(const fs::path& p) {
  HANDLE h = open_for_times(p, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  const bool ok = GetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot read the time of " + platform::utf8_of(p));
  // The low half is unsigned, so widening it cannot disturb the high half. A total of
  // 116,444,736,010,000,000 ticks leaves 10,000,000 after the subtraction, one second past the
  // start of 1970.
  const std::int64_t ticks = (static_cast<std::int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  const std::chrono::sys_time<Ticks> sys{Ticks(ticks - kTicks1601To1970)};
  return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(sys));
}

void set_modified_time(const fs::path& p, fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  // Rounding down goes toward the past on both sides of 1970: one nanosecond before it becomes
  // tick -1, where truncation would give 0.
  const std::int64_t ticks = std::chrono::floor<Ticks>(sys.time_since_epoch()).count() + kTicks1601To1970;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  HANDLE h = open_for_times(p, FILE_WRITE_ATTRIBUTES);
  const bool ok = SetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + platform::utf8_of(p));
}

// No value means the file is busy and worth another try; an empty string stands for an empty file
// or one that could not be opened for another reason, such as being absent.
std::optional<std::string> read_text_unless_busy(const fs::path& p) {
  // Every sharing right, so this reader never keeps a writer from replacing the file.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Access denied counts as busy because Windows also answers so for a file whose deletion is
    // still pending.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION) return std::nullopt;
    return std::string();
  }
  std::string text;
  char buf[1 << 16];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  return text;
}

bool can_give_to_another_user() { return false; }
bool give_to_another_user(const fs::path&) { return false; }

bool take_back(const fs::path&) { return false; }

// Writes the reason through why without a check, so why must not be null.
bool mount_small_disk(const fs::path&, std::uint64_t, std::string* why) {
  *why = "no small disk to fill on Windows (the tests mount a tmpfs)";
  return false;
}

void unmount_small_disk(const fs::path&) {}

bool take_disk_space(const fs::path& p, std::uint64_t bytes) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(bytes);
  // Sets the length without writing data; on NTFS this allocates the space of an ordinary file,
  // and it fails if the disk has too little.
  const bool taken = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return taken;
}

std::optional<std::string> file_fingerprint(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> out;
  LARGE_INTEGER size{};
  // Windows refuses to map an empty file, so its fingerprint is taken from an empty view. If the
  // size cannot be read, it stays 0, neither branch runs, and the result has no value.
  if (GetFileSizeEx(h, &size) && size.QuadPart == 0) {
    out = fingerprint_of({});
  } else if (size.QuadPart > 0) {
    if (HANDLE map = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
      if (const void* bytes = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0)) {
        out = fingerprint_of(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size.QuadPart)));
        UnmapViewOfFile(bytes);
      }
      CloseHandle(map);
    }
  }
  CloseHandle(h);
  return out;
}

std::optional<bool> tool_outlives_killed_caller(const std::function<void()>&, const fs::path&, std::string* why) {
  *why = "a Windows process cannot be copied; test_windows checks the kill-on-close job";
  return std::nullopt;
}

int dead_process_id() {
  DWORD pid = 0;
  HANDLE h = start(system_folder() / L"cmd.exe", L"cmd.exe /c exit 0", &pid);
  if (!h) throw std::runtime_error("cannot start cmd.exe");
  WaitForSingleObject(h, INFINITE);
  // An open handle would keep the ended process's id in use and still possible to open. Once it is
  // closed, Windows may in time give the id to a new process.
  CloseHandle(h);
  return static_cast<int>(pid);
}

int parent_process_id() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  int parent = -1;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = static_cast<int>(entry.th32ParentProcessID);
  }
  CloseHandle(snap);
  return parent;
}

// Ends processes by the file they run, not by name, and does not wait for them: one may still be
// closing when this returns.
void end_processes_of(const fs::path& exe) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    // Processes this user may not open are passed over.
    if (!h) continue;
    wchar_t buf[32768];
    DWORD size = static_cast<DWORD>(std::size(buf));
    std::error_code ec;
    // equivalent() compares the files themselves, so letter case or a short path makes no
    // difference. With ec, an error such as a missing exe counts as no match instead of throwing.
    if (QueryFullProcessImageNameW(h, 0, buf, &size) && fs::equivalent(fs::path(std::wstring(buf, size)), exe, ec)) {
      TerminateProcess(h, 1);
    }
    CloseHandle(h);
  }
  CloseHandle(snap);
}

// ping waits a second between its echoes.
WaitingCommand waiting_command() { return {system_folder() / L"ping.exe", {"-n", "60", "127.0.0.1"}}; }

// Runs a copy of ping under the path exe, so that the process has an image file of its own. Left
// alone it ends after about 59 seconds, the pauses between 60 echoes. If the start fails, handle_
// keeps its earlier value.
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
  // TerminateProcess returns before the process is gone. Waiting makes sure it has ended by the
  // time stop() returns.
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  // Makes a second stop() do nothing.
  handle_ = -1;
}

StdoutPipe::StdoutPipe() {
  // The pipe buffers about 4096 bytes; a writer to stdout that fills it blocks until someone
  // reads.
  if (_pipe(fds_, 4096, _O_BINARY) != 0) throw std::runtime_error("no pipe");
  saved_ = _dup(1);
  // Text buffered so far belongs to the real stdout and must leave before descriptor 1 is pointed
  // at the pipe.
  std::fflush(stdout);
  _dup2(fds_[1], 1);
}

StdoutPipe::~StdoutPipe() {
  // The reverse order: what is still buffered goes to the pipe first, then descriptor 1 gets its
  // old target back.
  std::fflush(stdout);
  _dup2(saved_, 1);
  _close(saved_);
  close_reader();
  _close(fds_[1]);
}

// Once the reader is closed, writes to the redirected stdout fail. The -1 lets the destructor call
// this again without closing a descriptor twice.
void StdoutPipe::close_reader() {
  if (fds_[0] >= 0) _close(fds_[0]);
  fds_[0] = -1;
}

}  // namespace tolvane::test
