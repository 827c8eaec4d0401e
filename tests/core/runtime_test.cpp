#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tolvane {
namespace {

// A one-shot gate that long tasks wait on; a generous limit keeps a broken runtime from hanging the
// suite forever (it is a failure guard, not a timing check).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool wait_for_count(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Runtime, LongTasksNeverStarveShortOnes) {
  // More waiting logins, download waits and watchers than any pool would have threads.
  constexpr int kLong = 64;
  constexpr int kShort = 200;
  Gate gate;
  Counter long_started, short_done;
  std::atomic<int> long_done{0};
  for (int i = 0; i < kLong; ++i) {
    spawn_long_task("wait-" + std::to_string(i), [&] {
      long_started.add();
      gate.wait();
      ++long_done;
    });
  }
  ASSERT_TRUE(long_started.wait_for_count(kLong));
  for (int i = 0; i < kShort; ++i) spawn_task([&] { short_done.add(); });

  EXPECT_TRUE(short_done.wait_for_count(kShort));
  EXPECT_EQ(long_done.load(), 0) << "the long tasks were still waiting throughout";
  gate.open();
  runtime_wait_idle();
  EXPECT_EQ(long_done.load(), kLong);
}

TEST(Runtime, PoolRunsTasksInParallel) {
  // Task commands block on the network; eight of them at once must all make progress.
  constexpr int kBlocked = 8;
  Gate gate;
  Counter started;
  for (int i = 0; i < kBlocked; ++i) {
    spawn_task([&] {
      started.add();
      gate.wait();
    });
  }
  EXPECT_TRUE(started.wait_for_count(kBlocked));
  gate.open();
  runtime_wait_idle();
}

TEST(Runtime, WaitIdleCoversTasksSpawnedByTasks) {
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    spawn_task([&] {
      spawn_long_task("child", [&] { spawn_task([&] { ++done; }); });
    });
  }
  runtime_wait_idle();
  EXPECT_EQ(done.load(), 20);
  runtime_wait_idle();  // idle already: returns at once
}

TEST(RuntimeDeathTest, EscapingExceptionEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn_task([] { throw std::runtime_error("disk on fire"); });
        runtime_wait_idle();
      },
      "disk on fire");
  EXPECT_DEATH(
      {
        spawn_long_task("boom", [] { throw 7; });
        runtime_wait_idle();
      },
      "unknown exception");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Closing the window exits while long tasks still run: one that ends during the exit must find
// the task count's lock alive (a sanitizer build reports it otherwise and the exit code changes).
std::mutex exit_mu;
std::condition_variable exit_cv;
bool task_may_end = false;
bool task_ending = false;

void release_task_during_exit() {
  std::unique_lock lock(exit_mu);
  task_may_end = true;
  exit_cv.notify_all();
  exit_cv.wait(lock, [] { return task_ending; });
}

TEST(RuntimeDeathTest, ALongTaskEndingDuringExitIsHarmless) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spawn_long_task("late", [] {
          std::unique_lock lock(exit_mu);
          exit_cv.wait(lock, [] { return task_may_end; });
          task_ending = true;
          exit_cv.notify_all();
        });
        std::atexit(release_task_during_exit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane
