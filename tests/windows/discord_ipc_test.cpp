// The Discord IPC stream against a named-pipe server in the test standing where the client
// listens: \\.\pipe\discord-ipc-0.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/discord_ipc.hpp"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string frame(std::uint32_t op, const std::string& json) {
  std::string out(8, '\0');
  const std::uint32_t len = static_cast<std::uint32_t>(json.size());
  std::memcpy(out.data(), &op, 4);
  std::memcpy(out.data() + 4, &len, 4);
  return out + json;
}

// The pipe name is one per Wine server: test programs running beside this one take turns.
class DiscordPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(turn_.held()); }
  void TearDown() override {
    if (server_) CloseHandle(server_);
  }
  void serve() {
    server_ = CreateNamedPipeW(L"\\\\.\\pipe\\discord-ipc-0", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  // Waits for the client and reads one frame from it.
  std::string server_read_frame() {
    if (!ConnectNamedPipe(server_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return "<no client>";
    std::string header(8, '\0');
    if (!read_fully(header.data(), 8)) return "<short header>";
    std::uint32_t len = 0;
    std::memcpy(&len, header.data() + 4, 4);
    std::string body(len, '\0');
    if (!read_fully(body.data(), len)) return "<short body>";
    return header + body;
  }
  bool read_fully(char* p, DWORD n) {
    while (n > 0) {
      DWORD got = 0;
      if (!ReadFile(server_, p, n, &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  void server_write(const std::string& bytes) {
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(server_, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
    ASSERT_EQ(wrote, bytes.size());
  }

  wintest::Turn turn_{L"Local\\tolvane-discord-ipc-test"};
  HANDLE server_ = nullptr;
  std::shared_ptr<IpcWaker> waker_ = std::make_shared<IpcWaker>();
};

TEST_F(DiscordPipeTest, HandshakeFrameReachesTheServerAndItsReplyComesBack) {
  serve();
  std::string error;
  auto stream = discord_ipc_connect(2s, waker_, &error);
  ASSERT_TRUE(stream) << error;
  const std::string handshake = frame(0, R"({"v":1,"client_id":"123"})");
  std::string received;
  std::thread server([&] { received = server_read_frame(); });
  ASSERT_TRUE(stream->write_all(handshake.data(), handshake.size(), 5s));
  server.join();
  EXPECT_EQ(received, handshake);

  const std::string reply = frame(1, R"({"cmd":"DISPATCH","evt":"READY"})");
  server_write(reply);
  std::string got(reply.size(), '\0');
  ASSERT_TRUE(stream->read_exact(got.data(), got.size(), 5s));
  EXPECT_EQ(got, reply);
}

TEST_F(DiscordPipeTest, ReadEndsAtItsDeadlineWhenThePeerNeverAnswers) {
  serve();
  auto stream = discord_ipc_connect(2s, waker_);
  ASSERT_TRUE(stream);
  char byte = 0;
  const auto started = Clock::now();
  EXPECT_FALSE(stream->read_exact(&byte, 1, 300ms));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  // The cancelled read leaves the stream usable for the next one.
  server_write("x");
  ASSERT_TRUE(stream->read_exact(&byte, 1, 5s));
  EXPECT_EQ(byte, 'x');
}

TEST_F(DiscordPipeTest, FiredWakerEndsAWaitingRead) {
  serve();
  auto stream = discord_ipc_connect(2s, waker_);
  ASSERT_TRUE(stream);
  std::thread firer([&] {
    std::this_thread::sleep_for(100ms);
    waker_->fire();
  });
  char byte = 0;
  const auto started = Clock::now();
  EXPECT_FALSE(stream->read_exact(&byte, 1, 60s));
  firer.join();
  EXPECT_LT(Clock::now() - started, 30s);
  // A write that need not wait still goes out after the stop: the clearing and closing frames
  // ride on it. One that would have to wait ends at once (the next test).
  EXPECT_TRUE(stream->write_all("x", 1, 1s));
}

TEST_F(DiscordPipeTest, WriteEndsAtItsDeadlineWhenThePeerNeverReadsAndTheWakerEndsTheNext) {
  serve();
  auto stream = discord_ipc_connect(2s, waker_);
  ASSERT_TRUE(stream);
  // Far more than the pipe holds: the write waits on a reader that never comes.
  const std::string big(8 << 20, 'x');
  auto started = Clock::now();
  EXPECT_FALSE(stream->write_all(big.data(), big.size(), 300ms));
  EXPECT_LT(Clock::now() - started, 10s);

  std::thread firer([&] {
    std::this_thread::sleep_for(100ms);
    waker_->fire();
  });
  started = Clock::now();
  EXPECT_FALSE(stream->write_all(big.data(), big.size(), 60s));
  firer.join();
  EXPECT_LT(Clock::now() - started, 30s);
}

TEST_F(DiscordPipeTest, PeerThatHangsUpEndsTheRead) {
  serve();
  auto stream = discord_ipc_connect(2s, waker_);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(ConnectNamedPipe(server_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  DisconnectNamedPipe(server_);
  char byte = 0;
  const auto started = Clock::now();
  EXPECT_FALSE(stream->read_exact(&byte, 1, 30s));
  EXPECT_LT(Clock::now() - started, 20s);
}

// All instances taken by another program: the connect waits for one to come free instead of
// giving up on the pipe.
TEST_F(DiscordPipeTest, BusyPipeIsWaitedForUntilAnInstanceIsFree) {
  serve();
  HANDLE other = CreateFileW(L"\\\\.\\pipe\\discord-ipc-0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(ConnectNamedPipe(server_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  const std::string hello = frame(0, R"({"v":1,"client_id":"123"})");
  auto connecting = std::async(std::launch::async, [&] {
    auto stream = discord_ipc_connect(30s, waker_);
    if (stream && !stream->write_all(hello.data(), hello.size(), 5s)) stream.reset();
    if (!stream) {
      // The server below waits for a client: one that hangs up at once ends that wait.
      HANDLE h = CreateFileW(L"\\\\.\\pipe\\discord-ipc-0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    return stream;
  });
  // A connect that gives up on the busy pipe ends at once; one that waits is still waiting when
  // the pipe comes free (however late it got to the pipe, it then finds it free or busy).
  if (connecting.wait_for(500ms) == std::future_status::ready) {
    CloseHandle(other);
    FAIL() << "gave up on a busy pipe";
  }
  CloseHandle(other);
  DisconnectNamedPipe(server_);
  EXPECT_EQ(server_read_frame(), hello);
  EXPECT_TRUE(connecting.get());
}

TEST_F(DiscordPipeTest, NoServerMeansNoStreamAndAReason) {
  std::string error;
  EXPECT_FALSE(discord_ipc_connect(500ms, waker_, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tolvane::platform
