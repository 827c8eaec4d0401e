/*
 * Checks how Nexus OAuth tokens are read from the settings, refreshed, saved and then used to ask
 * for a download link. One loopback server plays both the token endpoint and the API, and a fake
 * clock fixes the current time, so each expiry is an exact offset from it. A test stores a token
 * record, sets the reply and calls the code, then compares the returned token, the stored record,
 * the recorded request bodies and the install log. Several tests also check that no token text
 * ends up in the log, in a notice or at another host.
 */
#include "install/nexus_tokens.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "core/clock.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Milliseconds, like expiresAt in the stored record; expires_in in a server reply is in seconds.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// A fake Nexus: the OAuth token endpoint and the download-link API, answers set per test.
class NexusFake : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<test::Sandbox>();
    fs::create_directories(sandbox_->data_dir());
    server_.server().Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Each refresh attempt leaves one entry here, so an empty token_bodies_ proves that no
      // request was made.
      token_bodies_.push_back(req.body);
      res.status = token_status_;
      res.set_content(token_reply_, "application/json");
    });
    // The pattern accepts a minus sign so that a negative id would still reach this handler.
    server_.server().Get(R"(/v1/games/skyrimspecialedition/mods/(-?\d+)/files/(-?\d+)/download_link\.json)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           auth_seen_ = req.get_header_value("Authorization");
                           app_name_seen_ = req.get_header_value("Application-Name");
                           res.status = link_status_;
                           res.set_content(link_reply_, "application/json");
                         });
    server_.start();
    // Both addresses lead to the same server, whose paths keep the two roles apart. The server is
    // started first so that url() names a running one.
    env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_NEXUS_OAUTH", server_.url()}, {"TOLVANE_NEXUS_API", server_.url()}});
    clock_ = std::make_shared<FakeClock>(kNow);
    clock_override_ = std::make_unique<ClockOverride>(clock_);
  }
  void TearDown() override {
    // Released in the reverse order of SetUp: the clock and the environment go back before the
    // sandbox they were used with is removed.
    clock_override_.reset();
    env_.reset();
    sandbox_.reset();
  }
  std::string log() const { return test::read_text(sandbox_->data_dir() / "install.log"); }

  std::unique_ptr<test::Sandbox> sandbox_;
  test::LoopbackServer server_;
  std::unique_ptr<test::EnvOverride> env_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<ClockOverride> clock_override_;
  std::mutex mu_;
  int token_status_ = 200;
  std::string token_reply_;
  std::vector<std::string> token_bodies_;
  int link_status_ = 200;
  std::string link_reply_;
  std::string auth_seen_;
  std::string app_name_seen_;
};

