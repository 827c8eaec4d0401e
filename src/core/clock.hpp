// Time as the launcher's waits see it: a steady clock, a wall clock and a sleep, all behind one
// seam so tests can run minutes of waiting (deadlines, retries, polls) in milliseconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvane {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::uint64_t wall_millis() = 0;  // Unix time in milliseconds
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock& clock();
std::chrono::steady_clock::time_point steady_now();
std::uint64_t wall_millis();
void sleep_for(std::chrono::milliseconds duration);

// Tests: installs a clock for the lifetime of the guard (nullptr keeps the real one).
class ClockOverride {
 public:
  explicit ClockOverride(std::shared_ptr<Clock> clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// A clock that only moves when told to or when someone sleeps on it: a sleep advances it at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::uint64_t wall_start_millis = 1'700'000'000'000ULL);
  std::chrono::steady_clock::time_point steady_now() override;
  std::uint64_t wall_millis() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void advance(std::chrono::milliseconds duration);
  void set_wall_millis(std::uint64_t millis);  // the wall clock alone (set back, jumps)

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
