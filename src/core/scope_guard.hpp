// Runs a function when the scope ends, on every path (returns and exceptions alike): the release
// of process-wide flags such as LAUNCHING or PRESENCE_RUNNING.
#pragma once
#include <utility>

namespace tolvane {

template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace tolvane
