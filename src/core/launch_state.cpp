#include "core/launch_state.hpp"

#include <mutex>

namespace tolvane {

std::atomic<std::uint64_t> LAST_LAUNCH_MS{0};
std::atomic<bool> PRESENCE_ALLOWED{false};

namespace {

struct HookCell {
  std::mutex mu;
  std::function<void(bool)> hook;
};

HookCell& hook_cell() {
  static HookCell cell;
  return cell;
}

}  // namespace

void set_presence_allowed_hook(std::function<void(bool)> hook) {
  HookCell& cell = hook_cell();
  std::lock_guard lock(cell.mu);
  cell.hook = std::move(hook);
}

void set_presence_allowed(bool allowed) {
  PRESENCE_ALLOWED.store(allowed);
  std::function<void(bool)> hook;
  {
    HookCell& cell = hook_cell();
    std::lock_guard lock(cell.mu);
    hook = cell.hook;
  }
  // Called outside the lock: the hook may start a task that installs or reads hooks itself.
  if (hook) {
    try {
      hook(allowed);
    } catch (...) {
      // The presence switch never fails its caller.
    }
  }
}

}  // namespace tolvane
