// The launch sequence against a fake backend on loopback, with the instance and installer calls
// replaced by recorders.
#include <gtest/gtest.h>

#include <set>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/clock.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "launch_fixture.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The backend's serverinfo and launch-check, recording what the launch check was sent.
struct FakeBackend {
  FakeBackend() {
    server.server().Get("/api/serverinfo", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(serverinfo.dump(), "application/json");
    });
    server.server().Post("/api/launch-check", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(json::parse(req.body, nullptr, false));
      sessions.push_back(req.get_header_value("x-session"));
      res.status = status;
      res.set_content(reply, "application/json");
    });
    server.start();
  }
  test::LoopbackServer server;
  std::mutex mu;
  json serverinfo = json{{"loadOrder", {"Skyrim.esm", "A.esp"}}, {"offlineMode", false}};
  int status = 200;
  std::string reply = "{}";
  std::vector<json> bodies;
  std::vector<std::string> sessions;
};

class Launch : public ::testing::Test {
 protected:
  Launch() : box(backend.server.url()) {
    test::put_file(box.game / "Data/A.esp", "plugin");
    EXPECT_TRUE(store_set_many({{"cachedServers", json::array({{{"id", "tolvane"}, {"maxPlayers", 100}}})},
                    {"gameSession", "sess-123"},
                    {"discordUser", {{"id", "1"}}},
                    {"gameProfileId", 7},
                    {"filesVersion", "fv9"}}));
    LaunchNeighbours& n = launch_neighbours();
    n.write_client_settings = [this](const fs::path& file, const ServerEntry&, const std::optional<json>&) -> Status {
      calls.push_back("write_client_settings " + file.filename().string());
      return {};
    };
    n.write_auth_data = [this](const fs::path&, const std::string& session) { calls.push_back("auth " + session); };
  }

  bool loader_ran() { return test::wait_for_file(box.game / "loader-ran"); }

  FakeBackend backend;
  test::LaunchSandbox box;
  std::vector<std::string> calls;
};

TEST_F(Launch, LaunchCheckAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string reply;
    std::string error;  // empty: success
    std::string token;
  };
  const std::vector<Case> cases = {
      {"a token", 200, R"({"ok": true, "playToken": "tok"})", "", "tok"},
      {"an empty token counts", 200, R"({"playToken": ""})", "", ""},
      {"refused", 200, R"({"ok": false})", translate("launch.loadOrderMismatch"), ""},
      {"outdated files", 200, R"({"ok": false, "filesOk": false})", translate("launch.filesOutdated"), ""},
      {"no token", 200, R"({"ok": true})", translate("launch.notApproved"), ""},
      {"token of another type", 200, R"({"playToken": 5})", translate("launch.notApproved"), ""},
      {"an error status", 500, R"({"error": "boom"})", translate("launch.loginUnreachable"), ""},
      {"unauthorised", 401, R"({})", translate("launch.loginUnreachable"), ""},
      {"not JSON", 200, "<html>", translate("launch.loginUnreachable"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    launch_guard_reset_for_tests();
    calls.clear();
    std::error_code ec;
    fs::remove(box.game / "loader-ran", ec);
    {
      std::lock_guard lock(backend.mu);
      backend.status = c.status;
      backend.reply = c.reply;
      backend.bodies.clear();
      backend.sessions.clear();
    }
    const json result = launch_skse();
    if (c.error.empty()) {
      EXPECT_EQ(result, json({{"success", true}}));
      EXPECT_EQ(calls.back(), "auth " + c.token);
      EXPECT_TRUE(loader_ran());
    } else {
      EXPECT_EQ(result, json({{"error", c.error}, {"success", false}}));
      EXPECT_FALSE(fs::exists(box.game / "loader-ran"));
    }
    std::lock_guard lock(backend.mu);
    ASSERT_EQ(backend.bodies.size(), 1u);
    EXPECT_EQ(backend.bodies[0], json({{"filesVersion", "fv9"}, {"plugins", {"Skyrim.esm", "A.esp"}}, {"server", "tolvane"}}));
    EXPECT_EQ(backend.sessions[0], "sess-123");
    EXPECT_FALSE(LAUNCHING.load());
  }
  EXPECT_TRUE(box.logged("[launch] launch-check passed"));
  EXPECT_TRUE(box.logged("[launch] client settings written"));
  // The direct mode's plugin list, vanilla masters left out.
  EXPECT_EQ(test::read_text(box.local_app_data() / "Skyrim Special Edition/Plugins.txt"), "*A.esp\r\n");
}

TEST_F(Launch, OfflineModeSkipsTheCheck) {
  backend.serverinfo = json{{"loadOrder", {"A.esp"}}, {"offlineMode", true}};
  EXPECT_EQ(launch_skse(), json({{"success", true}}));
  EXPECT_TRUE(backend.bodies.empty());
  EXPECT_TRUE(loader_ran());
}

TEST_F(Launch, SessionNeverGoesToAPlainHttpAddress) {
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"API_URL", "http://launch-check.example"}});
  const json result = launch_skse();
  EXPECT_EQ(result, json({{"error", translate("launch.loginUnreachable")}, {"success", false}}));
  EXPECT_TRUE(backend.bodies.empty());
  // Without server information there is no load order to write.
  EXPECT_TRUE(box.logged("[launch] server load order unavailable - leaving plugins.txt untouched"));
}

