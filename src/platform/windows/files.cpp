#include "platform/files.hpp"

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/disk.hpp"
#include "platform/links.hpp"
#include "platform/path_grammar.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A reserved name (NUL, CON, COM1, "nul.txt" …) in any folder opens a device, which would take
// the content and keep none of it.
bool is_disk_file(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

std::error_code reserved_name_error() { return error_of(ERROR_INVALID_NAME); }

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(widen(text)); }

std::string utf8_of(const fs::path& path) { return narrow(path.native()); }

std::string generic_utf8_of(const fs::path& path) { return narrow(path.generic_wstring()); }

File::~File() {
  if (is_open()) CloseHandle(handle_of(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), error_(other.error_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(handle_of(handle_));
    handle_ = other.handle_;
    error_ = other.error_;
    other.handle_ = kClosed;
  }
  return *this;
}

std::int64_t File::read(void* data, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(handle_), data, want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    error_ = last_error();
    return -1;
  }
  return got;
}

std::int64_t File::read_at(std::uint64_t offset, void* data, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(handle_), data, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    error_ = last_error();
    return -1;
  }
  return got;
}

bool File::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle_of(handle_), p, chunk, &wrote, nullptr)) {
      error_ = last_error();
      return false;
    }
    p += wrote;
    size -= wrote;
  }
  return true;
}

bool File::sync() {
  if (FlushFileBuffers(handle_of(handle_))) return true;
  error_ = last_error();
  return false;
}

std::optional<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(handle_), &size)) {
    error_ = last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool File::set_mode(unsigned mode) {
  // No write bit is Windows' read-only attribute: a player's INI marked so keeps the mark when
  // the launcher rewrites it.
  if ((mode & 0222) == 0) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle_of(handle_), FileBasicInfo, &info, sizeof info)) {
      error_ = last_error();
      return false;
    }
    FILE_BASIC_INFO change{};  // zero times leave the times alone
    change.FileAttributes = info.FileAttributes | FILE_ATTRIBUTE_READONLY;
    if (!SetFileInformationByHandle(handle_of(handle_), FileBasicInfo, &change, sizeof change)) {
      error_ = last_error();
      return false;
    }
  }
  // A file written owner-only until its final mode is known (a copy's temporary) gets its
  // folder's permissions back, so that other accounts, Administrators and SYSTEM keep the access
  // they have to the rest of the game.
  const DWORD err = (mode & 077) != 0 ? inherit_from_folder(handle_of(handle_))
                                      : restrict_to_owner(handle_of(handle_), SE_FILE_OBJECT);
  if (err != ERROR_SUCCESS) {
    error_ = error_of(err);
    return false;
  }
  return true;
}

std::optional<unsigned> File::mode() { return 0644u; }

bool File::close() {
  if (!is_open()) return true;
  HANDLE h = handle_of(handle_);
  handle_ = kClosed;
  if (CloseHandle(h)) return true;
  error_ = last_error();
  return false;
}

std::intptr_t File::release() {
  const std::intptr_t h = handle_;
  handle_ = kClosed;
  return h;
}

File create_exclusive(const fs::path& path, unsigned mode, std::error_code& ec) {
  if (names_a_device(path)) {
    ec = reserved_name_error();
    return {};
  }
  // CREATE_NEW fails on any existing entry, a link included; the link is never followed. WRITE_DAC
  // lets set_mode make the new file owner-only through this handle.
  HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    ec = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS
             ? std::make_error_code(std::errc::file_exists)
             : error_of(err);
    return {};
  }
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  if (!is_disk_file(h)) {
    ec = reserved_name_error();
    return {};
  }
  // Owner-only, or read-only: the read-only mark goes on through this handle, which may still write.
  if (((mode & 077) == 0 || (mode & 0222) == 0) && !file.set_mode(mode)) {
    ec = file.error();
    file.close();
    DeleteFileW(long_path(path).c_str());
    return {};
  }
  ec.clear();
  return file;
}

File open_for_append(const fs::path& path, std::error_code& ec) {
  if (names_a_device(path)) {
    ec = reserved_name_error();
    return {};
  }
  HANDLE h = CreateFileW(long_path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return {};
  }
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  if (!is_disk_file(h)) {
    ec = reserved_name_error();
    return {};
  }
  ec.clear();
  return file;
}

bool make_private_folders(const fs::path& dir, std::error_code& ec) { return make_folders(dir, ec); }

