#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::platform {

namespace {

// A negative wait becomes 0, an immediate look, since poll() takes a negative timeout as forever.
// Long waits are cut, 90,000 ms to 60,000, so a timeout may come before the time asked for.
int poll_one(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  const long long ms = wait.count() < 0 ? 0 : wait.count();
  while (true) {
    const int rc = ::poll(&p, 1, static_cast<int>(ms > 60'000 ? 60'000 : ms));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

}  // namespace

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Appends what one recv() gives, at most 4096 bytes. End covers a closed peer and errors alike;
// max must be above 0, as a zero-length recv() returns 0 and would read as End.
LoopbackConnection::Read LoopbackConnection::read_available(std::string* into, std::size_t max) {
  if (fd_ < 0) return Read::End;
  char buf[4096];
  for (;;) {
    // The accepted socket is a blocking one, so MSG_DONTWAIT is what keeps this call from waiting.
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Nothing;
    if (n <= 0) return Read::End;
    into->append(buf, static_cast<std::size_t>(n));
    return Read::Data;
  }
}

void LoopbackConnection::answer(std::string_view bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    if (poll_one(fd_, POLLOUT, std::chrono::seconds(5)) <= 0) break;
    // send() may take only part: of 10,000 bytes, 4,000 taken leave 6,000 for the next turn.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  close();
}

std::unique_ptr<LoopbackListener> LoopbackListener::open(int port, std::string* error) {
  // Non-blocking, so accept4() returns at once if the client that woke poll() has gone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  // Lets a new sign-in take the port while connections of the last one linger in TIME_WAIT; on
  // Linux it never lets two listeners share the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // Port 0 lets the system choose, so the real number is read back from the socket.
  socklen_t len = sizeof addr;
  int bound = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, bound));
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LoopbackListener::Wait LoopbackListener::accept(std::chrono::milliseconds wait,
                                                std::unique_ptr<LoopbackConnection>* connection, std::string* error) {
  if (fd_ < 0) {
    if (error) *error = std::strerror(EBADF);
    return Wait::Failed;
  }
  const int ready = poll_one(fd_, POLLIN, wait);
  if (ready < 0) {
    if (error) *error = std::strerror(errno);
    return Wait::Failed;
  }
  if (ready == 0) return Wait::Timeout;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The peer gave up between the wake-up and the accept: nothing to take yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return Wait::Timeout;
    if (error) *error = std::strerror(errno);
    return Wait::Failed;
  }
  *connection = std::make_unique<LoopbackConnection>(fd);
  return Wait::Connection;
}

// Connection means only that something is ready, be it a new client or a watched connection with
// data or an end; nothing is accepted or read here. The caller finds out which by trying accept()
// and read_available().
LoopbackListener::Wait LoopbackListener::wait_any(std::chrono::milliseconds wait,
                                                  const std::vector<const LoopbackConnection*>& watched,
                                                  std::string* error) {
  if (fd_ < 0) {
    if (error) *error = std::strerror(EBADF);
    return Wait::Failed;
  }
  std::vector<pollfd> fds{{static_cast<int>(fd_), POLLIN, 0}};
  for (const LoopbackConnection* c : watched)
    if (c && c->fd_ >= 0) fds.push_back({static_cast<int>(c->fd_), POLLIN, 0});
  const long long ms = std::clamp<long long>(wait.count(), 0, 60'000);
  for (;;) {
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      if (error) *error = std::strerror(errno);
      return Wait::Failed;
    }
    return rc == 0 ? Wait::Timeout : Wait::Connection;
  }
}

}  // namespace tolvane::platform
