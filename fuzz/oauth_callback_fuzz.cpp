// The OAuth redirect the browser sends to the loopback listener: any request head is answered
// and, unless it carries this login's state, never ends the login. Each run sends the fuzzed
// request and then the real redirect over real loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz_support.hpp"
#include "online/nexus_login.hpp"

using namespace tolvane;

namespace {

constexpr const char* STATE = "Vq3kP9xZr2LmT7wY";

// Sends one request and reads the answer until the listener closes the connection.
void send_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string request(fuzz::as_text(data, size));
  std::string error;
  auto listener = platform::LoopbackListener::open(0, &error);
  if (!listener) std::abort();
  const int port = listener->port();
  std::thread browser([port, &request] {
    send_request(port, request);
    send_request(
        port, std::string("GET ") + NEXUS_CALLBACK_PATH + "?code=real&state=" + STATE + " HTTP/1.1\r\n\r\n");
  });
  auto result = await_oauth_callback(std::move(listener), STATE);
  if (result) {
    const bool could_carry_state =
        request.find(STATE) != std::string::npos || request.find_first_of("%+") != std::string::npos;
    if (result.value().code != "real" && !could_carry_state)
      fuzz::property_failed("a request without the state ended the login");
    result.value().connection->answer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  }
  browser.join();
  return 0;
}
