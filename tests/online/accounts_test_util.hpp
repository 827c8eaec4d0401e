// Shared helpers of the account tests: an application handle that records what the opener was
// asked to open (tests read the sign-in address from it and play the browser), and free ports.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

  // The n-th address opened (0-based), waiting up to a minute for it.
  std::optional<std::string> wait_opened(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return opened_.size() > n; })) return std::nullopt;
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

// A port nobody listens on right now (the kernel's pick, released again).
inline int free_loopback_port() {
  auto listener = platform::LoopbackListener::open(0, nullptr);
  return listener ? listener->port() : 0;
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