OwnFolderLook look_at_own_folder(const fs::path& dir, std::error_code& ec, PlaceChain* chain) {
  ec.clear();
  // The folders above are the profile's to keep (judge_place_chain): only the folder is looked at.
  if (chain) *chain = judge_place_chain(dir);
  // Wine opens what a link on the host leads to even when asked for the entry itself; only a look
  // by name shows it as the link it is.
  if (const auto named = look_at(long_path(dir)); named && named->is_link()) return OwnFolderLook::Link;
  // The entry itself: a junction or a link there is opened as one, never entered.
  HANDLE h = CreateFileW(long_path(dir).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return OwnFolderLook::Missing;
    ec = error_of(err);
    return OwnFolderLook::Failed;
  }
  File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  // The attributes with the tag, from one call: Wine shows a link as a reparse point here only.
  const auto seen = look_at_open(h);
  if (!seen) {
    ec = last_error();
    return OwnFolderLook::Failed;
  }
  if (seen->is_link()) return OwnFolderLook::Link;
  if (!(seen->attributes & FILE_ATTRIBUTE_DIRECTORY)) return OwnFolderLook::NotAFolder;
  if (!owner_is_trusted(h)) return OwnFolderLook::OtherOwner;
  const auto others = other_writers_of(h);
  if (!others) {
    ec = last_error();
    return OwnFolderLook::Failed;
  }
  return others->empty() ? OwnFolderLook::Usable : OwnFolderLook::OpenToOthers;
}

// A file replaced is a file renamed over another: the same refusals, read-only mark and waiting.
bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return rename_path(from, to, ec);
}

void sync_folder(const fs::path&) {}  // the rename was written through (its handle's or the move's flag)

std::optional<FileStat> stat_file(const fs::path& path, bool follow_link, std::error_code& ec) {
  return stat_file_with(path, follow_link, ec, GetFileAttributesExW);
}

// Only the system's "not found" answers mean no entry: a denied look, a sharing violation, a
// network folder gone or a device not ready say nothing about what is there.
bool is_no_entry(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND);
}

bool look_error_may_pass(const std::error_code& ec) {
  constexpr int kStoppedOnLink = 681;  // ERROR_STOPPED_ON_SYMLINK, which mingw's headers lack
  if (ec.category() != std::system_category()) return true;
  switch (ec.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CANT_RESOLVE_FILENAME:  // a loop of links
    case kStoppedOnLink:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_PARAMETER:
      return false;
    default:
      return true;
  }
}

std::optional<FileStat> stat_file_with(const fs::path& path, bool follow_link, std::error_code& ec,
                                       AttributesCall attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring p = long_path(path);
  if (!attributes(p.c_str(), GetFileExInfoStandard, &data)) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  FileStat out;
  // Only a link's reparse point stands for another entry; a cloud placeholder or a deduplicated
  // file is described by its own attributes.
  const bool reparse =
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(reparse_tag_of(p));
  if (reparse && follow_link) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ec = last_error();
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    if (!ok) ec = last_error();
    CloseHandle(h);
    if (!ok) return std::nullopt;
    data.dwFileAttributes = info.dwFileAttributes;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    data.ftLastWriteTime = info.ftLastWriteTime;
  }
  if (reparse && !follow_link) {
    out.kind = FileStat::Kind::Link;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = FileStat::Kind::Directory;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    out.kind = FileStat::Kind::Other;
  } else {
    out.kind = FileStat::Kind::Regular;
  }
  out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  out.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0644u;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns ticks since 1601; file_clock has an epoch and a unit of its own.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  constexpr std::int64_t ticks_1601_to_1970 = 116'444'736'000'000'000;
  const std::chrono::sys_time<Ticks> written{Ticks(static_cast<std::int64_t>(ticks) - ticks_1601_to_1970)};
  out.mtime = std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(written));
  return out;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool process_exists(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;  // another user's process: it runs
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

std::optional<fs::path> program_dir() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    if (n < exe.size()) return fs::path(exe.substr(0, n)).parent_path();
    exe.resize(exe.size() * 2);  // a long path was cut short
  }
}

std::optional<fs::path> account_home_dir() {
  if (auto profile = known_folder(FOLDERID_Profile)) return profile;
  return std::nullopt;
}

PathRoot path_root_of_text(std::string_view utf8_text) { return windows_path_root(utf8_text); }

PathRoot path_root(const fs::path& path) { return windows_path_root(std::wstring_view(path.native())); }

namespace {

// "\\server" without a share, a device form: the system's to read, never the current drive's.
bool starts_with_two_separators(const std::wstring& p) {
  return p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

}  // namespace

fs::path absolute_path(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (path_root(path).absolute() || starts_with_two_separators(path.native())) return path;
  return fs::absolute(path, ec);
}

fs::path normal_path(const fs::path& path) {
  if (path_root(path).absolute()) return normal_absolute(path);
  return starts_with_two_separators(path.native()) ? path : path.lexically_normal();
}

std::string folder_key(const fs::path& path) {
  std::wstring key = normal_path(path).native();
  for (wchar_t& c : key)
    if (c == L'/') c = L'\\';
  // A doubled separator past the root is one; the root's own (C:\, \\server\share) stays.
  const std::size_t keep = share_root_length(key) ? 2 : 0;
  std::wstring single;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (i < keep || key[i] != L'\\' || single.empty() || single.back() != L'\\') single += key[i];
  const PathRoot form = windows_path_root(std::wstring_view(single));
  const std::size_t root = std::max<std::size_t>(form.form == PathForm::Drive ? 3 : form.name_length, 1);
  while (single.size() > root && single.back() == L'\\') single.pop_back();
  // Names compare as the system compares them: in upper case, by its own table.
  if (!single.empty())
    CharUpperBuffW(single.data(), static_cast<DWORD>(single.size()));
  return utf8_of(fs::path(single));
}

bool is_name_the_system_alters(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return name != "." && name != "..";
  // The device names hold whatever follows the first dot, and blanks before it.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (stem == device) return true;
  }
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  // COM1 to COM9, and the superscript ones Windows also keeps for ports.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

char32_t to_lower_code_point(char32_t cp) {
  wchar_t in[2];
  int n = 0;
  if (cp < 0x10000) {
    in[n++] = static_cast<wchar_t>(cp);
  } else if (cp <= 0x10FFFF) {
    in[n++] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[n++] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    return cp;
  }
  wchar_t out[4];
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1) return static_cast<char32_t>(out[0]);
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  return cp;
}

