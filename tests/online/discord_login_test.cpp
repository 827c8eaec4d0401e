// The Discord sign-in against a fake backend on loopback, with the clock faked so the two-second
// polls and the five-minute limit cost nothing.
#include "online/discord_login.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>

#include "accounts_test_util.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// One scripted reply to a status poll.
struct Answer {
  int status;
  std::string body;
};

std::vector<Answer> repeat(Answer a, int n) { return std::vector<Answer>(static_cast<std::size_t>(n), a); }

// Plays a script of poll answers, one per request, and records the state of every poll and the
// body and authorization of every machine report. Once the script is used up it answers 401, which
// the login reads as still pending.
class FakeBackend {
 public:
  FakeBackend() {
    server.server().Get("/api/users/login-discord/status", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      states.push_back(req.get_param_value("state"));
      Answer a = script.empty() ? Answer{401, ""} : script.front();
      if (!script.empty()) script.pop_front();
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server.server().Post("/api/users/me/hwid", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      hwid_bodies.push_back(req.body);
      hwid_auth.push_back(req.get_header_value("Authorization"));
      res.set_content("{}", "application/json");
    });
    server.start();
  }
  // Replaces what is left of the script but keeps the records, so polls() counts over all logins
  // of a test.
  void play(std::vector<Answer> answers) {
    std::lock_guard lock(mu);
    script.assign(answers.begin(), answers.end());
  }
  std::size_t polls() {
    std::lock_guard lock(mu);
    return states.size();
  }

  test::LoopbackServer server;
  std::mutex mu;
  std::deque<Answer> script;
  std::vector<std::string> states;
  // The tests read these lists without the lock, which holds only because login() returns after
  // the background report has ended.
  std::vector<std::string> hwid_bodies;
  std::vector<std::string> hwid_auth;
};

const std::string kGood = R"({"masterApiId": 42, "discordUsername": "Ysolda", "discordAvatar": "a.png", "token": "sess-1"})";

// Declaration order matters: the backend gives the sandbox its address, the temporary folder
// exists before the variable that names a file in it, and the fake clock exists before the
// override that installs it.
struct DiscordFixture : ::testing::Test {
  FakeBackend backend;
  test::Sandbox sandbox{backend.server.url()};
  test::TempDir ids;
  test::EnvOverride machine{{{"TOLVANE_MACHINE_ID_FILE", (ids.path() / "machine-id").string()}}};
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  ClockOverride clock_guard{fake};
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();

  DiscordFixture() { ids.write("machine-id", "0123456789abcdef0123456789abcdef\n"); }
  // Waits for background work before the members go, since a report still running would use the
  // server, the environment and the clock they provide.
  ~DiscordFixture() override { runtime_wait_idle(); }

  json login() {
    json result = discord_login(app);
    // The report runs beside the login and may outlast it. Without this wait the checks on reports
    // and on the log would race with it.
    runtime_wait_idle();  // the machine-identifier report
    return result;
  }
  std::string log() { return test::read_text(sandbox.data_dir() / "install.log"); }
  void prepare_data_dir() { std::filesystem::create_directories(sandbox.data_dir()); }
};

// Polls are 1 + 9 + 1 + 9 + 1 = 21. The first 403 comes before any pending answer and is neither
// an expiry nor a failure, as with nine more it would make ten. The 401 in the middle sets the
// count back to zero; without that the second run of failures would end the login.
TEST_F(DiscordFixture, PendingResetsTheFailureCountAndAnEarlyExpiryIsIgnored) {
  std::vector<Answer> script{{403, ""}};
  for (auto& a : repeat({500, "down"}, 9)) script.push_back(a);
  script.push_back({401, ""});
  for (auto& a : repeat({500, "down"}, 9)) script.push_back(a);
  script.push_back({200, kGood});
  backend.play(script);

  json result = login();
  ASSERT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["user"], json({{"avatar", "a.png"}, {"tag", "Ysolda"}, {"username", "Ysolda"}}));
  EXPECT_EQ(backend.polls(), 21u);
  EXPECT_EQ(store_get("gameSession"), "sess-1");
  EXPECT_EQ(store_get("gameProfileId"), 42);
  EXPECT_EQ(store_get("discordUser"), result["user"]);

  // The browser page and every poll carry the same fresh state of 64 hex digits.
  auto opened = app->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(backend.server.url("/api/users/login-discord?state="), 0), 0u);
  const std::string state = test::query_value(opened[0], "state");
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& s : backend.states) EXPECT_EQ(s, state);
}

