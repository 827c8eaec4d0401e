// The loopback listener over Winsock. SO_EXCLUSIVEADDRUSE: no other program can bind the same
// port beside it and take the browser's redirect.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/loopback_listener.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// WSAStartup must succeed before the first socket call. The static runs it once, even with several
// threads arriving together, and keeps its answer, so a failure is not tried again.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Winsock's error is copied to the thread's last error, where last_error_text looks. Call it
// before any cleanup that could overwrite the code.
std::string socket_error_text() {
  SetLastError(static_cast<DWORD>(WSAGetLastError()));
  return last_error_text();
}

// The classes keep a socket as an intptr_t, with -1, the value of INVALID_SOCKET, for closed.
SOCKET sock(std::intptr_t s) { return static_cast<SOCKET>(s); }

// Above zero when ready, 0 on timeout, negative on failure. A negative wait becomes 0, since
// WSAPoll would take it as forever, and a long one is cut: 90,000 ms times out after 60,000.
int poll_one(SOCKET s, short events, std::chrono::milliseconds wait) {
  WSAPOLLFD p{s, events, 0};
  const long long ms = wait.count() < 0 ? 0 : wait.count();
  return WSAPoll(&p, 1, static_cast<INT>(ms > 60'000 ? 60'000 : ms));
}

}  // namespace

LoopbackConnection::~LoopbackConnection() { close(); }

// Setting -1 makes a second call harmless, as when the destructor follows answer.
void LoopbackConnection::close() {
  if (fd_ != -1) {
    closesocket(sock(fd_));
    fd_ = -1;
  }
}

// Takes at most 4096 bytes a call, even with max at 10,000, so the caller repeats until Nothing or
// End. max must be above 0: an empty recv returns 0, which reads as End.
LoopbackConnection::Read LoopbackConnection::read_available(std::string* into, std::size_t max) {
  if (fd_ == -1) return Read::End;
  // Winsock has no per-call "don't wait": a zero-time poll says whether recv would block.
  const int ready = poll_one(sock(fd_), POLLRDNORM, std::chrono::milliseconds(0));
  if (ready == 0) return Read::Nothing;
  if (ready < 0) return Read::End;
  char buf[4096];
  const int n = ::recv(sock(fd_), buf, static_cast<int>(std::min(sizeof buf, max)), 0);
  if (n <= 0) return Read::End;
  into->append(buf, static_cast<std::size_t>(n));
  return Read::Data;
}

// send may take only part of the bytes, so done marks where the next round starts. Each round
// waits up to five seconds for room; a timeout or error drops the rest. The connection is closed
// either way.
void LoopbackConnection::answer(std::string_view bytes) {
  std::size_t done = 0;
  while (fd_ != -1 && done < bytes.size()) {
    if (poll_one(sock(fd_), POLLWRNORM, std::chrono::seconds(5)) <= 0) break;
    const int n = ::send(sock(fd_), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Ends the sending side first, so the peer sees the end of the answer after the bytes already
  // queued.
  if (fd_ != -1) ::shutdown(sock(fd_), SD_SEND);
  close();
}

std::unique_ptr<LoopbackListener> LoopbackListener::open(int port, std::string* error) {
  if (!winsock_ready()) {
    if (error) *error = socket_error_text();
    return nullptr;
  }
  // Not inheritable: a child process holding a copy would keep the port taken after close.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (error) *error = socket_error_text();
    return nullptr;
  }
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    if (error) *error = socket_error_text();
    closesocket(s);
    return nullptr;
  }
  // With port 0 the system picks a free one, and getsockname tells which.
  int len = sizeof addr;
  int bound = port;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(static_cast<std::intptr_t>(s), bound));
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ != -1) {
    closesocket(sock(fd_));
    fd_ = -1;
  }
}

LoopbackListener::Wait LoopbackListener::accept(std::chrono::milliseconds wait,
                                                std::unique_ptr<LoopbackConnection>* connection, std::string* error) {
  if (fd_ == -1) {
    if (error) *error = "the listener is closed";
    return Wait::Failed;
  }
  const int ready = poll_one(sock(fd_), POLLRDNORM, wait);
  if (ready < 0) {
    if (error) *error = socket_error_text();
    return Wait::Failed;
  }
  if (ready == 0) return Wait::Timeout;
  SOCKET c = ::accept(sock(fd_), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // The client may give up between the poll and accept. The listener still works, so this counts
    // as a Timeout, possibly before wait has run out.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return Wait::Timeout;
    if (error) *error = socket_error_text();
    return Wait::Failed;
  }
  *connection = std::make_unique<LoopbackConnection>(static_cast<std::intptr_t>(c));
  return Wait::Connection;
}

// Accepts and reads nothing: Connection means that a client is waiting or a watched connection has
// data or has ended. The caller finds out which through accept and read_available.
LoopbackListener::Wait LoopbackListener::wait_any(std::chrono::milliseconds wait,
                                                  const std::vector<const LoopbackConnection*>& watched,
                                                  std::string* error) {
  if (fd_ == -1) {
    if (error) *error = "the listener is closed";
    return Wait::Failed;
  }
  std::vector<WSAPOLLFD> fds{{sock(fd_), POLLRDNORM, 0}};
  // Null and closed entries are left out, so the list may hold connections already answered.
  for (const LoopbackConnection* c : watched)
    if (c && c->fd_ != -1) fds.push_back({sock(c->fd_), POLLRDNORM, 0});
  const long long ms = wait.count() < 0 ? 0 : (wait.count() > 60'000 ? 60'000 : wait.count());
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms));
  if (rc == SOCKET_ERROR) {
    if (error) *error = socket_error_text();
    return Wait::Failed;
  }
  return rc == 0 ? Wait::Timeout : Wait::Connection;
}

}  // namespace tolvane::platform