TEST_F(Launch, NoServersMeansNoCheckAndTheLoaderStarts) {
  EXPECT_TRUE(store_set("cachedServers", json::array()));
  EXPECT_EQ(launch_skse(), json({{"success", true}}));
  EXPECT_TRUE(loader_ran());
  EXPECT_TRUE(backend.server.requests().empty());
  EXPECT_TRUE(calls.empty()) << "no client settings without a server";
  EXPECT_NE(LAST_LAUNCH_MS.load(), 0u);
}

// The isolated copy is where the launch starts the script extender's loader as the player: one
// every account may write in is refused before anything is written there or started, and the
// same copy closed again starts.
TEST_F(Launch, AnIsolatedCopyOthersMayWriteInStartsNothing) {
  TOLVANE_SKIP_ON_WINDOWS("the copy is opened to others through its mode");
  ASSERT_TRUE(store_set_many({{"cachedServers", json::array()},
                              {"baseDirPath", platform::utf8_of(box.sandbox.root() / "Base" / "Tolvane")},
                              {"isolatedGame", true}}));
  const fs::path copy = isolated_game_dir();
  test::make_game_folder(copy);
  fs::permissions(copy, fs::perms::all);
  EXPECT_EQ(launch_skse(),
            json({{"error", translate("programFolder.openToOthersLinux", {{"dir", platform::utf8_of(copy)}})},
                  {"success", false}}));
  EXPECT_FALSE(fs::exists(copy / "loader-ran"));
  EXPECT_FALSE(fs::exists(copy / "Data" / "Platform" / "Plugins" / "tarvo5-client-settings.txt"));

  fs::permissions(copy, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(launch_skse(), json({{"success", true}}));
  EXPECT_TRUE(test::wait_for_file(copy / "loader-ran"));
}

// Through Mod Organizer 2 the launch writes into the base folder (the instance, the profile's
// plugin list) and the game below it (the client settings, the play token): with a base folder
// others may write in, none of it is written before the refusal, which says nothing was put there.
TEST_F(Launch, AnOpenBaseFolderGetsNothingWrittenBeforeTheRefusal) {
  TOLVANE_SKIP_ON_WINDOWS("the base folder and its program are opened to others through their modes");
  backend.reply = R"({"playToken": "t"})";
  LaunchNeighbours& n = launch_neighbours();
  n.mo2_exe_exists = [] { return true; };
  n.client_file_present = [](const fs::path&, bool, const std::string&) { return true; };
  n.setup_mo2_instance = [this](const fs::path&, const std::optional<std::vector<std::string>>&) {
    calls.push_back("setup_mo2_instance");
  };
  n.quarantine_cc_files = [this](const fs::path&, const std::vector<std::string>&, const std::vector<std::string>&) {
    calls.push_back("quarantine_cc_files");
  };
  n.clean_overwrite = [this] { calls.push_back("clean_overwrite"); };
  n.disable_unauthorised_mods = [this] { calls.push_back("disable_unauthorised_mods"); };
  n.remove_shadowing_client_files = [this] { calls.push_back("remove_shadowing_client_files"); };

  // The folder open to others, and a closed folder whose program others may change: both are
  // judged before the instance, the client settings or the play token are written.
  struct Case {
    const char* what;
    fs::perms folder;
    std::optional<fs::perms> program;  // ModOrganizer.exe's mode; nullopt: no program
  };
  const Case cases[] = {
      {"folder open to others", fs::perms::all, std::nullopt},
      {"program open to others", fs::perms::owner_all, fs::perms::owner_all | fs::perms::others_write},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    launch_guard_reset_for_tests();
    const fs::path base = box.sandbox.root() / ("Base" + std::to_string(index++)) / "Tolvane";
    fs::create_directories(base);
    if (c.program) {
      test::put_file(base / "ModOrganizer.exe", "program");
      fs::permissions(base / "ModOrganizer.exe", *c.program);
    }
    fs::permissions(base, c.folder);
    ASSERT_TRUE(store_set_many({{"baseDirPath", platform::utf8_of(base)}, {"mo2Enabled", true}}));
    const json result = launch_skse();
    EXPECT_EQ(result["success"], false);
    if (!c.program) {
      EXPECT_EQ(result["error"], translate("programFolder.openToOthersLinux", {{"dir", platform::utf8_of(base)}}));
    }
    EXPECT_TRUE(calls.empty()) << calls.front();
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(base)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, c.program ? std::vector<std::string>{"ModOrganizer.exe"} : std::vector<std::string>{});
    EXPECT_TRUE(backend.sessions.empty()) << "no play token asked for";
  }
}