// Nine failures are tolerated and the tenth ends the login. It has a status and text of its own,
// so the test can tell that the message comes from the last failure and not from the first.
TEST_F(DiscordFixture, TenFailuresInARowGiveUpWithTheLastMessage) {
  prepare_data_dir();
  auto script = repeat({500, "down"}, 9);
  script.push_back({502, R"({"error": "the tenth"})"});
  backend.play(script);
  json result = login();
  EXPECT_EQ(result["success"], false);
  const std::string error = result["error"];
  EXPECT_NE(error.find("Could not check the Discord login: HTTP 502"), std::string::npos) << error;
  EXPECT_NE(error.find("the tenth"), std::string::npos) << error;
  EXPECT_EQ(backend.polls(), 10u);
  EXPECT_TRUE(store_get("gameSession").is_null());
  // The failure lines name the address without its query: the login state stays out of the log.
  const std::string text = log();
  EXPECT_NE(text.find("[discord] status poll failed (HTTP 500 from"), std::string::npos) << text;
  EXPECT_NE(text.find("10 in a row"), std::string::npos);
  // Both the value and the parameter name are searched for, so a cut-off or altered state would
  // show up too.
  EXPECT_EQ(text.find(test::query_value(app->opened()[0], "state")), std::string::npos);
  EXPECT_EQ(text.find("state="), std::string::npos);
}

// The same 403 that is ignored at the start ends the login here, because a pending answer came
// before it.
TEST_F(DiscordFixture, ExpiryAfterPendingEndsTheLogin) {
  backend.play({{401, ""}, {401, ""}, {403, ""}});
  json result = login();
  EXPECT_EQ(result, json({{"success", false}, {"error", "The Discord login expired - try again."}}));
}

TEST_F(DiscordFixture, GivesUpAfterFiveMinutesOfPending) {
  backend.play({});  // always 401
  json result = login();
  EXPECT_EQ(result["error"], "The Discord login timed out - try again.");
  // Five minutes are 300 seconds, and 300 / 2 = 150. The waits run on the fake clock, so the test
  // does not sleep.
  EXPECT_EQ(backend.polls(), 150u);  // one poll per two seconds
}

// A 200 counts as signed in only with a token that is a non-empty string. The bodies cover a
// non-object, a missing token, an empty one and a number; each must leave the earlier login as it
// was and send no machine report.
TEST_F(DiscordFixture, AnAnswerWithoutASessionFailsAndKeepsTheLastLogin) {
  EXPECT_TRUE(store_set_many({{"discordUser", {{"username", "Old"}}}, {"gameProfileId", 7}, {"gameSession", "old-session"}}));
  for (const std::string body : {R"([1, 2])", R"("text")", R"({"masterApiId": 1})", R"({"token": ""})", R"({"token": 5})"}) {
    SCOPED_TRACE(body);
    backend.play({{200, body}});
    json result = login();
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "The Discord login finished without a game session - try again.");
    EXPECT_EQ(store_get("gameSession"), "old-session");
    EXPECT_EQ(store_get("gameProfileId"), 7);
  }
  EXPECT_TRUE(backend.hwid_bodies.empty());
}

#ifndef _WIN32
// A sign-in the settings file refuses holds for this run and is said to be gone at the next start:
// a later save of another setting does not write it.
TEST_F(DiscordFixture, ASignInTheFileRefusesIsNotWrittenByALaterSave) {
  prepare_data_dir();
  const std::filesystem::path config = sandbox.data_dir() / "config.json";
  ASSERT_TRUE(store_set_many_checked({{"mo2Enabled", true}}));
  std::filesystem::remove(config);
  // A folder with something in it cannot be replaced by a file, so saving the settings fails while
  // reading and changing them in memory still works.
  std::filesystem::create_directories(config / "held");  // the new file cannot take the name
  backend.play({{200, kGood}});
  const json result = login();
  ASSERT_EQ(result["success"], true) << result;
  EXPECT_NE(result.value("warning", std::string()).find("After the next start, sign in again"),
            std::string::npos)
      << result;
  EXPECT_EQ(store_get("gameSession"), "sess-1") << "signed in for this run";

  // With the folder gone the next save succeeds. It must write its own setting and leave out the
  // sign-in, which lives on only in memory.
  std::filesystem::remove_all(config);
  ASSERT_TRUE(store_set_many_checked({{"mo2Enabled", false}}));
  const json saved = json::parse(test::read_text(config));
  EXPECT_FALSE(saved.contains("gameSession")) << saved;
  EXPECT_TRUE(saved["discordUser"].is_null()) << saved;
  EXPECT_EQ(store_get("gameSession"), "sess-1");
  // Drops the values held in memory, as a restart would, so the next read shows only what the file
  // has.
  store_reset_for_tests();
  EXPECT_TRUE(store_get("gameSession").is_null()) << "gone at the next start, as the answer said";
}
#endif

// Without a name the login uses "Player " and the identifier as JSON text: the number gives Player
// 42, a missing one Player null, and a string keeps its quotes.
TEST_F(DiscordFixture, NameFallsBackToThePlayerId) {
  struct Case {
    std::string id_part;
    std::string name;
  };
  for (const Case& c : {Case{R"("masterApiId": 42,)", "Player 42"}, Case{"", "Player null"},
                        Case{R"("masterApiId": "42",)", "Player \"42\""}}) {
    // Each id_part brings its own trailing comma, so the body is valid JSON with the empty part
    // too.
    backend.play({{200, "{" + c.id_part + R"("token": "t"})"}});
    json result = login();
    EXPECT_EQ(result["user"]["username"], c.name);
    EXPECT_EQ(result["user"]["tag"], c.name);
    EXPECT_TRUE(result["user"]["avatar"].is_null());
  }
}

