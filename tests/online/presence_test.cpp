// Rich presence: the activity built from the status answer, and the loop against a fake Discord
// client listening on a Unix socket in a temporary runtime folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "online/presence.hpp"
#include "presence_fake_discord.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PresenceActivity, StateAndPartyFromTheStatus) {
  struct Case {
    const char* what;
    json status;
    std::optional<json> server;
    std::string state;
    json party;  // null: none
  };
  const std::string offline = translate("presence.offline");
  const std::vector<Case> cases = {
      {"0 players, no maximum", {{"status", "online"}, {"players", 0}}, json{{"id", "a"}}, "0/1200 players online", nullptr},
      {"150 of 100", {{"status", "online"}, {"players", 150}}, json{{"maxPlayers", 100}}, "150/100 players online",
       {{"id", "tolvane"}, {"size", {100, 100}}}},
      {"no server entry", {{"status", "online"}, {"players", 3}}, std::nullopt, "3/1200 players online",
       {{"id", "tolvane"}, {"size", {3, 1200}}}},
      {"a fraction", {{"status", "online"}, {"players", 1.5}}, std::nullopt, offline, nullptr},
      {"negative", {{"status", "online"}, {"players", -1}}, std::nullopt, offline, nullptr},
      {"a text", {{"status", "online"}, {"players", "5"}}, std::nullopt, offline, nullptr},
      {"missing", {{"status", "online"}}, std::nullopt, offline, nullptr},
      {"not online", {{"status", "offline"}, {"players", 5}}, std::nullopt, offline, nullptr},
      {"no answer", nullptr, std::nullopt, offline, nullptr},
      {"maximum with a fraction", {{"status", "online"}, {"players", 2}}, json{{"maxPlayers", 10.5}},
       "2/1200 players online", {{"id", "tolvane"}, {"size", {2, 1200}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json a = presence_activity(c.status, c.server, 1700000000);
    EXPECT_EQ(a["state"], c.state);
    EXPECT_EQ(a.contains("party") ? a["party"] : json(), c.party);
    EXPECT_EQ(a["details"], "Playing Tolvane");
    EXPECT_EQ(a["timestamps"], json({{"start", 1700000000}}));
    EXPECT_EQ(a["assets"], json({{"large_image", "tolvane"},
                                 {"large_text", "Tolvane RP"},
                                 {"small_image", "tolvanelogoofficial"},
                                 {"small_text", "Tarvo"}}));
    EXPECT_EQ(a["buttons"], json::array({{{"label", "Website"}, {"url", WEBSITE_URL_PLACEHOLDER}}}));
    EXPECT_FALSE(a.contains("type") || a.contains("secrets"));
  }
}

TEST(PresenceActivity, WebsiteFromTheEnvironmentOnlyWhenSafe) {
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"TOLVANE_WEBSITE_URL", "http://evil.example"}});
  EXPECT_FALSE(presence_activity(nullptr, std::nullopt, 0).contains("buttons"));
}

TEST(PresenceFrame, HeaderIsOpcodeAndLengthLittleEndian) {
  const std::string frame = encode_ipc_frame(1, json{{"a", 1}});
  ASSERT_EQ(frame.size(), 8u + 7u);
  EXPECT_EQ(frame.substr(0, 8), std::string("\x01\x00\x00\x00\x07\x00\x00\x00", 8));
  EXPECT_EQ(frame.substr(8), "{\"a\":1}");
}

class PresenceLoop : public ::testing::Test {
 protected:
  PresenceLoop() : runtime(sandbox.root() / "run"), status_server() {
    fs::create_directories(runtime);
    fs::create_directories(sandbox.data_dir());
    status_server.server().Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "online", "players": 42})", "application/json");
    });
    status_server.start();
    env = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"API_URL", status_server.url()},
        {"TOLVANE_DISCORD_APP_ID", "1234567890123456789"}});
    store_set("cachedServers", json::array({{{"id", "tolvane"}, {"maxPlayers", 100}}}));
    set_presence_interval_for_tests(std::chrono::hours(1));  // cycles run when poked, never on their own
    install_presence_hook();
  }
  ~PresenceLoop() override {
    set_presence_allowed(false);
    EXPECT_TRUE(presence_wait_stopped_for_tests(60s));
    set_presence_allowed_hook(nullptr);
  }

  void run_cycles(std::uint64_t n) {
    const std::uint64_t target = presence_cycles() + n;
    test::eventually([&] {
      presence_poke_for_tests();
      return presence_cycles() >= target;
    });
    ASSERT_GE(presence_cycles(), target);
  }

  std::vector<std::string> presence_log() {
    std::vector<std::string> out;
    std::ifstream in(sandbox.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[presence] ", 0) == 0) out.push_back(line);
    return out;
  }

  test::Sandbox sandbox;
  fs::path runtime;
  test::LoopbackServer status_server;
  std::unique_ptr<test::EnvOverride> env;
};

TEST_F(PresenceLoop, DiscordAppearingLaterGetsTheActivity) {
  set_presence_allowed(true);
  run_cycles(2);  // nothing listens yet: no error, the loop keeps trying
  EXPECT_TRUE(presence_loop_alive());

  test::FakeDiscord discord(runtime / "discord-ipc-0");
  run_cycles(1);
  ASSERT_TRUE(discord.wait([](const auto& f) { return !test::activities(f).empty(); }));
  const auto frames = discord.frames();
  EXPECT_EQ(frames[0].first, 0u);
  EXPECT_EQ(frames[0].second, json({{"client_id", "1234567890123456789"}, {"v", 1}}));
  const json activity = test::activities(frames).front();
  EXPECT_EQ(activity["state"], "42/100 players online");
  EXPECT_EQ(activity["party"]["size"], json({42, 100}));

  // Off: the activity is cleared and the connection closed at once, not after the pause.
  set_presence_allowed(false);
  ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  ASSERT_TRUE(discord.wait([](const auto& f) { return !f.empty() && f.back().first == 2u; }));
  EXPECT_TRUE(test::activities(discord.frames()).back().is_null());
  EXPECT_EQ(presence_log(), (std::vector<std::string>{"[presence] started", "[presence] stopped"}));
}

TEST_F(PresenceLoop, StopThenStartLeavesOneLoop) {
  for (int i = 0; i < 20; ++i) {
    set_presence_allowed(true);
    set_presence_allowed(false);
    set_presence_allowed(true);
    run_cycles(1);
  }
  set_presence_allowed(false);
  ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  // One loop at a time: "started" and "stopped" alternate, never two starts in a row.
  const auto lines = presence_log();
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], i % 2 == 0 ? "[presence] started" : "[presence] stopped") << i;
}

TEST_F(PresenceLoop, SettingOffKeepsItStoppedAndOnStartsItAgain) {
  store_set("discordPresence", false);
  set_presence_allowed(true);
  EXPECT_FALSE(presence_loop_alive());
  // The settings command calls the switch again with the last allowed value.
  store_set("discordPresence", true);
  set_presence_allowed(PRESENCE_ALLOWED.load());
  EXPECT_TRUE(presence_loop_alive());
  store_set("discordPresence", "true");
  set_presence_allowed(PRESENCE_ALLOWED.load());
  EXPECT_TRUE(presence_wait_stopped_for_tests(60s)) << "only the JSON value true counts as on";
}

}  // namespace
}  // namespace tolvane
