#include "shell/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/safe_io.hpp"
#include "game/detect.hpp"
#include "online/self_update.hpp"

namespace tolvane {

namespace {

void write_stderr(const std::string& text) {
  std::string line = text + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void on_terminate() {
  std::string message = "unrecoverable fault";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  fail_fast(message);
}

struct ContextJob {
  AppContext context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = build_context(page_assets());
  return nullptr;
}

}  // namespace

void fail_fast(const std::string& message) {
  write_stderr(message);
  platform::end_process_now();
}

void install_fail_fast_handler() {
  std::set_terminate(on_terminate);
  // A reader of standard output that goes away must not end the launcher.
  ignore_broken_pipes();
}

void set_up_process() {
  install_fail_fast_handler();
  platform::close_what_is_made();
}

AppContext build_context_on_own_thread() {
  constexpr std::size_t stack_size = 8u * 1024u * 1024u;
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_fast(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

std::optional<std::string> data_folder_refusal(bool log_outcome) {
  take_over_earlier_data_folder();
  Status ready = prepare_data_folder();
  if (ready) {
    if (log_outcome) log_earlier_data_folder_outcome();
    return std::nullopt;
  }
  return ready.error().message;
}

void setup_main_window(const std::shared_ptr<AppHandle>& handle) {
  set_global_app_handle(handle);
  run_startup_checks();
}

void run_startup_checks() {
  run_startup_game_check();
  // An update's folder (up to a whole package) stays behind once its installer has run, and a
  // killed master cleaning leaves a master's copy; the removal may take a moment and need not
  // hold the window up.
  spawn_task([] { remove_dead_private_folders(); });
}

}  // namespace tolvane
