// A stand-in for the local Discord client (a Unix socket, a named pipe on Windows), shared by the
// presence tests and the whole-flow launch test.
#pragma once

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
#include "support/local_stream.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A stand-in Discord client: answers the handshake with READY and every SET_ACTIVITY with its
// nonce, and records what it was sent.
class FakeDiscord {
 public:
  explicit FakeDiscord(const fs::path& endpoint) : server_(endpoint) { thread_ = std::thread([this] { serve(); }); }
  ~FakeDiscord() {
    stop_ = true;
    thread_.join();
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
  void send_frame(std::uint32_t op, const json& payload) { (void)server_.write(encode_ipc_frame(op, payload)); }

  void serve() {
    while (!stop_) {
      if (!server_.accept(20ms)) continue;
      talk();
      server_.drop_peer();
    }
  }

  void talk() {
    while (!stop_) {
      if (!server_.readable(20ms)) continue;
      unsigned char header[8];
      if (!server_.read_exact(header, 8)) return;
      std::uint32_t op = 0, len = 0;
      std::memcpy(&op, header, 4);
      std::memcpy(&len, header + 4, 4);
      std::string body(len, '\0');
      if (len && !server_.read_exact(body.data(), len)) return;
      json payload = json::parse(body, nullptr, false);
      {
        std::lock_guard lock(mu_);
        frames_.emplace_back(op, payload);
        cv_.notify_all();
      }
      if (op == 0) send_frame(1, json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}});
      if (op == 1) {
        // A ping in between, as the real client may send: the launcher answers it and goes on.
        send_frame(3, json{{"ping", 1}});
        send_frame(1, json{{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"nonce", payload["nonce"]}, {"data", {}}});
      }
      if (op == 2) return;
    }
  }

  LocalStreamServer server_;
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
