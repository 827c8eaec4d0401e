// The Nexus Mods sign-in against a fake Nexus on loopback; the test plays the browser: it reads
// the authorize address the opener was given and sends the redirect to the launcher's listener.
#include "online/nexus_login.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <future>

#include "accounts_test_util.hpp"
#include "core/clock.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "support/raw_tcp.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Reply {
  int status = 200;
  std::string body;
};

struct FakeNexus {
  FakeNexus() {
    server.server().Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      token_forms.push_back(req.params);
      token_content_types.push_back(req.get_header_value("Content-Type"));
      res.status = token.status;
      res.set_content(token.body, "application/json");
    });
    server.server().Get("/oauth/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      userinfo_auth.push_back(req.get_header_value("Authorization"));
      userinfo_agents.push_back(req.get_header_value("User-Agent"));
      res.status = userinfo.status;
      res.set_content(userinfo.body, "application/json");
    });
    server.start();
  }
  test::LoopbackServer server;
  std::mutex mu;
  Reply token{200, R"({"access_token": "AT-1", "refresh_token": "RT-1", "expires_in": 3600})"};
  Reply userinfo{200, R"({"name": "Lydia", "membership_roles": ["member", "premium"], "avatar": "https://a.test/l.png"})"};
  std::vector<httplib::Params> token_forms;
  std::vector<std::string> token_content_types;
  std::vector<std::string> userinfo_auth;
  std::vector<std::string> userinfo_agents;
};

struct Answer {
  int status = 0;
  std::string raw;  // the whole answer as it came
  std::string body() const { return raw.substr(raw.find("\r\n\r\n") + 4); }
};

