// The whole launch flow through the real tolvane-headless program: a stand-in game folder whose
// loader is a script, a fake backend and a fake Discord client, all on this machine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "launch_fixture.hpp"
#include "presence_fake_discord.hpp"

extern char** environ;

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A program started in its own process group with its output in files.
class Child {
 public:
  Child(const std::string& program, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    if (::posix_spawn(&pid_, prog.c_str(), &actions, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { stop(SIGKILL); }
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(-pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::optional<std::string> first_line_starting(const fs::path& file, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(LaunchHeadless, LoaderStartsGameIsSeenAndPresenceReachesDiscord) {
  test::TempDir root;
  const fs::path roaming = root / "AppData/Roaming", local = root / "AppData/Local", home = root / "home",
                 runtime = root / "run", game = root / "game";
  for (const fs::path& d : {roaming / "Tolvane Launcher", local, home, runtime}) fs::create_directories(d);
  test::make_game_folder(game);
  const std::string exe_digest = file_sha256_hex(game / "SkyrimSE.exe").value();
  test::put_file(roaming / "Tolvane Launcher/config.json",
                 json{{"skyrimPath", game.string()}, {"isolatedGame", false}, {"mo2Enabled", false},
                      {"cachedServers", json::array()}}
                     .dump());

  test::LoopbackServer backend;
  backend.server().Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "online", "players": 5})", "application/json");
  });
  backend.start();
  test::FakeDiscord discord(runtime / "discord-ipc-0");

  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{
      {"APPDATA", roaming.string()},
      {"LOCALAPPDATA", local.string()},
      {"HOME", home.string()},
      {"USERPROFILE", home.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"API_URL", backend.url()},
      {"TOLVANE_DISCORD_APP_ID", "1111111111111111111"},
      {"TOLVANE_EXTRA_EXE_DIGESTS", exe_digest},
      {"DISPLAY", std::nullopt}});
  Child headless(TOLVANE_TEST_BIN_DIR "/src/shell/tolvane-headless", root / "out.log", root / "err.log");
  ASSERT_TRUE(headless.started());
  const auto base = first_line_starting(root / "out.log", "http://");
  ASSERT_TRUE(base) << test::read_text(root / "err.log");
  httplib::Client client(*base);
  client.set_read_timeout(60, 0);
  auto invoke = [&](const std::string& cmd) {
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", json::object()}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  };

  EXPECT_EQ(invoke("launch_skse"), json({{"ok", true}, {"value", {{"success", true}}}}));
  EXPECT_TRUE(test::wait_for_file(game / "loader-ran")) << "the loader script ran";

  // The game itself: a copy of sleep named SkyrimSE.exe.
  const fs::path stand_in = root / "bin/SkyrimSE.exe";
  fs::create_directories(stand_in.parent_path());
  fs::copy_file("/bin/sleep", stand_in);
  fs::permissions(stand_in, fs::perms::owner_all);
  std::string path = stand_in.string(), seconds = "120";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t game_pid = -1;
  ASSERT_EQ(::posix_spawn(&game_pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    running = invoke("game_is_running") == json({{"ok", true}, {"value", true}});
    if (!running) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(running);
  ASSERT_TRUE(discord.wait([](const auto& f) {
    for (const json& a : test::activities(f))
      if (a.is_object() && a.value("state", "") == "5/1200 players online") return true;
    return false;
  }));
  EXPECT_EQ(discord.frames().front().second, json({{"client_id", "1111111111111111111"}, {"v", 1}}));

  ::kill(game_pid, SIGKILL);
  ::waitpid(game_pid, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = invoke("game_is_running") == json({{"ok", true}, {"value", false}});
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // The presence stops at once with the game: the activity is cleared and the pipe closed.
  EXPECT_TRUE(discord.wait([](const auto& f) { return !f.empty() && f.back().first == 2u; }));
  EXPECT_EQ(headless.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tolvane
