// Shared helpers of the account tests: an application handle that records what the opener was
// asked to open (tests read the sign-in address from it and play the browser), and free ports.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "platform/loopback_listener.hpp"

namespace tolvane::test {

class RecordingApp final : public AppHandle {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
  bool open_with_default(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    cv_.notify_all();
    return !opener_fails;
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}

  // The n-th address opened (0-based), waiting up to a minute for it. `gave_up`, when given, is
  // asked every tenth of a second and ends the wait early (the caller's flow ended without opening).
  std::optional<std::string> wait_opened(std::size_t n = 0, const std::function<bool()>& gave_up = {}) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return opened_.size() > n; })) {
      if (std::chrono::steady_clock::now() >= deadline || (gave_up && gave_up())) return std::nullopt;
    }
    return opened_[n];
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  bool opener_fails = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
};

// A port nobody listens on right now, for code that binds it itself a moment later. It comes from
// below the ephemeral ranges (Linux hands out 32768 and up, Windows 49152 and up), so no outgoing
// connection or port-0 listener of a test running beside this one can take it in that moment; the
// random start keeps two such tests off one port.
inline int free_loopback_port() {
  constexpr int first = 20000, count = 12000;
  std::random_device seed;
  const int start = static_cast<int>(std::uniform_int_distribution<int>(0, count - 1)(seed));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    if (platform::LoopbackListener::open(port, nullptr)) return port;
  }
  return 0;
}

// The value of one query parameter of an address (no decoding: tests use URL-safe values).
inline std::string query_value(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace tolvane::test
