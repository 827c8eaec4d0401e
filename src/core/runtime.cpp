#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace tolvane {

namespace {

struct Outstanding {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t count = 0;
};

Outstanding& outstanding() {
  // Never destroyed, like the pool: a detached task that ends while the process exits still
  // counts itself out on a live mutex and condition variable.
  static Outstanding* o = new Outstanding;
  return *o;
}

// Generous, because task commands block on the network and the disk.
std::size_t pool_size() {
  std::size_t cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, 2 * cores);
}

asio::thread_pool& pool() {
  // Never destroyed: closing the window abandons running tasks instead of waiting for them.
  static asio::thread_pool* p = new asio::thread_pool(pool_size());
  return *p;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fatal: unexpected failure in a task: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void begin_task() {
  Outstanding& o = outstanding();
  std::lock_guard lock(o.mu);
  ++o.count;
}

void end_task() {
  Outstanding& o = outstanding();
  std::lock_guard lock(o.mu);
  if (--o.count == 0) o.idle.notify_all();
}

// Runs the task and releases its captures before it counts as finished, so a waiter sees the
// task's resources gone.
void run_task(std::function<void()>& fn) {
  try {
    fn();
    fn = nullptr;
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
  end_task();
}

}  // namespace

void spawn_task(std::function<void()> fn) {
  begin_task();
  asio::post(pool(), [fn = std::move(fn)]() mutable { run_task(fn); });
}

void spawn_long_task(const std::string& name, std::function<void()> fn) {
  begin_task();
  try {
    std::thread worker([name, fn = std::move(fn)]() mutable {
      // Linux keeps at most 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      run_task(fn);
    });
    worker.detach();
  } catch (const std::exception& e) {
    fault(e.what());
  }
}

void runtime_wait_idle() {
  Outstanding& o = outstanding();
  std::unique_lock lock(o.mu);
  o.idle.wait(lock, [&] { return o.count == 0; });
}

std::size_t runtime_unfinished_tasks() {
  Outstanding& o = outstanding();
  std::lock_guard lock(o.mu);
  return o.count;
}

}  // namespace tolvane