TEST_F(NexusFake, RefreshesOnlyWhenLessThanAMinuteRemains) {
  token_reply_ = R"({"access_token":"NEW-ACCESS","refresh_token":"NEW-REFRESH","expires_in":3600})";
  struct Case {
    const char* what;
    json expires_at;
    std::string expected;
  };
  // The limit is strict: 59'000 ms left triggers a refresh, exactly 60'000 does not. An expiry
  // that is missing, negative or not a number counts as unknown, and the stored token is used as
  // it is.
  const std::vector<Case> cases = {
      {"59 s ahead", kNow + 59'000, "NEW-ACCESS"},
      {"60 s ahead", kNow + 60'000, "OLD-ACCESS"},
      {"an hour ahead", kNow + 3'600'000, "OLD-ACCESS"},
      {"already expired", kNow - 1, "NEW-ACCESS"},
      {"missing", nullptr, "OLD-ACCESS"},
      {"negative", -5, "OLD-ACCESS"},
      {"text", "soon", "OLD-ACCESS"},
  };
  for (const Case& c : cases) {
    json record{{"accessToken", "OLD-ACCESS"}, {"refreshToken", "OLD-REFRESH"}};
    // The null case leaves the key out altogether, so "missing" tests an absent expiresAt and not
    // a null one.
    if (!c.expires_at.is_null()) record["expiresAt"] = c.expires_at;
    // The record is written anew for each case, since a refresh in an earlier one has replaced it.
    EXPECT_TRUE(store_set("nexusOauth", record));
    EXPECT_EQ(nexus_access_token(), c.expected) << c.what;
    if (c.expected == "NEW-ACCESS") {
      // The reply's 3600 seconds become 3'600'000 ms on top of the fake clock's time.
      EXPECT_EQ(store_get("nexusOauth"), json({{"accessToken", "NEW-ACCESS"},
                                               {"expiresAt", kNow + 3'600'000},
                                               {"refreshToken", "NEW-REFRESH"}}))
          << c.what;
    }
  }
  // The refresh posts the stored refresh token with the client id, form-encoded.
  ASSERT_FALSE(token_bodies_.empty());
  EXPECT_EQ(token_bodies_.front(), std::string("grant_type=refresh_token&client_id=") + NEXUS_CLIENT_ID +
                                       "&refresh_token=OLD-REFRESH");
  EXPECT_NE(log().find("[nexus] OAuth token refreshed"), std::string::npos);
}

TEST_F(NexusFake, NoRefreshWithoutRefreshTokenOrAccessToken) {
  token_reply_ = R"({"access_token":"NEW"})";
  // An expiry of 1 is long past, so a refresh would be due; without a refresh token the old access
  // token is handed out anyway.
  EXPECT_TRUE(store_set("nexusOauth", json{{"accessToken", "OLD"}, {"expiresAt", 1}, {"refreshToken", nullptr}}));
  EXPECT_EQ(nexus_access_token(), "OLD");
  // A refresh token alone is not enough: without an access token the answer is empty and the
  // endpoint is not asked.
  EXPECT_TRUE(store_set("nexusOauth", json{{"refreshToken", "R"}, {"expiresAt", 1}}));
  EXPECT_EQ(nexus_access_token(), std::nullopt);
  EXPECT_TRUE(store_set("nexusOauth", nullptr));
  EXPECT_EQ(nexus_access_token(), std::nullopt);
  EXPECT_TRUE(token_bodies_.empty());
}

TEST_F(NexusFake, ReplyWithoutRefreshTokenKeepsTheOldOneAndDefaultsToSixHours) {
  // A negative lifetime is unusable, so six hours are assumed: 21'600 seconds, or 21'600'000 ms.
  // No refresh_token in the reply means the stored one stays valid and must be kept.
  token_reply_ = R"({"access_token":"NEW","expires_in":-3})";
  EXPECT_TRUE(store_set("nexusOauth", json{{"accessToken", "OLD"}, {"expiresAt", kNow}, {"refreshToken", "KEEP-ME"}}));
  EXPECT_EQ(nexus_access_token(), "NEW");
  EXPECT_EQ(store_get("nexusOauth"),
            json({{"accessToken", "NEW"}, {"expiresAt", kNow + 21'600'000}, {"refreshToken", "KEEP-ME"}}));
}

#ifndef _WIN32
// A renewed pair the settings file will not take serves this run (the old refresh token is spent),
// and the install hears that the next start needs a new sign-in; nothing says it was kept.
TEST_F(NexusFake, ARenewedPairTheFileRefusesServesThisRunAndSaysSignInAgain) {
  token_reply_ = R"({"access_token":"NEW-ACCESS","refresh_token":"NEW-REFRESH","expires_in":3600})";
  const json old{{"accessToken", "OLD-ACCESS"}, {"expiresAt", kNow - 1}, {"refreshToken", "OLD-REFRESH"}};
  ASSERT_TRUE(store_set("nexusOauth", old));
  const fs::path config = sandbox_->data_dir() / "config.json";
  const std::string on_disk = test::read_text(config);
  fs::rename(config, sandbox_->data_dir() / "config.kept");
  // This makes config.json itself a directory, which POSIX neither opens for writing nor lets a
  // file be renamed onto.
  fs::create_directories(config / "held");  // the new file cannot take the name

  std::vector<std::string> notices;
  EXPECT_EQ(nexus_access_token(&notices), "NEW-ACCESS");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices.front().find("sign in to Nexus Mods again"), std::string::npos) << notices.front();
  // The prefix "NEW-" is shared by both tokens of the renewed pair, so one search covers the two.
  EXPECT_EQ(notices.front().find("NEW-"), std::string::npos) << "no token in the words";
  // The old refresh token is spent, so this call must find the renewed pair in memory, where it
  // still has an hour to run.
  EXPECT_EQ(nexus_access_token(&notices), "NEW-ACCESS") << "the pair in memory serves the rest of the run";
  EXPECT_EQ(notices.size(), 1u) << "no second refresh";
  EXPECT_EQ(log().find("NEW-"), std::string::npos) << "no token in the log";
  EXPECT_NE(log().find("[settings] nexusOauth not saved"), std::string::npos) << log();

  // The directory has to go before the kept file can take its name back. The comparison then shows
  // that the failed save did not alter the earlier settings.
  fs::remove_all(config);
  fs::rename(sandbox_->data_dir() / "config.kept", config);
  EXPECT_EQ(test::read_text(config), on_disk);
}
#endif

TEST_F(NexusFake, ExpiryArithmeticSaturates) {
  // UINT64_MAX / 10 seconds times 1000 does not fit in 64 bits. The expiry must stop at
  // UINT64_MAX, since a wrapped value could lie in the past and cause a refresh on every use.
  const StoredNexusTokens stored =
      store_nexus_tokens(json{{"access_token", "A"}, {"expires_in", UINT64_MAX / 10}}, std::nullopt);
  EXPECT_EQ(stored.access, "A");
  EXPECT_TRUE(stored.saved);
  EXPECT_EQ(store_get("nexusOauth")["expiresAt"], json(UINT64_MAX));
  // A token that expires at the end of time is used without refresh, even with the clock near it.
  clock_->set_wall_millis(UINT64_MAX - 10);
  // A mere 10 ms lie between the clock and this expiry, far below the one-minute margin, yet no
  // refresh may follow. The refresh token is present, so one would be possible.
  EXPECT_TRUE(store_set("nexusOauth", json{{"accessToken", "A"}, {"expiresAt", UINT64_MAX}, {"refreshToken", "R"}}));
  EXPECT_EQ(nexus_access_token(), "A");
  EXPECT_TRUE(token_bodies_.empty());
}

TEST_F(NexusFake, FailedRefreshKeepsTheRecordAndLogsNoToken) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string logged;
  };
  // The logged reason is the error_description if there is one, then the error, then the status
  // with its phrase. A server that repeats the refresh token in its error has it replaced by ***.
  const std::vector<Case> cases = {
      {"error_description first", 400, R"({"error":"invalid_grant","error_description":"The grant is gone"})",
       "[nexus] token refresh failed: The grant is gone"},
      {"error alone", 400, R"({"error":"invalid_grant"})", "[nexus] token refresh failed: invalid_grant"},
      {"non-JSON 500", 500, "<html>oops</html>",
       "[nexus] token refresh failed: Nexus answered HTTP 500 Internal Server Error"},
      {"an echo of the token is scrubbed", 400, R"({"error":"bad token SECRET-REFRESH-1"})",
       "[nexus] token refresh failed: bad token ***"},
      {"a redirect is not followed", 302, "", "[nexus] token refresh failed: Nexus answered HTTP 302 Found"},
  };
  const json record{
      {"accessToken", "SECRET-ACCESS-1"}, {"expiresAt", kNow}, {"refreshToken", "SECRET-REFRESH-1"}};
  for (const Case& c : cases) {
    token_status_ = c.status;
    token_reply_ = c.body;
    EXPECT_TRUE(store_set("nexusOauth", record));
    // An expiry equal to the current time makes the refresh due; when it fails, the old access
    // token is still returned and the record stays, so a later call can try again.
    EXPECT_EQ(nexus_access_token(), "SECRET-ACCESS-1") << c.what;
    EXPECT_EQ(store_get("nexusOauth"), record) << c.what;
    // The log grows from case to case, but the expected texts all differ, so a match belongs to
    // its own case. The added newline makes sure nothing follows the reason.
    EXPECT_NE(log().find(c.logged + "\n"), std::string::npos) << c.what << "\n" << log();
  }
  // Both stored tokens contain "SECRET", so one search over the log of all cases covers them.
  EXPECT_EQ(log().find("SECRET"), std::string::npos) << log();
}