// Sends raw bytes to the listener as a browser would, and reads the answer to its end.
Answer browse_raw(int port, const std::string& bytes) {
  Answer answer;
  test::RawConnection c(port);
  if (!c.connected()) return answer;
  (void)c.send(bytes);
  c.shutdown_send();
  answer.raw = c.receive_all();
  if (answer.raw.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(answer.raw.substr(9, 3));
  return answer;
}

Answer browse(int port, const std::string& target) {
  return browse_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string challenge_of(const std::string& verifier) { return pkce_challenge(verifier); }

struct NexusFixture : ::testing::Test {
  FakeNexus nexus;
  test::Sandbox sandbox;
  int port = test::free_loopback_port();
  test::EnvOverride env{{{"TOLVANE_NEXUS_OAUTH", nexus.server.url()},
                         {"TOLVANE_NEXUS_CALLBACK_PORT", std::to_string(port)}}};
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  std::future<json> result;
  std::string authorize;

  void start() {
    result = std::async(std::launch::async, [this] { return nexus_login(app); });
    auto ended = [this] { return result.wait_for(0s) == std::future_status::ready; };
    auto opened = app->wait_opened(0, ended);
    ASSERT_TRUE(opened) << (ended() ? "the login ended without opening the browser: " + result.get().dump()
                                    : std::string("the browser was not opened within a minute"));
    authorize = *opened;
  }
  std::string state() const { return test::query_value(authorize, "state"); }
  std::string callback(const std::string& query) const { return "/nexus/callback?" + query; }
  json finish() { return result.get(); }
  bool still_waiting() { return result.wait_for(50ms) == std::future_status::timeout; }
};

TEST_F(NexusFixture, FullFlow) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The authorize address: the fake's host, the public client, this port's redirect, S256.
  EXPECT_EQ(authorize.rfind(nexus.server.url("/oauth/authorize?response_type=code&client_id=tolva&redirect_uri="), 0), 0u)
      << authorize;
  EXPECT_EQ(test::query_value(authorize, "redirect_uri"),
            "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fnexus%2Fcallback");
  EXPECT_EQ(test::query_value(authorize, "scope"), "openid+profile");
  EXPECT_EQ(test::query_value(authorize, "code_challenge_method"), "S256");
  EXPECT_EQ(state().size(), 22u);
  const std::string challenge = test::query_value(authorize, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(authorize.find("client_secret"), std::string::npos);

  Answer page = browse(port, callback("code=the-code&state=" + state()));
  json login = finish();
  ASSERT_EQ(login["success"], true) << login;
  EXPECT_EQ(login["user"], json({{"isPremium", true}, {"name", "Lydia"}, {"profileUrl", "https://a.test/l.png"}}));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body().find("Nexus Mods connected"), std::string::npos);
  EXPECT_NE(page.body().find("window.close()"), std::string::npos);

  ASSERT_EQ(nexus.token_forms.size(), 1u);
  const auto& form = nexus.token_forms[0];
  auto field = [&](const std::string& k) { return form.count(k) ? form.find(k)->second : std::string("<absent>"); };
  EXPECT_EQ(field("grant_type"), "authorization_code");
  EXPECT_EQ(field("client_id"), "tolva");
  EXPECT_EQ(field("code"), "the-code");
  EXPECT_EQ(field("redirect_uri"), "http://127.0.0.1:" + std::to_string(port) + "/nexus/callback");
  EXPECT_EQ(field("client_secret"), "<absent>");
  // The verifier the token endpoint gets is the one the challenge was made from.
  EXPECT_EQ(field("code_verifier").size(), 43u);
  EXPECT_EQ(challenge_of(field("code_verifier")), challenge);

  EXPECT_EQ(nexus.userinfo_auth, std::vector<std::string>{"Bearer AT-1"});
  EXPECT_EQ(nexus.userinfo_agents, std::vector<std::string>{"tolvane-launcher/3.0.0"});
  json oauth = store_get("nexusOauth");
  EXPECT_EQ(oauth["accessToken"], "AT-1");
  EXPECT_EQ(oauth["refreshToken"], "RT-1");
  EXPECT_EQ(store_get("nexusUser"), login["user"]);
  const std::string log = test::read_text(sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("[nexus] OAuth login as \"Lydia\" (premium: true)"), std::string::npos) << log;

  // The port is free again.
  EXPECT_TRUE(platform::LoopbackListener::open(port, nullptr));
}

TEST_F(NexusFixture, StrayRequestsAreAnsweredAndTheLoginWaitsOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Stray {
    std::string what;
    std::string bytes;
    int status;
  };
  const std::string good_state = state();
  const std::vector<Stray> strays = {
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", 404},
      {"another path with the right state", "GET /other?code=x&state=" + good_state + " HTTP/1.1\r\n\r\n", 404},
      {"wrong state", "GET " + callback("code=x&state=not-it") + " HTTP/1.1\r\n\r\n", 400},
      {"state of the wrong length", "GET " + callback("code=x&state=" + good_state + "A") + " HTTP/1.1\r\n\r\n", 400},
      {"missing state", "GET " + callback("code=x") + " HTTP/1.1\r\n\r\n", 400},
      {"error with a wrong state", "GET " + callback("error=access_denied&state=nope") + " HTTP/1.1\r\n\r\n", 400},
      {"error without a state", "GET " + callback("error=access_denied") + " HTTP/1.1\r\n\r\n", 400},
      {"target that does not parse", "GET http://[::1 HTTP/1.1\r\n\r\n", 400},
      {"target without a slash", "GET nexus/callback?state=" + good_state + " HTTP/1.1\r\n\r\n", 400},
      {"no target", "GET\r\n\r\n", 400},
      {"head that never ends", "GET " + callback("code=x&state=" + good_state) + " HTTP/1.1\r\nX: y", 400},
      {"request line longer than 8 KiB",
       "GET " + callback("code=x&pad=" + std::string(9000, 'a') + "&state=" + good_state) + " HTTP/1.1\r\n\r\n", 400},
  };
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.what);
    Answer a = browse_raw(port, s.bytes);
    EXPECT_EQ(a.status, s.status) << a.raw;
    EXPECT_TRUE(still_waiting());
  }
  EXPECT_TRUE(nexus.token_forms.empty());
  // The duplicate key's last value counts.
  browse(port, callback("code=late&state=wrong&state=" + good_state));
  json login = finish();
  EXPECT_EQ(login["success"], true) << login;
  ASSERT_EQ(nexus.token_forms.size(), 1u);
  EXPECT_EQ(nexus.token_forms[0].find("code")->second, "late");
}