// The newline that ends the identifier file must not reach the report, and the report must use the
// session just received.
TEST_F(DiscordFixture, ReportsTheMachineIdentifierWithTheNewSession) {
  TOLVANE_SKIP_ON_WINDOWS("the machine identifier file is the Linux build's stand-in; Windows reads MachineGuid from the registry");
  backend.play({{200, kGood}});
  ASSERT_EQ(login()["success"], true);
  ASSERT_EQ(backend.hwid_bodies.size(), 1u);
  EXPECT_EQ(json::parse(backend.hwid_bodies[0]), json({{"hwid", "0123456789abcdef0123456789abcdef"}}));
  EXPECT_EQ(backend.hwid_auth[0], "Bearer sess-1");
}

// Seven logins, each with an identifier that must be turned down: too short, a letter outside hex,
// blanks only, a space inside, no file, a folder and an oversized file. All succeed, and an
// unusable identifier is skipped without a log line, unlike a report that fails.
TEST_F(DiscordFixture, AnIdentifierThatDoesNotLookLikeOneIsNotReported) {
  TOLVANE_SKIP_ON_WINDOWS("the machine identifier file is the Linux build's stand-in; Windows reads MachineGuid from the registry");
  prepare_data_dir();
  for (const std::string id : {"abc-123", "0123456789abcdefg", "   ", "01234567 89abcdef"}) {
    ids.write("machine-id", id);
    backend.play({{200, kGood}});
    ASSERT_EQ(login()["success"], true);
  }
  std::filesystem::remove(ids.path() / "machine-id");
  backend.play({{200, kGood}});
  ASSERT_EQ(login()["success"], true);
  // Only a regular file of a few bytes is read.
  std::filesystem::create_directory(ids.path() / "machine-id");
  backend.play({{200, kGood}});
  ASSERT_EQ(login()["success"], true);
  std::filesystem::remove(ids.path() / "machine-id");
  // The letter a is a hex digit, so only the size can rule this file out.
  ids.write("machine-id", std::string(5000, 'a'));
  backend.play({{200, kGood}});
  ASSERT_EQ(login()["success"], true);
  EXPECT_TRUE(backend.hwid_bodies.empty());
  EXPECT_EQ(log().find("[hwid]"), std::string::npos);
}

TEST_F(DiscordFixture, AFailedReportIsLoggedWithoutTheSession) {
  prepare_data_dir();
  // A backend that refuses the report: the login still succeeds.
  test::LoopbackServer other;
  other.server().Post("/api/users/me/hwid", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  other.server().Get("/api/users/login-discord/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token": "sess-secret-9"})", "application/json");
  });
  other.start();
  // Points the login at the second server for this test; the fixture's own backend gets no
  // requests.
  test::EnvOverride api{{{"API_URL", other.url()}}};
  ASSERT_EQ(login()["success"], true);
  const std::string text = log();
  EXPECT_NE(text.find("[hwid] report failed (HTTP 500 from"), std::string::npos) << text;
  EXPECT_NE(text.find(") - continuing without it"), std::string::npos);
  // The report sent this token in its header, so the failure line must not repeat it.
  EXPECT_EQ(text.find("sess-secret-9"), std::string::npos);
}

TEST_F(DiscordFixture, ABrowserThatReportsFailureLeavesTheLoginPolling) {
  prepare_data_dir();
  // The recording app still notes the address but returns false, as an opener that failed would.
  // The login logs that and keeps polling, here twice.
  app->opener_fails = true;
  backend.play({{401, ""}, {200, kGood}});
  EXPECT_EQ(login()["success"], true);
  EXPECT_EQ(backend.polls(), 2u);
  EXPECT_NE(log().find("[discord] could not open the browser"), std::string::npos);
}

TEST_F(DiscordFixture, AReportAnsweredWithoutABodyIsASuccess) {
  prepare_data_dir();
  test::LoopbackServer other;
  std::atomic<int> reports{0};
  other.server().Post("/api/users/me/hwid", [&](const httplib::Request&, httplib::Response& res) {
    ++reports;
    // 204 has no body, so a report that insisted on JSON in the answer would count this as a
    // failure and log it.
    res.status = 204;
  });
  other.server().Get("/api/users/login-discord/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token": "sess-2"})", "application/json");
  });
  other.start();
  test::EnvOverride api{{{"API_URL", other.url()}}};
  ASSERT_EQ(login()["success"], true);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(log().find("[hwid]"), std::string::npos) << log();
}

// The address is checked before the browser is asked to open anything, so no login state leaves
// the program.
TEST_F(DiscordFixture, ARemotePlainHttpBackendIsRefusedBeforeAnythingOpens) {
  test::EnvOverride api{{{"API_URL", "http://backend.example"}}};
  json result = login();
  EXPECT_EQ(result["success"], false);
  EXPECT_NE(result["error"].get<std::string>().find("insecure"), std::string::npos);
  EXPECT_TRUE(app->opened().empty());
}

TEST(RandomHex, IsLowerHexOfTwiceTheLengthAndFresh) {
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end. The bytes 00 and 0f check that leading zeros are kept, and a0 and ff that high bytes give
  // two digits.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolvane
