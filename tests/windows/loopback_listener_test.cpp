// The OAuth redirect listener over Winsock, with a real client socket on 127.0.0.1.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/loopback_listener.hpp"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    closesocket(s_);
    WSACleanup();
  }
  bool connected() const { return connected_; }
  void send_text(const std::string& text) { ::send(s_, text.data(), static_cast<int>(text.size()), 0); }
  // Everything up to the server's end.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (int n; (n = recv(s_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
};

TEST(LoopbackListener, AcceptsOnLoopbackReadsTheRequestAndAnswersOnce) {
  std::string error;
  auto listener = LoopbackListener::open(0, &error);
  ASSERT_TRUE(listener) << error;
  ASSERT_GT(listener->port(), 0);

  std::unique_ptr<LoopbackConnection> conn;
  EXPECT_EQ(listener->accept(50ms, &conn, &error), LoopbackListener::Wait::Timeout);

  Client client(listener->port());
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(listener->accept(20s, &conn, &error), LoopbackListener::Wait::Connection) << error;
  std::string request;
  EXPECT_EQ(conn->read_available(&request, 4096), LoopbackConnection::Read::Nothing);
  client.send_text("GET /callback?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_EQ(listener->wait_any(20s, {conn.get()}, &error), LoopbackListener::Wait::Connection) << error;
  ASSERT_TRUE(wintest::wait_for([&] {
    return conn->read_available(&request, 4096) == LoopbackConnection::Read::Data &&
           request.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(request, "GET /callback?code=abc HTTP/1.1\r\n\r\n");
  conn->answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(LoopbackListener, ClosedPeerIsSeenAsTheEnd) {
  auto listener = LoopbackListener::open(0, nullptr);
  ASSERT_TRUE(listener);
  std::unique_ptr<LoopbackConnection> conn;
  {
    Client client(listener->port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(listener->accept(20s, &conn, nullptr), LoopbackListener::Wait::Connection);
  }
  std::string into;
  EXPECT_TRUE(wintest::wait_for([&] { return conn->read_available(&into, 4096) == LoopbackConnection::Read::End; }));
}

TEST(LoopbackListener, SecondListenerOnTheSamePortIsRefused) {
  auto first = LoopbackListener::open(0, nullptr);
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(LoopbackListener::open(first->port(), &error));
  EXPECT_FALSE(error.empty());

  // Nor may another program slip in beside it with SO_REUSEADDR.
  SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL on = TRUE;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(first->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  closesocket(other);

  const int port = first->port();
  first.reset();
  auto again = LoopbackListener::open(port, &error);
  EXPECT_TRUE(again) << error;
}

TEST(LoopbackListener, ClosedListenerFailsItsWaits) {
  auto listener = LoopbackListener::open(0, nullptr);
  ASSERT_TRUE(listener);
  listener->close();
  std::unique_ptr<LoopbackConnection> conn;
  std::string error;
  EXPECT_EQ(listener->accept(10ms, &conn, &error), LoopbackListener::Wait::Failed);
  EXPECT_EQ(listener->wait_any(10ms, {}, &error), LoopbackListener::Wait::Failed);
}

}  // namespace
}  // namespace tolvane::platform
