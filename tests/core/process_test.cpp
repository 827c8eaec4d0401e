#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/files.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process_owner.hpp"
#include "platform/process_stream.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace platform = tolvane::platform;
namespace fs = std::filesystem;

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  TOLVANE_SKIP_ON_WINDOWS("its child is /bin/sh; test_windows runs the Windows process runner");
  std::string error;
  auto r = platform::run_process("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, ArgumentsReachTheChildUntouchedAndCwdApplies) {
  TOLVANE_SKIP_ON_WINDOWS("its child is /bin/sh; test_windows runs the Windows process runner");
  test::TempDir tmp;
  platform::RunOptions opts;
  opts.cwd = tmp.path();
  auto r = platform::run_process(
      "/bin/sh", {"-c", "pwd; printf '%s|' \"$@\"", "sh", "a b", "$HOME", "; rm -rf x"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, fs::canonical(tmp.path()).string() + "\na b|$HOME|; rm -rf x|");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, TimeoutKillsTheChildAndWhatItStarted) {
  platform::RunOptions opts;
  opts.timeout = 200ms;
  // The background sleep keeps the output pipe open; the run must still end.
  auto r = platform::run_process("/bin/sh", {"-c", "sleep 30 & sleep 30; wait"}, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
}

// A launcher killed mid-install must leave no tool behind that goes on writing into the player's
// folders: the tools it waits on end with it.
TEST(RunProcess, ToolsTheLauncherWaitsOnEndWhenItIsKilled) {
  test::TempDir tmp;
  const fs::path pid_file = tmp.path() / "tool.pid";
  // Writes its id whole, then waits a minute as the same process.
  const std::vector<std::string> tool = {"-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 60",
                                         pid_file.string()};
  const std::vector<std::pair<std::string, std::function<void()>>> runners = {
      {"run_process", [&] { (void)platform::run_process("/bin/sh", tool, {}); }},
      {"run_process_streaming", [&] { (void)platform::run_process_streaming("/bin/sh", tool, {}); }},
  };
  for (const auto& [name, run] : runners) {
    SCOPED_TRACE(name);
    fs::remove(pid_file);
    std::string why;
    const auto outlived = test::tool_outlives_killed_caller(run, pid_file, &why);
    if (!outlived) GTEST_SKIP() << why;
    EXPECT_FALSE(*outlived);
  }
}

TEST(RunProcess, MissingProgramFailsWithText) {
  std::string error;
  EXPECT_FALSE(platform::run_process("/nonexistent/tool", {}, {}, &error));
  EXPECT_FALSE(error.empty());
}

TEST(IsProcessRunning, FindsAProgramByItsFileNameInAnyCase) {
  test::TempDir tmp;
  // A name of its own, so game tests that watch for the real game's name never see this probe.
  const std::string name = "TolvaneProbe" + std::to_string(platform::process_id()) + ".exe";
  const fs::path exe = tmp / name;
  const auto waiting = test::waiting_command();
  fs::copy_file(waiting.program, exe);
  fs::permissions(exe, fs::perms::owner_all);

  std::string error;
  ASSERT_TRUE(platform::start_detached(exe, waiting.args, tmp.path(), &error)) << error;
  // The child may not have reached exec yet; give it a moment to show up.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = platform::is_process_running(to_lower_ascii(name.substr(0, name.size() - 3)) + "EXE");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(platform::is_process_running(name.substr(0, name.size() - 4)));
  EXPECT_FALSE(platform::is_process_running("tolvane-never-started-" + std::to_string(platform::process_id()) + ".exe"));
  EXPECT_FALSE(platform::is_process_running(""));

  // The launcher's reaper collects it.
  test::end_processes_of(exe);
}

#ifndef _WIN32
// A process of that name that runs as another account is not the player's game: it neither
// blocks PLAY nor switches the presence on.
TEST(IsProcessRunning, AnotherAccountsProcessIsNotThePlayers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root";
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string name = "TolvaneOther" + std::to_string(platform::process_id()) + ".exe";
  const fs::path exe = tmp / name;
  const auto waiting = test::waiting_command();
  fs::copy_file(waiting.program, exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::string path = exe.string(), seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  // Once exec is done the process shows the name, as the other account's.
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream in(cmdline, std::ios::binary);
    std::string argv0;
    return std::getline(in, argv0, '\0') && argv0 == path;
  }));
  EXPECT_FALSE(platform::is_process_running(name));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
#endif

// Whose a listed process is, as the system's list and a limited open tell it (on Windows, where
// Wine runs every process as one user and one session and cannot stage another account's): a
// process of another session never counts, whatever else is known; one the list gives no account
// for counts only when a limited open finds the player's token, and a look not needed is not made.
TEST(ProcessOwner, OnlyWhatTheSystemSaysIsThePlayersCounts) {
  using User = platform::ListedProcess::User;
  using Look = platform::LimitedLook;
  struct Case {
    const char* what;
    std::optional<std::uint32_t> session;
    User user;
    std::optional<Look> look;  // nullopt: the look must not be asked
    bool counts;
  };
  const std::optional<std::uint32_t> own = 1;
  const std::vector<Case> cases = {
      {"the player's, in the player's session", 1, User::ThePlayer, std::nullopt, true},
      {"another account's, in the player's session", 1, User::Another, std::nullopt, false},
      {"another session's, account not told (fast user switching)", 2, User::NotTold, std::nullopt, false},
      {"another session's, told as the player's", 2, User::ThePlayer, std::nullopt, false},
      {"not told, cannot be opened", 1, User::NotTold, Look::NotOpened, false},
      {"not told, opened: another account's token", 1, User::NotTold, Look::Another, false},
      {"not told, opened: the player's token (run as administrator)", 1, User::NotTold, Look::ThePlayers, true},
      {"no session told, cannot be opened", std::nullopt, User::NotTold, Look::NotOpened, false},
      {"no session told, the player's token", std::nullopt, User::NotTold, Look::ThePlayers, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool asked = false;
    const bool counts = platform::counts_as_the_players({c.session, c.user}, own, [&] {
      asked = true;
      return c.look.value_or(Look::ThePlayers);
    });
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(asked, c.look.has_value());
  }
  // Where the launcher's own session is not told, another one cannot be told apart.
  EXPECT_TRUE(platform::counts_as_the_players({2, User::ThePlayer}, std::nullopt, nullptr));
  EXPECT_FALSE(platform::counts_as_the_players({2, User::NotTold}, std::nullopt, nullptr));
}

TEST(Tools, FindsTheSystemToolsWhenNoneAreShipped) {
  test::TempDir tmp;
  // Windows has no system copies: its build ships both in resources.
  if (!test::kOnWindows) {
    EXPECT_TRUE(platform::find_7zip(tmp.path()));
    EXPECT_TRUE(platform::find_xdelta3(tmp.path()));
  }
  tmp.write("7zip/7z.exe", "");
  EXPECT_EQ(platform::find_7zip(tmp.path()), tmp / "7zip" / "7z.exe");
}

}  // namespace
}  // namespace tolvane
