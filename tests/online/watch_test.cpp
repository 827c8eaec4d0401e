// The running-game check and the game-window watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <thread>

#include "core/clock.hpp"
#include "core/launch_state.hpp"
#include "online/game_watch.hpp"
#include "online/launch.hpp"
#include "platform/game_window.hpp"
#include "platform/platform.hpp"
#include "platform/process_query.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the running-game check and the window watcher through replaceable probes, so most cases
// need no real game or window. Each test installs its own process query or window probe, calls the
// code, then reads shared atomics such as GAME_SEEN_RUNNING, or install.log in the sandbox. The
// watcher runs beside the test, so tests wait for WATCHER_RUNNING to drop before they read results
// or let locals captured by a probe go out of scope. The last test swaps the probes for a real X
// server and window.
class Watch : public ::testing::Test {
 protected:
  Watch() {
    fs::create_directories(sandbox.data_dir());
    GAME_SEEN_RUNNING.store(false);
    set_window_probe_for_tests([] { return false; });
  }
  ~Watch() override {
    // Waiting comes first because a live watcher may still use the probe, the sandbox and the fake
    // clock; the members are destroyed only after this body.
    wait_watcher_done();
    platform::set_process_query_for_tests(nullptr);
    set_window_probe_for_tests(nullptr);
    GAME_SEEN_RUNNING.store(false);
  }
  // Sleeps in real time, 30000 steps of at least 1 ms, whatever the fake clock says. A failed
  // ASSERT returns from this helper only, so the calling test goes on.
  static void wait_watcher_done() {
    for (int i = 0; i < 30000 && WATCHER_RUNNING.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(WATCHER_RUNNING.load());
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::ifstream in(sandbox.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::Sandbox sandbox;
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  // Declared after fake because it is initialised from it, and destroyed before it.
  ClockOverride clock_override{fake};
};

TEST_F(Watch, AFailedProbeKeepsTheLastAnswer) {
  std::optional<bool> game = true;
  // Captures game by reference, so each later assignment changes the next answer. Every other name
  // gets a firm false, which leaves SkyrimSE.exe alone to decide the result.
  platform::set_process_query_for_tests([&](const std::string& name) -> std::optional<bool> {
    return name == "SkyrimSE.exe" ? game : std::optional<bool>(false);
  });
  // Any non-zero value would do: it makes the reset to 0 by a successful sighting visible.
  LAST_LAUNCH_MS.store(123);
  EXPECT_TRUE(game_is_running());
  EXPECT_EQ(LAST_LAUNCH_MS.load(), 0u);
  EXPECT_TRUE(PRESENCE_ALLOWED.load());

  game = std::nullopt;
  EXPECT_TRUE(game_is_running()) << "an unreadable process list is no news";
  EXPECT_TRUE(GAME_SEEN_RUNNING.load());
  EXPECT_TRUE(PRESENCE_ALLOWED.load());

  game = false;
  EXPECT_FALSE(game_is_running());
  EXPECT_FALSE(GAME_SEEN_RUNNING.load());
  EXPECT_FALSE(PRESENCE_ALLOWED.load());
  // The same failed probe now follows a false, which shows that the previous answer is kept and
  // not a fixed true.
  game = std::nullopt;
  EXPECT_FALSE(game_is_running());
}

TEST_F(Watch, TheLoaderAloneCountsAsRunning) {
  platform::set_process_query_for_tests(
      [](const std::string& name) -> std::optional<bool> { return name == "skse64_loader.exe"; });
  EXPECT_TRUE(game_is_running());
  EXPECT_TRUE(GAME_SEEN_RUNNING.load());
}

TEST_F(Watch, WatcherGivesUpAfterTwoMinutesWithoutAWindow) {
  std::atomic<int> looks{0};
  // The first watcher holds at its first look until the second start has been tried: on a fake
  // clock a watcher can otherwise end before the second start, which then rightly starts anew.
  std::promise<void> second_start_tried;
  // A shared_future can be copied, so the probe that holds it stays copyable, and once the promise
  // is set every further wait returns at once.
  std::shared_future<void> tried = second_start_tried.get_future().share();
  set_window_probe_for_tests([&, tried] {
    tried.wait();
    ++looks;
    return false;
  });
  start_game_watcher();
  start_game_watcher();  // one watcher at a time
  // Must come before the wait below, or the watcher would stay blocked in its first look until the
  // helper ran out of time.
  second_start_tried.set_value();
  wait_watcher_done();
  // A look every 500 ms until more than 120 s have passed.
  EXPECT_EQ(looks.load(), 241);
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("game window closed"), std::string::npos);
}

TEST_F(Watch, WindowClosingReleasesTheCursorOnce) {
  std::atomic<int> looks{0};
  // Looks 1 to 400 report a window and look 401 reports none. At 500 ms apart that is about 200 s,
  // past the 120 s limit, so the limit must not end a watcher that has seen its window.
  set_window_probe_for_tests([&] { return ++looks <= 400; });  // present for longer than the give-up time
  start_game_watcher();
  wait_watcher_done();
  EXPECT_EQ(looks.load(), 401);
  int released = 0;
  // rfind with position 0 matches only at the start of the line, so this counts lines that begin
  // with the text.
  for (const std::string& line : log_lines())
    if (line.rfind("[launch] game window closed", 0) == 0) ++released;
  EXPECT_EQ(released, 1);
}

TEST_F(Watch, NoDisplayMeansNoWindow) {
  TOLVANE_SKIP_ON_WINDOWS("DISPLAY belongs to the X11 stand-in; Windows asks its own window manager");
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"DISPLAY", std::nullopt}});
  EXPECT_FALSE(platform::window_with_class_exists(GAME_WINDOW_CLASS));
  const platform::CursorRelease r = platform::release_cursor_clip();
  EXPECT_FALSE(r.supported);
}

