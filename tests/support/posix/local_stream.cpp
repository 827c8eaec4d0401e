// The local stream endpoint as a Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/local_stream.hpp"

namespace tolvane::test {

// A descriptor of -1 means not open. The server talks to one peer at a time; filler is used only
// when the queue is to be full.
struct LocalStreamServer::Impl {
  std::filesystem::path path;
  int listen_fd = -1;
  int filler = -1;
  int peer = -1;
};

namespace {
bool wait_in(int fd, std::chrono::milliseconds limit) {
  pollfd pfd{fd, POLLIN, 0};
  // A hang-up also counts as ready, so true may mean that the other end has closed. poll skips a
  // negative descriptor, so without a peer this waits out the limit and answers false.
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}
}  // namespace

LocalStreamServer::LocalStreamServer(const std::filesystem::path& endpoint, bool full)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = endpoint;
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, full ? 0 : 8) != 0) {
    ::close(impl_->listen_fd);
    throw std::runtime_error("cannot listen on " + endpoint.string());
  }
  // With no room left in the queue, a blocking connect waits for an accept that never comes.
  if (full) {
    // Linux still queues one connection with a backlog of 0; filler takes that place and keeps it
    // until the destructor closes it.
    impl_->filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(impl_->filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot fill the queue of " + endpoint.string());
  }
}

LocalStreamServer::~LocalStreamServer() {
  drop_peer();
  if (impl_->filler >= 0) ::close(impl_->filler);
  ::close(impl_->listen_fd);
  ::unlink(impl_->path.c_str());
}

bool LocalStreamServer::accept(std::chrono::milliseconds limit) {
  // The former peer is closed first, even if no new one comes within the limit.
  drop_peer();
  if (!wait_in(impl_->listen_fd, limit)) return false;
  impl_->peer = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return impl_->peer >= 0;
}

bool LocalStreamServer::readable(std::chrono::milliseconds limit) { return wait_in(impl_->peer, limit); }

std::size_t LocalStreamServer::read_some(void* data, std::size_t size) {
  const ssize_t got = ::recv(impl_->peer, data, size, 0);
  // A closed connection and a failed read both give 0.
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool LocalStreamServer::read_exact(void* data, std::size_t size) {
  // MSG_WAITALL blocks until size bytes are there; a peer that closes early leaves the count
  // short, which gives false.
  return size == 0 || ::recv(impl_->peer, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

bool LocalStreamServer::write(std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
  // program. A partly sent message counts as failed.
  return ::send(impl_->peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void LocalStreamServer::drop_peer() {
  if (impl_->peer >= 0) ::close(impl_->peer);
  impl_->peer = -1;
}

std::filesystem::path discord_endpoint(const std::filesystem::path& runtime) { return runtime / "discord-ipc-0"; }

}  // namespace tolvane::test
