// A bare TCP connection to a loopback port, for tests that talk to a server byte by byte: partial
// requests, idle connections, answers read as they come.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::test {

class RawConnection {
 public:
  explicit RawConnection(int port);  // to 127.0.0.1:port
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;
  bool send(std::string_view bytes);
  void shutdown_send();
  // Whether bytes arrive within limit.
  bool readable(std::chrono::milliseconds limit);
  // What the next read brings, up to max bytes; empty at the end.
  std::string receive(std::size_t max);
  // Everything until the peer closes.
  std::string receive_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::test
