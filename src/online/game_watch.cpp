/*
 * Answers whether the game runs by querying the process list for the game and then its loader, and
 * turns the answer into side effects. A running answer sets a flag and starts a background
 * watcher; the first not-running answer after it clears the flag and runs the field of view step
 * once. The watcher polls for the game's window on its own and releases the cursor once the window
 * has come and gone.
 */
#include "online/game_watch.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/launch_state.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "game/fov.hpp"
#include "online/launch.hpp"
#include "platform/game_window.hpp"
#include "platform/process_query.hpp"

namespace tolvane {

std::atomic<bool> GAME_SEEN_RUNNING{false};
std::atomic<bool> WATCHER_RUNNING{false};

namespace {

std::mutex window_probe_mu;
std::function<bool()> window_probe;

std::string flag_text(bool b) { return b ? "true" : "false"; }

void game_window_watcher() {
  ScopeExit release([] { WATCHER_RUNNING.store(false); });
  const auto start = steady_now();
  bool seen = false;
  for (;;) {
    sleep_for(WATCH_INTERVAL);
    if (game_window_present()) {
      seen = true;
      continue;
    }
    // The give-up limit below counts only while no window has been seen; after that the watcher
    // waits as long as the window stays.
    if (seen) {
      release_cursor_clip_logged();
      return;
    }
    if (steady_now() - start > WATCH_GIVE_UP) return;
  }
}

}  // namespace

bool game_is_running() {
  std::optional<bool> running = platform::query_process_running("SkyrimSE.exe");
  if (running != std::optional<bool>(true)) {
    const std::optional<bool> loader = platform::query_process_running("skse64_loader.exe");
    if (loader == std::optional<bool>(true)) {
      running = true;
    } else if (!running || !loader) {
      // One readable "not running" is not enough: with the game absent but the loader query
      // failed, the game may be just starting.
      return GAME_SEEN_RUNNING.load();  // the list could not be read: keep the last answer
    }
  }
  if (*running) {
    note_game_running();
    start_game_watcher();
    GAME_SEEN_RUNNING.store(true);
  } else if (GAME_SEEN_RUNNING.exchange(false)) {
    adopt_ingame_fov();
  }
  set_presence_allowed(*running);
  return *running;
}

void start_game_watcher() {
  // The exchange lets one caller through while a watcher runs; the watcher clears the flag on its
  // way out, so a later call can start another.
  if (WATCHER_RUNNING.exchange(true)) return;
  spawn_long_task("game-watch", game_window_watcher);
}

bool game_window_present() {
  {
    std::lock_guard lock(window_probe_mu);
    if (window_probe) return window_probe();
  }
  return platform::window_with_class_exists(GAME_WINDOW_CLASS);
}

void release_cursor_clip_logged() {
  const platform::CursorRelease r = platform::release_cursor_clip();
  if (!r.supported) {
    log_line("[launch] game window closed: no cursor clip to release on this system");
    return;
  }
  log_line("[launch] game window closed: cursor clip released " + flag_text(r.released) + ", cursor moved in place " +
           flag_text(r.moved));
}

void set_window_probe_for_tests(std::function<bool()> probe) {
  std::lock_guard lock(window_probe_mu);
  window_probe = std::move(probe);
}

}  // namespace tolvane
