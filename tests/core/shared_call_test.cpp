#include "core/shared_call.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// What the replies of one call received.
struct Replies {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;  // the fault's text ("" for none), the value
  CommandReply reply() {
    return [this](std::exception_ptr fault, const json& value) {
      std::string what;
      if (fault) {
        try {
          std::rethrow_exception(fault);
        } catch (const std::exception& e) {
          what = e.what();
        }
      }
      std::lock_guard lock(mu);
      got.emplace_back(what, value);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Calls made while the work runs return at once, on the thread that made them, and are answered
// when it ends with what it gave: its value, or the exception it threw. None waits afterwards, and
// the next call runs the work afresh.
TEST(SharedCall, CallsDuringTheRunningOneReturnAtOnceAndShareItsEnd) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the work throws" : "the work answers");
    SharedCall call;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    int runs = 0;
    auto work = [&]() -> json {
      std::unique_lock lock(mu);
      ++runs;
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      if (throws) throw std::runtime_error("the host went away");
      return json{{"ok", true}};
    };
    Replies first, waiters;
    std::thread running([&] { call.run(work, first.reply()); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    for (int i = 0; i < 20; ++i) call.run(work, waiters.reply());
    EXPECT_EQ(call.waiting(), 20u);
    EXPECT_EQ(waiters.size(), 0u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    running.join();

    EXPECT_EQ(call.waiting(), 0u);
    ASSERT_EQ(first.size(), 1u);
    const auto expected = throws ? std::pair<std::string, json>{"the host went away", nullptr}
                                 : std::pair<std::string, json>{"", json{{"ok", true}}};
    EXPECT_EQ(first.got[0], expected);
    ASSERT_EQ(waiters.size(), 20u);
    for (const auto& got : waiters.got) EXPECT_EQ(got, expected);
    EXPECT_EQ(runs, 1);

    Replies later;
    call.run(work, later.reply());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(later.size(), 1u);
  }
}

}  // namespace
}  // namespace tolvane
