// A small TCP listener on the IPv4 loopback address: the browser's redirect at the end of an
// OAuth sign-in arrives here. One wait covers the listener and every connection still being read,
// so the caller serves them side by side; each gets one answer and is closed.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

class LoopbackConnection {
 public:
  // Takes the system's socket (a descriptor here, a SOCKET on Windows).
  explicit LoopbackConnection(std::intptr_t socket) : fd_(socket) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Appends what has arrived, at most max bytes, to *into without waiting. End: the peer closed
  // its side or the connection failed.
  enum class Read { Data, Nothing, End };
  Read read_available(std::string* into, std::size_t max);
  // Writes everything (failures are ignored: the browser may be gone) and closes.
  void answer(std::string_view bytes);
  void close();

 private:
  friend class LoopbackListener;
  std::intptr_t fd_ = -1;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1:port (never another address; 0 picks a free port) and listens. nullptr with the system's text in
  // *error when the port cannot be had.
  static std::unique_ptr<LoopbackListener> open(int port, std::string* error);
  ~LoopbackListener();  // closes the socket
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  enum class Wait { Connection, Timeout, Failed };
  // Waits at most `wait` for the next connection. On Failed, *error holds the system's text.
  Wait accept(std::chrono::milliseconds wait, std::unique_ptr<LoopbackConnection>* connection, std::string* error);
  // Waits at most `wait` until a connection waits to be accepted or one of `watched` has bytes
  // (or its end) to read: Connection then, else Timeout; on Failed, *error holds the system's text.
  Wait wait_any(std::chrono::milliseconds wait, const std::vector<const LoopbackConnection*>& watched,
                std::string* error);
  void close();
  bool is_open() const { return fd_ != -1; }

 private:
  LoopbackListener(std::intptr_t socket, int port) : fd_(socket), port_(port) {}
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::platform
