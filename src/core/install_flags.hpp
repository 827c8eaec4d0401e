// The installer's process-wide flags: one install-like operation at a time, and its cancel request.
#pragma once
#include <atomic>

namespace tolvane {

extern std::atomic<bool> INSTALL_BUSY;
extern std::atomic<bool> INSTALL_CANCEL;

// Takes INSTALL_BUSY for its lifetime when it was free; owns() tells whether it got it.
class InstallBusyGuard {
 public:
  InstallBusyGuard() : owns_(!INSTALL_BUSY.exchange(true)) {}
  ~InstallBusyGuard() {
    if (owns_) INSTALL_BUSY.store(false);
  }
  InstallBusyGuard(const InstallBusyGuard&) = delete;
  InstallBusyGuard& operator=(const InstallBusyGuard&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_;
};

}  // namespace tolvane
