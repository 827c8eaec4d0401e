#include "platform/files.hpp"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <thread>

#include "platform/linux/owners.hpp"
#include "platform/linux/stand_ins.hpp"
#include "platform/path_grammar.hpp"

namespace tolvane::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// What a file the launcher writes may allow: never group or other write, whatever it copies the
// mode from (a game folder on a drive mounted 0777) or what the folder hands down. A folder with
// a default ACL ignores the umask, and the group bits asked for become the new file's mask, the
// most any named entry may do: without group write, no account named there may change the file.
mode_t written_mode(unsigned mode) { return static_cast<mode_t>(mode & 07777 & ~022u); }

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string utf8_of(const fs::path& path) { return path.string(); }

std::string generic_utf8_of(const fs::path& path) { return path.generic_string(); }

File::~File() {
  if (is_open()) ::close(fd_of(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), error_(other.error_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(fd_of(handle_));
    handle_ = other.handle_;
    error_ = other.error_;
    other.handle_ = kClosed;
  }
  return *this;
}

std::int64_t File::read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error_ = last_error();
    return -1;
  }
}

std::int64_t File::read_at(std::uint64_t offset, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(handle_), data, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error_ = last_error();
    return -1;
  }
}

bool File::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_of(handle_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = last_error();
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool File::sync() {
  if (::fsync(fd_of(handle_)) == 0) return true;
  error_ = last_error();
  return false;
}

std::optional<std::uint64_t> File::size() {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) {
    error_ = last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool File::set_mode(unsigned mode) {
  if (::fchmod(fd_of(handle_), written_mode(mode)) == 0) return true;
  error_ = last_error();
  return false;
}

std::optional<unsigned> File::mode() {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) {
    error_ = last_error();
    return std::nullopt;
  }
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool File::close() {
  if (!is_open()) return true;
  const int fd = fd_of(handle_);
  handle_ = kClosed;
  if (::close(fd) == 0) return true;
  error_ = last_error();
  return false;
}

std::intptr_t File::release() {
  const std::intptr_t h = handle_;
  handle_ = kClosed;
  return h;
}

File create_exclusive(const fs::path& path, unsigned mode, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, written_mode(mode));
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return File::adopt(fd);
}

File open_for_append(const fs::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return File::adopt(fd);
}

bool make_private_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  const PlaceChain chain = judge_place_chain(dir);
  switch (chain.verdict) {
    case ChainVerdict::Safe:
      break;
    case ChainVerdict::OpenAbove:
      ec = std::make_error_code(std::errc::permission_denied);
      return false;
    case ChainVerdict::ThroughFile:
      ec = std::make_error_code(std::errc::not_a_directory);
      return false;
    case ChainVerdict::Failed:
      ec = chain.error;
      return false;
  }
  // Down the resolved path from the root, each folder named relative to the one above it held
  // open: a folder another account made on the way (it may, below a sticky folder) or a link put
  // where a folder was made is never gone through.
  int held = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) {
    ec = last_error();
    return false;
  }
  for (const fs::path& part : chain.resolved.relative_path()) {
    if (part.empty()) continue;
    bool made = false;
    int next = ::openat(held, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      made = ::mkdirat(held, part.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
        ec = last_error();
        ::close(held);
        return false;
      }
      // Opened for reading when made here, to give it 0700 whatever the umask.
      next = ::openat(held, part.c_str(), (made ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      ec = last_error();
      if (errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(held, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      }
      ::close(held);
      return false;
    }
    ::close(held);
    held = next;
    struct stat st {};
    if (::fstat(held, &st) != 0) {
      ec = last_error();
      ::close(held);
      return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      ec = std::make_error_code(std::errc::permission_denied);
      ::close(held);
      return false;
    }
    // 0700 whatever the umask, and no ACL the folder above hands down.
    if (made && !close_made_folder(held)) {
      ec = last_error();
      ::close(held);
      return false;
    }
  }
  ::close(held);
  return true;
}

OwnFolderLook look_at_own_folder(const fs::path& dir, std::error_code& ec, PlaceChain* chain_out) {
  ec.clear();
  // The folders above first: the folder is found by its path again for every later use.
  const PlaceChain chain = judge_place_chain(dir);
  if (chain_out) *chain_out = chain;
  switch (chain.verdict) {
    case ChainVerdict::Safe:
      break;
    case ChainVerdict::OpenAbove:
      return OwnFolderLook::OpenAbove;
    case ChainVerdict::ThroughFile:
      return OwnFolderLook::ThroughFile;
    case ChainVerdict::Failed:
      ec = chain.error;
      return OwnFolderLook::Failed;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT) return OwnFolderLook::Missing;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0)
      return S_ISLNK(st.st_mode) ? OwnFolderLook::Link : OwnFolderLook::NotAFolder;
    ec = {err, std::generic_category()};
    return OwnFolderLook::Failed;
  }
  struct stat st {};
  std::string acl;
  std::optional<OtherWriter> writer;
  const bool seen = ::fstat(fd, &st) == 0 &&
                    (st.st_uid != ::geteuid() || (read_access_acl(fd, acl) && other_writer(st, acl, writer)));
  if (!seen) ec = last_error();
  ::close(fd);
  if (!seen) return OwnFolderLook::Failed;
  if (st.st_uid != ::geteuid()) return OwnFolderLook::OtherOwner;
  if (writer) return OwnFolderLook::OpenToOthers;
  return OwnFolderLook::Usable;
}

bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ec = last_error();
    return false;
  }
  ec.clear();
  return true;
}

void sync_folder(const fs::path& dir) {
  const int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<FileStat> stat_file(const fs::path& path, bool follow_link, std::error_code& ec) {
  if (look_fails_for_tests(path)) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  FileStat out;
  out.kind = S_ISREG(st.st_mode)   ? FileStat::Kind::Regular
             : S_ISDIR(st.st_mode) ? FileStat::Kind::Directory
             : S_ISLNK(st.st_mode) ? FileStat::Kind::Link
                                   : FileStat::Kind::Other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  namespace chrono = std::chrono;
  const auto since_epoch = chrono::duration_cast<chrono::system_clock::duration>(
      chrono::seconds(st.st_mtim.tv_sec) + chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.mtime = fs::file_time_type::clock::from_sys(chrono::system_clock::time_point(since_epoch));
  return out;
}

bool is_no_entry(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool look_error_may_pass(const std::error_code& ec) {
  using std::errc;
  for (errc held : {errc::too_many_symbolic_link_levels, errc::filename_too_long, errc::permission_denied,
                    errc::operation_not_permitted, errc::invalid_argument, errc::illegal_byte_sequence,
                    errc::value_too_large}) {
    if (ec == held) return false;
  }
  return true;
}

int process_id() { return static_cast<int>(::getpid()); }

bool process_exists(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> account_home_dir() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

bool is_name_the_system_alters(std::string_view) { return false; }

PathRoot path_root_of_text(std::string_view utf8_text) {
  return !utf8_text.empty() && utf8_text.front() == '/' ? PathRoot{PathForm::Posix, 0} : PathRoot{};
}

PathRoot path_root(const fs::path& path) { return path_root_of_text(path.native()); }

fs::path absolute_path(const fs::path& path, std::error_code& ec) { return fs::absolute(path, ec); }

fs::path normal_path(const fs::path& path) { return path.lexically_normal(); }

std::string folder_key(const fs::path& path) {
  std::string key = normal_path(path).native();
  // A backslash is a name's own character here; only "/" separates.
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

char32_t to_lower_code_point(char32_t cp) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return cp < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(cp))) : cp;
}

namespace {
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void prepare_console_stop() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_console_stop(std::function<void()> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    const sigset_t set = stop_signal_set();
    int sig = 0;
    sigwait(&set, &sig);
    on_stop();
  }).detach();
}

// A reader that stopped reading (a full pipe) or went away (a closed pipe) costs the line on
// standard output, never the process or the launcher's progress.
void write_stdout_nonblocking(std::string_view line) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  // The signal of a closed pipe is held back for this thread and taken back afterwards, so the
  // log stays harmless even where SIGPIPE was not ignored.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool raised = false;
  if (S_ISSOCK(st.st_mode)) {
    raised = ::send(STDOUT_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A description of our own, so the non-blocking flag never reaches the pipe's other users.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      raised = ::write(fd, line.data(), line.size()) < 0 && errno == EPIPE;
      ::close(fd);
    }
  } else {
    raised = ::write(STDOUT_FILENO, line.data(), line.size()) < 0 && errno == EPIPE;
  }
  if (raised && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void close_what_is_made() { ::umask(::umask(0) | 022); }

// SIGABRT: the process ends at once, and a core dump can be kept where the system keeps them.
void end_process_now() { std::abort(); }

// ---- copies of many files, made durable together ----

namespace {

// The handle of a File, lent for a system call and given back when the scope ends.
struct Lent {
  explicit Lent(File& file) : file(file), fd(static_cast<int>(file.release())) {}
  ~Lent() { file = File::adopt(fd); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  File& file;
  const int fd;
};

// What copy_file_range answers when it will not copy between these two files (most pairs of file
// systems, a kernel or a sandbox without the call, a file system refusing), as opposed to what
// reading and writing would meet as well (a full disk, an I/O error).
bool refused_here(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == EPERM || err == ETXTBSY;
}

}  // namespace

SystemCopy copy_by_system(File& in, File& out, std::error_code& ec) {
  const Lent from(in), to(out);
  bool any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from.fd, nullptr, to.fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    // A file whose size its file system does not know (procfs, sysfs) answers 0 at once however
    // much it holds: reading decides.
    if (n == 0) return any ? SystemCopy::Copied : SystemCopy::NotOffered;
    if (errno == EINTR) continue;
    if (refused_here(errno)) return SystemCopy::NotOffered;
    ec = last_error();
    return SystemCopy::Failed;
  }
}

bool flush_written(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                   std::error_code& ec, fs::path& failed_at) {
  std::vector<dev_t> synced;
  for (const auto& dir : folders) {
    const int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    bool ok = dfd >= 0 && ::fstat(dfd, &st) == 0;
    if (ok && std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
      ok = ::syncfs(dfd) == 0;
      if (ok) synced.push_back(st.st_dev);
    }
    if (!ok) {
      ec = last_error();
      failed_at = dir;
    }
    if (dfd >= 0) ::close(dfd);
    if (!ok) return false;
  }
  // syncfs reports a write error to the first syncfs of the file system that sees it only (and
  // to none before Linux 5.8): another program's sync may have taken it. A file's own wait
  // reports the error of that file to the first to ask through it. The data is on the disk by
  // now, so the wait (unlike fsync, no device flush) costs little but the open, which a few
  // threads share.
  const std::size_t n = files.size();
  const std::size_t lanes = std::min<std::size_t>({n, 4, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::pair<std::size_t, std::error_code>> first_failure(lanes, {n, {}});
  const auto check = [&](std::size_t lane) {
    for (std::size_t i = lane * n / lanes; i < (lane + 1) * n / lanes; ++i) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool ok = fd >= 0 && ::sync_file_range(fd, 0, 0,
                                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                       SYNC_FILE_RANGE_WAIT_AFTER) == 0;
      if (!ok) first_failure[lane] = {i, last_error()};
      if (fd >= 0) ::close(fd);
      if (!ok) return;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t lane = 1; lane < lanes; ++lane) helpers.emplace_back(check, lane);
  if (lanes > 0) check(0);
  for (auto& t : helpers) t.join();
  for (const auto& [index, error] : first_failure) {
    if (index < n) {
      ec = error;
      failed_at = files[index];
      return false;
    }
  }
  ec.clear();
  return true;
}

}  // namespace tolvane::platform
