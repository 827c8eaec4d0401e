#include "core/clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace tolvane {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_millis() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::mutex clock_mu;
std::shared_ptr<Clock>& current_clock() {
  static std::shared_ptr<Clock> current = std::make_shared<RealClock>();
  return current;
}

std::shared_ptr<Clock> clock_ptr() {
  std::lock_guard<std::mutex> lock(clock_mu);
  return current_clock();
}

}  // namespace

Clock& clock() {
  // The real clock lives for the whole process; an installed one lives as long as its override.
  return *clock_ptr();
}

std::chrono::steady_clock::time_point steady_now() { return clock_ptr()->steady_now(); }
std::uint64_t wall_millis() { return clock_ptr()->wall_millis(); }
void sleep_for(std::chrono::milliseconds duration) { clock_ptr()->sleep_for(duration); }

ClockOverride::ClockOverride(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  previous_ = current_clock();
  if (clock) current_clock() = std::move(clock);
}

ClockOverride::~ClockOverride() {
  std::lock_guard<std::mutex> lock(clock_mu);
  current_clock() = std::move(previous_);
}

struct FakeClock::State {
  std::mutex mu;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  std::uint64_t wall = 0;
};

FakeClock::FakeClock(std::uint64_t wall_start_millis) : state_(std::make_shared<State>()) {
  state_->wall = wall_start_millis;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->steady;
}

std::uint64_t FakeClock::wall_millis() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->wall;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  advance(duration);
  std::this_thread::yield();  // let the threads that wait on this clock see the new time
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->steady += duration;
  state_->wall += static_cast<std::uint64_t>(duration.count() > 0 ? duration.count() : 0);
}

void FakeClock::set_wall_millis(std::uint64_t millis) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wall = millis;
}

}  // namespace tolvane
