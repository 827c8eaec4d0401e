// One piece of work whose answer every call made while it runs shares: the first call does the
// work on its own thread; a call made meanwhile hands its reply to the running one and returns at
// once, so waiting holds no thread.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/command.hpp"

namespace tolvane {

class SharedCall {
 public:
  // Runs work on this thread and replies with its value, or with the exception it threw; while
  // another call runs it, leaves reply to that call and returns at once. Every reply is given
  // exactly once, after the work has ended and outside any lock; a call from then on runs the
  // work afresh.
  void run(const std::function<nlohmann::json()>& work, CommandReply reply);
  // How many calls wait for the running one.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  std::vector<CommandReply> waiting_;
};

}  // namespace tolvane
