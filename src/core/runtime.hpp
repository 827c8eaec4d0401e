// The task runtime: a thread pool for task commands and background tasks, and dedicated threads
// for long-lived waits so they never starve the pool.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace tolvane {

// Runs fn on the task pool.
void spawn_task(std::function<void()> fn);
// Runs fn on a thread of its own (logins, manual-download waits, watchers, presence).
void spawn_long_task(const std::string& name, std::function<void()> fn);
// Tests: wait until every task spawned so far has finished.
void runtime_wait_idle();
// Tests: how many tasks spawned so far have not finished (running or queued).
std::size_t runtime_unfinished_tasks();

}  // namespace tolvane
