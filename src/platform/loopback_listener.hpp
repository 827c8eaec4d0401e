// A small blocking TCP listener on the IPv4 loopback address: the browser's redirect at the end
// of an OAuth sign-in arrives here. One connection at a time: accept, read the request head,
// write one answer, close.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

class LoopbackConnection {
 public:
  // Takes the system's socket (a descriptor here, a SOCKET on Windows).
  explicit LoopbackConnection(std::intptr_t socket) : fd_(socket) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Reads until the end of the request head ("\r\n\r\n") or max_bytes, whichever comes first,
  // giving up when read_timeout has passed since the call. complete tells whether the end of the
  // head was seen.
  struct Head {
    std::string bytes;
    bool complete = false;
  };
  Head read_head(std::size_t max_bytes, std::chrono::milliseconds read_timeout);
  // Writes everything (failures are ignored: the browser may be gone) and closes.
  void answer(std::string_view bytes);
  void close();

 private:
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
  void close();
  bool is_open() const { return fd_ != -1; }

 private:
  LoopbackListener(std::intptr_t socket, int port) : fd_(socket), port_(port) {}
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::platform
