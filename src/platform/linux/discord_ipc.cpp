// Discord IPC over Unix sockets. Every wait polls the socket together with the waker's eventfd,
// so a stop never waits for a peer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/discord_ipc.hpp"
#include "platform/place_chain.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct IpcWaker::Handle {
  int fd = -1;
};

IpcWaker::IpcWaker() : handle_(std::make_unique<Handle>()) {
  handle_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handle_->fd < 0) std::abort();  // out of descriptors at start-up: nothing sensible goes on
}

IpcWaker::~IpcWaker() { ::close(handle_->fd); }

void IpcWaker::fire() {
  const std::uint64_t one = 1;
  (void)!::write(handle_->fd, &one, sizeof one);
}

void IpcWaker::reset() {
  std::uint64_t count = 0;
  (void)!::read(handle_->fd, &count, sizeof count);
}

bool IpcWaker::fired() const {
  pollfd pfd{handle_->fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

namespace {

enum class Ready { Yes, TimedOut, Woken, Failed };

// Waits until fd is ready for events, the deadline passes or the waker fires.
Ready wait_for(int fd, short events, Clock::time_point deadline, const IpcWaker& waker) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::TimedOut;
    pollfd fds[2] = {{waker.handle().fd, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left > 60'000 ? 60'000 : left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Failed;
    if (fds[0].revents) return Ready::Woken;
    if (n > 0) return Ready::Yes;
  }
}

class UnixStream final : public IpcStream {
 public:
  UnixStream(int fd, std::shared_ptr<const IpcWaker> waker) : fd_(fd), waker_(std::move(waker)) {}
  ~UnixStream() override { ::close(fd_); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  bool write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) override {
    const char* p = static_cast<const char*>(data);
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
      // MSG_NOSIGNAL: a client that went away is an error value, not a SIGPIPE.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, deadline, *waker_) == Ready::Yes)
          continue;
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) override {
    char* p = static_cast<char*>(data);
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
      if (wait_for(fd_, POLLIN, deadline, *waker_) != Ready::Yes) return false;
      const ssize_t n = ::recv(fd_, p, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::shared_ptr<const IpcWaker> waker_;
};

// The runtime folder is private only as the XDG rules make it: a folder (not a link) of this
// user's with mode 0700 (with an access ACL, its group bits are the mask, which then leaves no
// entry any right), below folders no other account may change (the socket is found by its path on
// every connect). Any other is looked at as a shared folder would be.
bool is_private_runtime_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700 && judge_place_chain(dir).verdict == ChainVerdict::Safe;
}

// The folder the endpoints live in, and whether it is the user's own runtime folder.
std::pair<fs::path, bool> endpoint_folder() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v) return {fs::path(v), is_private_runtime_folder(v)};
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) return {fs::path(v), false};
  }
  return {fs::path("/tmp"), false};
}

// Only a socket of this user's is spoken to, in any folder: in a shared one another local user can
// make a socket of the expected name and read what the launcher sends, and a folder judged private
// may still hold one left by an account that could write there once. In the user's private runtime
// folder a link (to a Flatpak or Snap client's socket, as players make them) is followed; in a shared
// folder the link is another account's to change, and is not taken.
bool owned_socket(const fs::path& path, bool follow_link) {
  struct stat st {};
  return (follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// The look above goes by path, and the entry can change before the connect: the listener's own
// credentials, which the kernel took when it started to listen, decide.
bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer &&
         peer.uid == ::geteuid();
}

// One connect attempt with the deadline: a listener whose queue is full answers EAGAIN, which is
// tried again until the deadline, a wake-up, or room in the queue.
int connect_one(const fs::path& path, Clock::time_point deadline, const IpcWaker& waker, std::string* error) {
  const std::string text = path.string();
  sockaddr_un addr{};
  if (text.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    Ready ready = Ready::Failed;
    if (err == EAGAIN) {
      // No readiness to poll for on a full queue: look again shortly, waking on a stop.
      ready = wait_for(-1, 0, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)), waker);
      if (ready == Ready::TimedOut && Clock::now() < deadline) continue;
    } else if (err == EINPROGRESS) {
      ready = wait_for(fd, POLLOUT, deadline, waker);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (ready == Ready::Yes && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0)
        return fd;
      if (ready == Ready::Yes) err = so_error;
    }
    if (ready == Ready::TimedOut) *error = text + ": no answer in time";
    else if (ready == Ready::Woken) *error = "stopped";
    else if (err != ENOENT) *error = text + ": " + std::strerror(err);
    ::close(fd);
    return -1;
  }
}

}  // namespace

std::vector<fs::path> discord_ipc_candidates() {
  const fs::path base = endpoint_folder().first;
  std::vector<fs::path> out;
  for (const fs::path& folder : {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"}) {
    for (int i = 0; i < 10; ++i) out.push_back(folder / ("discord-ipc-" + std::to_string(i)));
  }
  return out;
}

std::unique_ptr<IpcStream> discord_ipc_connect(std::chrono::milliseconds timeout,
                                               std::shared_ptr<const IpcWaker> waker, std::string* error) {
  const bool private_folder = endpoint_folder().second;
  const auto deadline = Clock::now() + timeout;
  std::string last = "no Discord IPC socket found";
  for (const fs::path& path : discord_ipc_candidates()) {
    if (waker->fired()) {
      last = "stopped";
      break;
    }
    if (!owned_socket(path, private_folder)) continue;
    const int fd = connect_one(path, deadline, *waker, &last);
    if (fd >= 0 && !peer_is_this_user(fd)) {
      // The socket was swapped between the look and the connect.
      ::close(fd);
      last = path.string() + ": answered by another user's program";
      continue;
    }
    if (fd >= 0) return std::make_unique<UnixStream>(fd, std::move(waker));
    if (Clock::now() >= deadline) break;
  }
  if (error) *error = last;
  return nullptr;
}

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace tolvane::platform