// A real process named like the game: the system's waiting program called SkyrimSE.exe.
TEST_F(Watch, SeesARealGameProcessAndItsEnd) {
  test::WaitingProcess game(sandbox.root() / "SkyrimSE.exe");
  ASSERT_TRUE(game.started());
  bool seen = false;
  // No query is installed here, so the real process list is read. The new process may not show
  // under its name at once, hence up to 2000 tries 5 ms apart.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = game_is_running();
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen);
  game.stop();
  // Another test program may run its own stand-in game for a moment: wait until none is left.
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !game_is_running();
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(GAME_SEEN_RUNNING.load());
}

}  // namespace
}  // namespace tolvane

#ifdef __has_include
#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it hands the test's own environment to the spawned
// server.
extern char** environ;

namespace tolvane {
namespace {

// A private X server (Xvfb on a display it picks itself) with a window of the game's class.
TEST(WatchX11, FindsTheGameWindowByItsClass) {
  const auto xvfb = platform::find_on_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Gives the child the pipe's write end as descriptor 3, the number passed to -displayfd below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Named strings because argv needs writable char pointers that stay valid through the spawn
  // call.
  std::string prog = xvfb->string(), a1 = "-displayfd", a2 = "3", a3 = "-nolisten", a4 = "tcp";
  char* argv[] = {prog.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Collects the digits up to the newline, so "99\n" becomes display ":99". The parent has closed
  // its write end, so a server that exits early gives end of file and an empty number instead of a
  // full 30 s wait.
  std::string number;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
  const std::string display_name = ":" + number;
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"DISPLAY", display_name}});

  // Asked before the window exists, so the later true can only come from the window made below.
  EXPECT_FALSE(platform::window_with_class_exists(GAME_WINDOW_CLASS));
  // Under load the new server may refuse its first clients for a moment.
  Display* display = nullptr;
  for (int i = 0; i < 500 && !display; ++i) {
    display = XOpenDisplay(display_name.c_str());
    if (!display) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(display, nullptr) << display_name;
  // The window is never mapped, so the lookup has to find windows that are not shown.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  std::string res_name = "SkyrimSE", res_class = GAME_WINDOW_CLASS;
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(display, window, &hint);
  // Xlib buffers requests; XSync sends them and waits until the server has handled them, so the
  // lookup cannot run ahead of the window or its class.
  XSync(display, False);
  EXPECT_TRUE(platform::window_with_class_exists(GAME_WINDOW_CLASS));
  // A window is present but its class differs, so the mere existence of one is not enough.
  EXPECT_FALSE(platform::window_with_class_exists("Another Game"));
  XDestroyWindow(display, window);
  XSync(display, False);
  EXPECT_FALSE(platform::window_with_class_exists(GAME_WINDOW_CLASS));
  // Closed while the server still runs, because Xlib by default ends the whole process when it
  // finds its connection lost.
  XCloseDisplay(display);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tolvane
#endif
#endif
