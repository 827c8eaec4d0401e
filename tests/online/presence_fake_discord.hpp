// A stand-in for the local Discord client on a Unix socket, shared by the presence tests and the
// whole-flow launch test.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "online/presence.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A stand-in Discord client: answers the handshake with READY and every SET_ACTIVITY with its
// nonce, and records what it was sent.
class FakeDiscord {
 public:
  explicit FakeDiscord(const fs::path& socket_path) : path_(socket_path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("fake Discord: cannot listen on " + path_.string());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDiscord() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  // Waits until pred holds over the recorded frames.
  bool wait(const std::function<bool(const std::vector<std::pair<std::uint32_t, json>>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pred(frames_); });
  }
  std::vector<std::pair<std::uint32_t, json>> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  static bool read_all(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void send_frame(int fd, std::uint32_t op, const json& payload) {
    const std::string frame = encode_ipc_frame(op, payload);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  void serve() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      talk(fd);
      ::close(fd);
    }
  }

  void talk(int fd) {
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      unsigned char header[8];
      if (!read_all(fd, header, 8)) return;
      std::uint32_t op = 0, len = 0;
      std::memcpy(&op, header, 4);
      std::memcpy(&len, header + 4, 4);
      std::string body(len, '\0');
      if (len && !read_all(fd, body.data(), len)) return;
      json payload = json::parse(body, nullptr, false);
      {
        std::lock_guard lock(mu_);
        frames_.emplace_back(op, payload);
        cv_.notify_all();
      }
      if (op == 0) send_frame(fd, 1, json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}});
      if (op == 1) {
        // A ping in between, as the real client may send: the launcher answers it and goes on.
        send_frame(fd, 3, json{{"ping", 1}});
        send_frame(fd, 1, json{{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"nonce", payload["nonce"]}, {"data", {}}});
      }
      if (op == 2) return;
    }
  }

  fs::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint32_t, json>> frames_;
};

inline std::vector<json> activities(const std::vector<std::pair<std::uint32_t, json>>& frames) {
  std::vector<json> out;
  for (const auto& [op, payload] : frames) {
    if (op == 1 && payload.is_object() && payload.value("cmd", "") == "SET_ACTIVITY")
      out.push_back(payload["args"].contains("activity") ? payload["args"]["activity"] : json());
  }
  return out;
}

}  // namespace tolvane::test