namespace {
std::mutex stop_mu;
std::function<void()> stop_handler;
bool stop_pending = false;

// How long a closed console, a logoff or a shutdown is held off while the stop runs: longer than
// an orderly end takes, and the system's own limit (5 seconds for a closed console) ends it anyway.
constexpr DWORD kStopPatienceMs = 10'000;

void run_stop() {
  std::function<void()> handler;
  {
    std::lock_guard lock(stop_mu);
    if (!stop_handler) {
      stop_pending = true;
      return;
    }
    handler = std::move(stop_handler);
    stop_handler = nullptr;
  }
  std::thread(handler).detach();
}
}  // namespace

BOOL WINAPI console_stop_handler(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      run_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns, wherever its writes stand: the stop
      // gets its time first, and the process's own end cuts the wait short.
      run_stop();
      Sleep(kStopPatienceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

void prepare_console_stop() { SetConsoleCtrlHandler(console_stop_handler, TRUE); }

void on_console_stop(std::function<void()> on_stop) {
  bool pending = false;
  {
    std::lock_guard lock(stop_mu);
    stop_handler = std::move(on_stop);
    pending = stop_pending;
  }
  if (pending) run_stop();
}

namespace {

// Lines go to standard output from one writer thread, in order. A caller waits for its own line a
// moment at most: a reader that stopped reading holds the writer in WriteFile, never a caller,
// and the lines that come meanwhile are dropped. Windows has no per-handle non-blocking write
// that leaves the pipe's other users alone (PIPE_NOWAIT changes the pipe for every handle to it,
// and needs an access standard output may not have), and a console can hold a write as well.
class StdoutWriter {
 public:
  StdoutWriter() { std::thread([this] { run(); }).detach(); }

  void write(std::string_view line) {
    std::unique_lock lock(mu_);
    if (stuck_ || queued_bytes_ + line.size() > kQueueLimit) return;
    queue_.emplace_back(line);
    queued_bytes_ += line.size();
    const std::uint64_t mine = ++submitted_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kPatience, [&] { return written_ >= mine; })) stuck_ = true;
  }

 private:
  static constexpr std::size_t kQueueLimit = 1 << 20;
  static constexpr std::chrono::milliseconds kPatience{200};

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.size();
      lock.unlock();
      write_all(line);
      lock.lock();
      ++written_;
      stuck_ = false;
      cv_.notify_all();
    }
  }

  static void write_all(std::string_view line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (!line.empty()) {
      DWORD wrote = 0;
      if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) || wrote == 0) return;
      line.remove_prefix(wrote);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
  bool stuck_ = false;
};

}  // namespace

void write_stdout_nonblocking(std::string_view line) {
  // Never destroyed: at exit its thread may still sit in a write nobody reads.
  static StdoutWriter* const writer = new StdoutWriter;
  writer->write(line);
}

void ignore_broken_pipes() {}  // Windows reports a gone reader as an error, never a signal

void close_what_is_made() {}

// Not abort(): in a GUI program msvcrt's abort shows a "Runtime Error" box and keeps the process,
// with whatever it was writing, alive until someone dismisses it.
void end_process_now() {
  TerminateProcess(GetCurrentProcess(), FAIL_FAST_EXIT_CODE);
  // Terminating the current process does not return; should the call be refused, leave anyway.
  ExitProcess(FAIL_FAST_EXIT_CODE);
}

// ---- copies of many files, made durable together ----

SystemCopy copy_by_system(File&, File&, std::error_code& ec) {
  ec.clear();
  return SystemCopy::NotOffered;
}

namespace {

bool flush_one(const fs::path& path, std::error_code& ec) {
  HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  if (!ok) ec = last_error();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok;
}

}  // namespace

bool flush_written(const std::vector<fs::path>& files, const std::vector<fs::path>&, std::error_code& ec,
                   fs::path& failed_at) {
  for (const auto& file : files) {
    if (!flush_one(file, ec)) {
      failed_at = file;
      return false;
    }
  }
  ec.clear();
  return true;
}

}  // namespace tolvane::platform