TEST_F(NexusFixture, AnErrorWithTheRightStateEndsTheLoginAndIsShownAsText) {
  ASSERT_NO_FATAL_FAILURE(start());
  Answer a = browse(port, callback("error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E+%26+%22q%22&state=" + state()));
  json login = finish();
  EXPECT_EQ(login, json({{"success", false}, {"error", "Nexus refused the login: <b>no</b> & \"q\""}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body().find("&lt;b&gt;no&lt;/b&gt; &amp; \"q\""), std::string::npos) << a.body();
  EXPECT_EQ(a.body().find("<b>no"), std::string::npos);
  EXPECT_TRUE(nexus.token_forms.empty());
  EXPECT_TRUE(store_get("nexusOauth").is_null());
}

TEST_F(NexusFixture, AnEmptyDescriptionStillWinsOverTheError) {
  ASSERT_NO_FATAL_FAILURE(start());
  browse(port, callback("error=access_denied&error_description=&state=" + state()));
  EXPECT_EQ(finish()["error"], "Nexus refused the login: ");
}

TEST_F(NexusFixture, ALongReportedErrorIsQuotedInPart) {
  ASSERT_NO_FATAL_FAILURE(start());
  browse(port, callback("error=x&error_description=" + std::string(2000, 'd') + "&state=" + state()));
  EXPECT_EQ(finish()["error"], "Nexus refused the login: " + std::string(SERVER_TEXT_LIMIT, 'd') + "\xE2\x80\xA6");
}

TEST_F(NexusFixture, TheRightStateWithoutACodeFails) {
  ASSERT_NO_FATAL_FAILURE(start());
  Answer a = browse(port, callback("state=" + state()));
  EXPECT_EQ(finish()["error"], "Nexus sent no authorisation code.");
  EXPECT_EQ(a.status, 400);
}

TEST_F(NexusFixture, TokenFailures) {
  struct Case {
    Reply token;
    std::string error;
  };
  for (const Case& c : {Case{{400, R"({"error": "invalid_grant"})"}, "invalid_grant"},
                        Case{{400, R"({"error": "e", "error_description": "Code expired"})"}, "Code expired"},
                        Case{{200, R"({"access_token": ""})"}, "Nexus sent no access token."},
                        Case{{200, R"([])"}, "Nexus sent no access token."}}) {
    SCOPED_TRACE(c.token.body);
    nexus.token = c.token;
    ASSERT_NO_FATAL_FAILURE(start());
    Answer a = browse(port, callback("code=c&state=" + state()));
    EXPECT_EQ(finish(), json({{"success", false}, {"error", c.error}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body().find("Nexus login failed"), std::string::npos);
    EXPECT_TRUE(store_get("nexusOauth").is_null());
    app = std::make_shared<test::RecordingApp>();
  }
}

TEST_F(NexusFixture, UserInfoRefusedKeepsTheNewTokensAndTheStoredUser) {
  EXPECT_TRUE(store_set("nexusUser", json{{"name", "Before"}}));
  nexus.userinfo = {401, R"({"message": "no"})"};
  ASSERT_NO_FATAL_FAILURE(start());
  Answer a = browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(finish(), json({{"success", false}, {"error", "Could not read the Nexus account: HTTP 401 Unauthorized"}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(store_get("nexusOauth")["accessToken"], "AT-1");
  EXPECT_EQ(store_get("nexusUser"), json({{"name", "Before"}}));
}

// An account answer nested too deep to copy safely is no account: the stored user stays.
TEST_F(NexusFixture, DeeplyNestedUserInfoIsRefused) {
  EXPECT_TRUE(store_set("nexusUser", json{{"name", "Before"}}));
  const std::size_t depth = 100000;
  nexus.userinfo = {200, R"({"name": "A", "avatar": )" + std::string(depth, '[') + std::string(depth, ']') + "}"};
  ASSERT_NO_FATAL_FAILURE(start());
  browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(finish()["success"], false);
  EXPECT_EQ(store_get("nexusUser"), json({{"name", "Before"}}));
}

TEST_F(NexusFixture, MembershipAndNameReading) {
  struct Case {
    std::string userinfo;
    json user;
  };
  for (const Case& c : {Case{R"({"name": "A", "membership_roles": ["Premium"]})",
                             {{"isPremium", false}, {"name", "A"}, {"profileUrl", nullptr}}},
                        Case{R"({"name": "B", "membership_roles": "premium", "avatar": 3})",
                             {{"isPremium", false}, {"name", "B"}, {"profileUrl", 3}}},
                        Case{R"({"membership_roles": [1, "premium"]})",
                             {{"isPremium", true}, {"name", "Nexus user"}, {"profileUrl", nullptr}}}}) {
    SCOPED_TRACE(c.userinfo);
    nexus.userinfo = {200, c.userinfo};
    ASSERT_NO_FATAL_FAILURE(start());
    browse(port, callback("code=c&state=" + state()));
    EXPECT_EQ(finish()["user"], c.user);
    app = std::make_shared<test::RecordingApp>();
  }
}

TEST_F(NexusFixture, APortInUseFailsAtOnceWithoutOpeningTheBrowser) {
  auto taken = platform::LoopbackListener::open(port, nullptr);
  ASSERT_TRUE(taken);
  json login = nexus_login(app);
  EXPECT_EQ(login, json({{"success", false},
                         {"error", "Port " + std::to_string(port) +
                                       " is already in use - finish or close the other login, then try again."}}));
  EXPECT_TRUE(app->opened().empty());
}

TEST_F(NexusFixture, GivesUpAfterFiveMinutesAndFreesThePort) {
  auto fake = std::make_shared<FakeClock>();
  ClockOverride clock_guard(fake);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(browse(port, "/favicon.ico").status, 404);
  fake->advance(299s);
  EXPECT_TRUE(still_waiting());
  fake->advance(2s);
  EXPECT_EQ(finish(), json({{"success", false}, {"error", "The Nexus login timed out - try again."}}));
  EXPECT_TRUE(platform::LoopbackListener::open(port, nullptr));
}

TEST_F(NexusFixture, ABrowserThatReportsFailureLeavesTheLoginWaiting) {
  std::filesystem::create_directories(sandbox.data_dir());
  app->opener_fails = true;
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(still_waiting());
  browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(finish()["success"], true);
  EXPECT_NE(test::read_text(sandbox.data_dir() / "install.log").find("[nexus] could not open the browser"),
            std::string::npos);
}

// A browser sends every cookie it holds for 127.0.0.1 with the redirect.
TEST_F(NexusFixture, ARedirectWithALargeCookieSignsIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  Answer a = browse_raw(port, "GET " + callback("code=c&state=" + state()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                  std::string(9000, 'c') + "\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(finish()["success"], true);
}

TEST_F(NexusFixture, AHeadPastItsCapIsRefusedAndTheLoginWaitsOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  Answer a = browse_raw(port, "GET " + callback("code=c&state=" + state()) + " HTTP/1.1\r\nCookie: " +
                                  std::string(70 * 1024, 'c') + "\r\n\r\n");
  EXPECT_NE(a.status, 200) << "a head past 64 KiB was taken";
  EXPECT_TRUE(still_waiting());
  EXPECT_TRUE(nexus.token_forms.empty());
  browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(finish()["success"], true);
}

// Connections are read side by side: idle ones, each with its own five-second budget, never hold
// the redirect back.
TEST_F(NexusFixture, IdleConnectionsNeverDelayTheRedirect) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<test::RawConnection>(port);
    ASSERT_TRUE(c->connected());
    if (i % 2 == 0) (void)c->send("GET / HTTP/1.1\r\n");  // and then nothing
    idle.push_back(std::move(c));
  }
  const auto asked = std::chrono::steady_clock::now();
  Answer a = browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(finish()["success"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "the redirect waited for idle connections";
}

TEST_F(NexusFixture, ASilentPeerIsAnsweredOnceItsBudgetIsSpent) {
  auto fake = std::make_shared<FakeClock>();
  ClockOverride clock_guard(fake);
  ASSERT_NO_FATAL_FAILURE(start());
  test::RawConnection c(port);
  ASSERT_TRUE(c.connected());
  (void)c.send("GET / HTTP/1.1\r\n");
  // The budget runs from the accept: the clock moves on until the answer comes.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = c.readable(50ms);
    if (!answered) fake->advance(1s);
  }
  ASSERT_TRUE(answered);
  const std::string head = c.receive(64);
  ASSERT_GT(head.size(), 12u);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(still_waiting());
  browse(port, callback("code=c&state=" + state()));
  EXPECT_EQ(finish()["success"], true);
}

TEST(NexusPkce, VerifierChallengeAndState) {
  const PkceSession a = make_pkce_session(), b = make_pkce_session();
  EXPECT_EQ(a.code_verifier.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_NE(a.code_verifier, b.code_verifier);
  EXPECT_NE(a.state, b.state);
  EXPECT_EQ(a.code_verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Worked out independently: base64url(SHA-256(verifier)) without padding.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUpC1rS8P2qNDtfDt8bL0"), "H3M4BLEJvBiUJBinIn1xR-dIKg8PyT5sg5K-HAWv_OI");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(NexusPage, FailurePageEscapesTheMessageAndSuccessPageClosesItself) {
  const std::string failed = oauth_result_page(false, "a<b>&'\"");
  EXPECT_NE(failed.find("<p id=\"note\">a&lt;b&gt;&amp;'\"</p>"), std::string::npos);
  EXPECT_EQ(failed.find("<script>"), std::string::npos);
  EXPECT_NE(failed.find("color:#c0564f"), std::string::npos);
  const std::string ok = oauth_result_page(true, "");
  EXPECT_NE(ok.find("n.textContent=\"You can close this window and return to the launcher.\"},600)</script>"),
            std::string::npos);
  EXPECT_NE(ok.find("<title>Tolvane Launcher - Nexus Mods</title>"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
