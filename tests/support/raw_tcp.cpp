/*
 * Connects a blocking Asio socket to a loopback port and passes raw bytes over it. Failures are
 * reported through return values: the constructor notes whether the connect worked, so callers
 * check connected() before they send or read. Reads return what has arrived, and receive_all
 * repeats them until one comes back empty.
 */
#include "support/raw_tcp.hpp"

#include <asio.hpp>
#include <thread>

namespace tolvane::test {

struct RawConnection::Impl {
  asio::io_context io;
  // Declared after io because it is built on it and must be destroyed before it.
  asio::ip::tcp::socket socket{io};
  bool connected = false;
};

RawConnection::RawConnection(int port) : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  impl_->socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  impl_->connected = !ec;
}

RawConnection::~RawConnection() = default;

bool RawConnection::connected() const { return impl_->connected; }

bool RawConnection::send(std::string_view bytes) {
  std::error_code ec;
  // asio::write repeats partial sends, so true means the system took all the bytes, not that the
  // peer read them.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// Ends only the sending side: the peer sees the end of the input while its answer can still be
// received.
void RawConnection::shutdown_send() {
  std::error_code ec;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

bool RawConnection::readable(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    // Only asks how many bytes are waiting and consumes none. An orderly close leaves the count at
    // 0 without an error, so it is answered with false once the limit is over.
    if (impl_->socket.available(ec) > 0 || ec) return !ec;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string RawConnection::receive(std::size_t max) {
  std::string out(max, '\0');
  std::error_code ec;
  const std::size_t got = impl_->socket.read_some(asio::buffer(out), ec);
  // Asio reports the end of the stream as an error, so a close and a failure both give an empty
  // string.
  out.resize(ec ? 0 : got);
  return out;
}

std::string RawConnection::receive_all() {
  std::string out;
  for (std::string chunk = receive(4096); !chunk.empty(); chunk = receive(4096)) out += chunk;
  return out;
}

}  // namespace tolvane::test