// The launch writes the client settings, the play token and the key map into the game's Data: a
// folder there others may write in is judged before any of it, and nothing is written or asked.
TEST_F(Launch, AGameFolderWhoseDataOthersMayWriteInGetsNoSettingsNorToken) {
  TOLVANE_SKIP_ON_WINDOWS("the folders are opened to others through their modes");
  backend.reply = R"({"playToken": "t"})";
  const fs::path plugins = box.game / "Data" / "Platform" / "Plugins";
  fs::create_directories(plugins);
  const auto listing = [this] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(box.game)) out.insert(e.path().string());
    return out;
  };
  for (const fs::path& open : {plugins, box.game / "Data"}) {
    SCOPED_TRACE(open.string());
    calls.clear();
    launch_guard_reset_for_tests();
    fs::permissions(open, fs::perms::all);
    const std::set<std::string> before = listing();
    const json result = launch_skse();
    EXPECT_EQ(listing(), before) << "nothing is written into the game folder";
    fs::permissions(open, fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result.value("error", "").find("chmod -R go-w"), std::string::npos) << result.dump();
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_FALSE(fs::exists(box.game / "loader-ran"));
    EXPECT_TRUE(backend.sessions.empty()) << "no play token asked for";
  }
  launch_guard_reset_for_tests();
  EXPECT_EQ(launch_skse(), json({{"success", true}}));
  EXPECT_TRUE(loader_ran());
}

TEST_F(Launch, SecondLaunchWhileOneRunsIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  launch_neighbours().write_client_settings = [&](const fs::path&, const ServerEntry&, const std::optional<json>&) -> Status {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  };
  backend.reply = R"({"playToken": "t"})";
  auto first = std::async(std::launch::async, [] { return launch_skse(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return entered; }));
  }
  EXPECT_EQ(launch_skse(), json({{"error", translate("launch.alreadyLaunching")}, {"success", false}}));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(first.get(), json({{"success", true}}));
  EXPECT_FALSE(LAUNCHING.load());
}

TEST_F(Launch, StillStartingForThirtySecondsOnTheSteadyClock) {
  auto fake = std::make_shared<FakeClock>();
  ClockOverride clock_override(fake);
  EXPECT_TRUE(store_set("cachedServers", json::array()));
  const json ok = json{{"success", true}};
  const json starting = json{{"error", translate("launch.stillStarting")}, {"success", false}};
  ASSERT_EQ(launch_skse(), ok);
  fake->advance(29999ms);
  EXPECT_EQ(launch_skse(), starting);
  fake->advance(1ms);
  EXPECT_EQ(launch_skse(), ok);

  // A wall clock set back changes nothing; only the steady time counts.
  fake->set_wall_millis(1000);
  fake->advance(30000ms);
  EXPECT_EQ(launch_skse(), ok);
}

TEST_F(Launch, GameRunningFreesTheGuard) {
  EXPECT_TRUE(store_set("cachedServers", json::array()));
  ASSERT_EQ(launch_skse(), json({{"success", true}}));
  platform::set_process_probe_for_tests([](const std::string& name) { return name == "skse64_loader.exe"; });
  EXPECT_EQ(launch_skse(), json({{"error", translate("launch.alreadyRunning")}, {"success", false}}));
  EXPECT_EQ(LAST_LAUNCH_MS.load(), 0u);
  platform::set_process_probe_for_tests([](const std::string&) { return false; });
  EXPECT_EQ(launch_skse(), json({{"success", true}})) << "the closed game does not hold the next launch back";
}

