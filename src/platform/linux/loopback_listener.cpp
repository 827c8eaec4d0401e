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

LoopbackConnection::Head LoopbackConnection::read_head(std::size_t max_bytes, std::chrono::milliseconds read_timeout) {
  Head head;
  if (fd_ < 0) return head;
  char buf[2048];
  // One budget for the whole head, so a peer that drips bytes cannot hold the listener either.
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;
  while (head.bytes.size() < max_bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll_one(fd_, POLLIN, left) <= 0) break;  // out of time, or failed
    const std::size_t want = std::min(sizeof buf, max_bytes - head.bytes.size());
    const ssize_t n = ::recv(fd_, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Look for the end of the head across the seam of the previous chunk too.
    const std::size_t from = head.bytes.size() >= 3 ? head.bytes.size() - 3 : 0;
    head.bytes.append(buf, static_cast<std::size_t>(n));
    const auto end = head.bytes.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      head.bytes.resize(end + 4);
      head.complete = true;
      break;
    }
  }
  return head;
}

void LoopbackConnection::answer(std::string_view bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    if (poll_one(fd_, POLLOUT, std::chrono::seconds(5)) <= 0) break;
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  close();
}

std::unique_ptr<LoopbackListener> LoopbackListener::open(int port, std::string* error) {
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

}  // namespace tolvane::platform