TEST_F(NexusFake, FormPostReportsTheServersError) {
  token_status_ = 400;
  token_reply_ = R"({"error":"invalid_request"})";
  auto reply = nexus_form_post(server_.url("/oauth/token"), {{"a", "b c"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "invalid_request");
  // Form encoding turns the space into a plus sign.
  EXPECT_EQ(token_bodies_.back(), "a=b+c");
  // The server's own text is quoted only in part, cut between characters.
  std::string long_text, shown;
  // Each character takes two bytes, so a limit counted in bytes would quote half as many and could
  // split one. The expected text is SERVER_TEXT_LIMIT whole characters followed by an ellipsis.
  for (int i = 0; i < 100000; ++i) long_text += "\xC3\xA9";
  for (std::size_t i = 0; i < SERVER_TEXT_LIMIT; ++i) shown += "\xC3\xA9";
  token_reply_ = json{{"error_description", long_text}}.dump();
  auto huge = nexus_form_post(server_.url("/oauth/token"), {});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, shown + "\xE2\x80\xA6");
  token_status_ = 200;
  token_reply_ = "not json";
  // With status 200 an unreadable body is a success holding null, not an error, so a caller has to
  // check the value before it looks for a token.
  auto null_body = nexus_form_post(server_.url("/oauth/token"), {});
  ASSERT_TRUE(null_body.ok());
  EXPECT_TRUE(null_body.value().is_null());
}

TEST(NexusReasonPhrases, EveryRegisteredStatus) {
  const std::vector<std::pair<long, std::string>> cases = {
      {400, "Bad Request"},
      {407, "Proxy Authentication Required"},
      {411, "Length Required"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      {799, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  // Codes without a registered phrase, such as 799 and 0, give a fixed placeholder instead of an
  // empty string.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(http_reason_phrase(status), phrase) << status;
}

TEST_F(NexusFake, DownloadLinkAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    std::string expected;
  };
  // With status 200, any JSON that yields no string URI in its first element gives the same
  // premium message. 401 and 403 have their own words, the other failures name just the number,
  // and their bodies are not quoted: "boom" does not appear.
  const std::vector<Case> cases = {
      {"first URI", 200, R"([{"name":"CDN","URI":"https://cdn.example/f.7z?sig=1"},{"URI":"https://b"}])",
       true, "https://cdn.example/f.7z?sig=1"},
      {"empty array", 200, "[]", false, "Nexus returned no download link (premium account required)."},
      {"object", 200, R"({"URI":"https://x"})", false,
       "Nexus returned no download link (premium account required)."},
      {"URI not a string", 200, R"([{"URI":5}])", false,
       "Nexus returned no download link (premium account required)."},
      {"401", 401, "{}", false, "Nexus login expired - log in again."},
      {"403", 403, "{}", false, "Nexus refused the request (premium required?)."},
      {"404", 404, "{}", false, "Nexus API HTTP 404"},
      {"500 non-JSON", 500, "boom", false, "Nexus API HTTP 500"},
      {"200 non-JSON: the parser's text", 200, "<html>", false, "the text is not valid JSON"},
  };
  for (const Case& c : cases) {
    link_status_ = c.status;
    link_reply_ = c.body;
    auto link = nexus_download_link("SECRET-TOKEN", 1234, 5678);
    ASSERT_EQ(link.ok(), c.ok) << c.what;
    // The last column holds the link for a success and the error message otherwise.
    EXPECT_EQ(c.ok ? link.value() : link.error().message, c.expected) << c.what;
  }
  EXPECT_EQ(auth_seen_, "Bearer SECRET-TOKEN");
  EXPECT_EQ(app_name_seen_, "tolvane-launcher");
  // The two ids land in the path in the order mod, then file.
  EXPECT_EQ(server_.requests().back(),
            "GET /v1/games/skyrimspecialedition/mods/1234/files/5678/download_link.json");
}

TEST_F(NexusFake, DownloadLinkNeverCarriesTheTokenToAnotherHost) {
  test::LoopbackServer other;
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> other_hits{0};
  other.server().Get("/steal", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    // The reply is a usable link on purpose: had the redirect been followed, the call would have
    // succeeded and the check below would fail.
    res.set_content("[{\"URI\":\"https://x\"}]", "application/json");
  });
  other.start();
  test::LoopbackServer api;
  api.server().Get(R"(/v1/.*)", [&](const httplib::Request&, httplib::Response& res) {
    // 127.0.0.1 and localhost are different hosts to the client.
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/steal");
  });
  api.start();
  // Takes the place of the fixture's API address, so the request goes to the redirecting server.
  test::EnvOverride env({{"TOLVANE_NEXUS_API", api.url()}});
  auto link = nexus_download_link("SECRET-TOKEN", 1, 2);
  ASSERT_FALSE(link.ok());
  // The redirect is reported like any other unexpected status.
  EXPECT_EQ(link.error().message, "Nexus API HTTP 302");
  EXPECT_EQ(other_hits.load(), 0);
}

TEST(NexusHeaders, AreFixed) {
  // The whole set is compared, so an extra header fails too. The bearer token is not part of it
  // and is added per request. The version stands in two of the values, which have to change
  // together.
  EXPECT_EQ(nexus_api_headers(), (Headers{{"User-Agent", "tolvane-launcher/3.0.0"},
                                          {"Application-Name", "tolvane-launcher"},
                                          {"Application-Version", "3.0.0"}}));
}

}  // namespace
}  // namespace tolvane