TEST_F(Launch, FailedClientSettingsStopsBeforeTheKeyMap) {
  launch_neighbours().write_client_settings = [](const fs::path&, const ServerEntry&, const std::optional<json>&) -> Status {
    return fail("offline mode needs a profile id");
  };
  EXPECT_EQ(launch_skse(), json({{"error", "offline mode needs a profile id"}, {"success", false}}));
  EXPECT_FALSE(fs::exists(box.game / "Data/Interface/Controls/PC/controlmap.txt"));
  EXPECT_FALSE(fs::exists(box.local_app_data() / "Skyrim Special Edition/Plugins.txt"));
  EXPECT_TRUE(backend.bodies.empty());
  EXPECT_FALSE(fs::exists(box.game / "loader-ran"));
  EXPECT_FALSE(LAUNCHING.load());
}

TEST_F(Launch, FailedFolderValidationStopsTheLaunch) {
  test::put_file(box.game / "SkyrimSE.exe", "not a game");
  const json result = launch_skse();
  EXPECT_EQ(result["success"], false);
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(box.game / "loader-ran"));
}

TEST_F(Launch, FailedPluginsTxtWriteStopsTheLaunch) {
  // A folder where Plugins.txt should be: the write fails and says where.
  fs::create_directories(box.local_app_data() / "Skyrim Special Edition/Plugins.txt/x");
  const json result = launch_skse();
  ASSERT_EQ(result["success"], false);
  const std::string error = result["error"];
  EXPECT_NE(error.find("Plugins.txt"), std::string::npos) << error;
  EXPECT_TRUE(error.rfind("Could not write ", 0) == 0) << error;
  EXPECT_TRUE(backend.bodies.empty());
  EXPECT_FALSE(fs::exists(box.game / "loader-ran"));
}

TEST_F(Launch, EarlyStops) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    std::function<std::string()> error_here = nullptr;  // an error that names the sandbox's folders
  };
  const std::vector<Case> cases = {
      {"no game folder", [] { EXPECT_TRUE(store_set("skyrimPath", "")); }, translate("installer.noSkyrimPath")},
      // A stored base folder this build refuses: no launch from the default's instance.
      {"a refused base folder", [] { EXPECT_TRUE(store_set("baseDirPath", "Tolvane")); }, "", [] {
         return translate("folder.notAbsolute", {{"dir", "Tolvane"}, {"example", platform::utf8_of(default_base_dir())}});
       }},
      {"Mod Organizer 2 missing", [] { EXPECT_TRUE(store_set("mo2Enabled", true)); }, translate("launch.mo2NotSetUp")},
      {"an unknown DLL", [this] { test::put_file(box.game / "d3d11.dll", "x"); },
       translate("launch.unknownDlls", {{"files", "d3d11.dll"}})},
      {"no loader and no preloader",
       [this] {
         fs::remove(box.game / "skse64_loader.exe");
         fs::remove(box.game / "d3dx9_42.dll");
       },
       translate("launch.notReady",
                 {{"problems", "\u2022 " + translate("launch.noSkse") + "\n\u2022 " + translate("launch.noPreloader")}})},
      {"a plugin missing in direct mode", [this] { fs::remove(box.game / "Data/A.esp"); },
       translate("launch.notReady",
                 {{"problems", "\u2022 " + translate("launch.pluginsMissing", {{"files", "A.esp"}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LaunchSandbox fresh(backend.server.url());
    box.game = fresh.game;
    test::put_file(box.game / "Data/A.esp", "plugin");
    EXPECT_TRUE(store_set("cachedServers", json::array({{{"id", "tolvane"}}})));
    backend.serverinfo = json{{"loadOrder", {"A.esp"}}, {"offlineMode", true}};
    c.arrange();
    EXPECT_EQ(launch_skse(), json({{"error", c.error_here ? c.error_here() : c.error}, {"success", false}}));
    EXPECT_FALSE(LAUNCHING.load());
  }
}

TEST(LaunchHelpers, ServerIdAndOfflineMode) {
  EXPECT_EQ(server_id_value(std::nullopt), std::nullopt);
  EXPECT_EQ(server_id_value(json{{"name", "x"}}), json());
  EXPECT_EQ(server_id_value(json{{"id", 5}}), json(5));
  EXPECT_EQ(server_offline_mode(std::nullopt), std::nullopt);
  EXPECT_EQ(server_offline_mode(json{{"offlineMode", "true"}}), std::nullopt);
  EXPECT_EQ(server_offline_mode(json{{"offlineMode", true}}), std::optional<bool>(true));
}

}  // namespace
}  // namespace tolvane
