// The whole launch flow through the real tolvane-headless program: a stand-in game folder whose
// loader is a script, a fake backend and a fake Discord client, all on this machine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "launch_fixture.hpp"
#include "presence_fake_discord.hpp"
#include "support/child_process.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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
  test::FakeDiscord discord(test::discord_endpoint(runtime));

  test::ChildProcess headless(test::built_program("src/shell/tolvane-headless"), {}, root / "out.log", root / "err.log",
                              {{"APPDATA", roaming.string()},
                               {"LOCALAPPDATA", local.string()},
                               {"HOME", home.string()},
                               {"USERPROFILE", home.string()},
                               {"XDG_RUNTIME_DIR", runtime.string()},
                               {"API_URL", backend.url()},
                               {"TOLVANE_DISCORD_APP_ID", "1111111111111111111"},
                               {"TOLVANE_EXTRA_EXE_DIGESTS", exe_digest},
                               {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(headless.started());
  const auto base =
      test::wait_for_line(root / "out.log", [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
  ASSERT_TRUE(base) << test::read_text(root / "err.log");
  httplib::Client client(*base);
  client.set_read_timeout(60, 0);
  auto invoke = [&](const std::string& cmd) {
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", json::object()}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  };

  EXPECT_EQ(invoke("launch_skse"), json({{"ok", true}, {"value", {{"success", true}}}}));
  EXPECT_TRUE(test::wait_for_file(game / "loader-ran")) << "the loader script ran";

  // The game itself: the system's waiting program named SkyrimSE.exe.
  fs::create_directories(root / "bin");
  test::WaitingProcess game_process(root / "bin/SkyrimSE.exe");
  ASSERT_TRUE(game_process.started());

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

  game_process.stop();
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = invoke("game_is_running") == json({{"ok", true}, {"value", false}});
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // The presence stops at once with the game: the activity is cleared and the pipe closed.
  EXPECT_TRUE(discord.wait([](const auto& f) { return !f.empty() && f.back().first == 2u; }));
  headless.request_stop();
  EXPECT_EQ(headless.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tolvane
