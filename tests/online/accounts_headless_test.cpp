// The account commands end to end through the real tolvane-headless program: a Discord login and
// a Nexus login against loopback fakes (the test plays the browser from the opener's record),
// the backend data and news commands, a logout, and no credential in install.log or in what the
// page was given.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts_test_util.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The fakes hand out these three values and the end of the first test searches the log, the
// program's output and the page's answers for them. Each must stay a string that could not turn up
// there by chance.
const std::string kSession = "session-0f7c-secret";
const std::string kAccess = "nexus-access-51a2-secret";
const std::string kRefresh = "nexus-refresh-93bd-secret";

// Two loopback servers, one for the backend and one for Nexus, with their routes registered before
// they start. The handlers run on the servers' own threads and some capture this, so the object
// must stay where it was built and what they share with the test needs the mutex or an atomic.
struct Fakes {
  Fakes() {
    auto& b = backend.server();
    b.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "online", "players": 7, "queued": 2})", "application/json");
    });
    b.Get("/api/modlist", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"name": "Tolvane Core", "source": "backend", "required": true}])", "application/json");
    });
    b.Get("/api/serverinfo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // A request without the header is recorded as an empty string, so "" in the list means that
      // no session was sent.
      sessions.push_back(req.get_header_value("x-session"));
      res.set_content(R"({"name": "Tolvane", "allowed": true, "sessionValid": true})", "application/json");
    });
    b.Get("/api/news", [this](const httplib::Request&, httplib::Response& res) {
      // The image address is put together while answering, when the server has started, and it
      // carries a query so that the cache has to cope with one.
      res.set_content(json::array({{{"title", "Hello"}, {"image", backend.url("/img/banner.png?v=2")}}}).dump(),
                      "application/json");
    });
    b.Get("/img/banner.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\x89PNG\r\n\x1a\nPNG-BYTES", "image/png");
    });
    b.Get("/api/users/login-discord/status", [this](const httplib::Request&, httplib::Response& res) {
      // 401 is the answer for a sign-in that is still pending, so the program goes on polling for
      // as long as the flag is set.
      if (discord_pending) {
        res.status = 401;
        return;
      }
      res.set_content(json{{"masterApiId", 77}, {"discordUsername", "Aela"}, {"token", kSession}}.dump(), "application/json");
    });
    b.Post("/api/users/me/hwid", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Header and body are joined by one space, so a single comparison in the test covers both.
      hwid.push_back(req.get_header_value("Authorization") + " " + req.body);
      res.set_content("{}", "application/json");
    });
    backend.start();
    // Any code is accepted here: the request is not looked at, which lets the test send a made-up
    // code in the callback.
    nexus.server().Post("/oauth/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"expires_in", 3600}}.dump(),
                      "application/json");
    });
    nexus.server().Get("/oauth/userinfo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name": "Farkas", "membership_roles": ["premium"]})", "application/json");
    });
    nexus.start();
  }
  test::LoopbackServer backend;
  test::LoopbackServer nexus;
  // Guards sessions and hwid, which handlers append to while the test may be reading them.
  std::mutex mu;
  std::vector<std::string> sessions;
  std::vector<std::string> hwid;
  std::atomic<bool> discord_pending{false};
};

// Member order matters: the fakes run before the sandbox takes the backend's address, and the
// sandbox and the port exist before the environment that names them. The child is started in
// SetUp, once all of that stands, and is stopped in TearDown before any of it is destroyed.
class AccountsHeadless : public ::testing::Test {
 protected:
  Fakes fakes;
  test::Sandbox sandbox{fakes.backend.url()};
  // The program binds this port itself later. The test picks it beforehand because it must know
  // where to send the browser's callback.
  int callback_port = test::free_loopback_port();
  test::EnvOverride env{{{"TOLVANE_NEXUS_OAUTH", fakes.nexus.url()},
                         {"TOLVANE_NEXUS_CALLBACK_PORT", std::to_string(callback_port)},
                         {"TOLVANE_MACHINE_ID_FILE", sandbox.root().string() + "/machine-id"}}};
  std::unique_ptr<test::ChildProcess> child;
  std::string base;

  void SetUp() override {
    std::ofstream(sandbox.root() / "machine-id") << "4c4c4544-0042-3510-8052-b4c04f4e3732\n";
    child = std::make_unique<test::ChildProcess>(
        test::built_program("src/shell/tolvane-headless"), std::vector<std::string>{}, sandbox.root() / "out.log",
        sandbox.root() / "err.log");
    auto line = test::wait_for_line(
        sandbox.root() / "out.log", [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
    ASSERT_TRUE(line) << test::read_text(sandbox.root() / "err.log");
    base = *line;
  }
  void TearDown() override { stop(); }
  // May be called twice: the second test stops the program itself and TearDown calls this again.
  // The flag makes the later call do nothing, so the exit code is checked once.
  void stop() {
    if (stopped) return;
    stopped = true;
    child->request_stop();
    EXPECT_EQ(child->wait_exit(30s), 0);
  }
  bool stopped = false;

  // An invoke whose answer may never come (the program is stopped under it).
  json invoke_raw(const std::string& cmd) {
    httplib::Client c(base);
    // Ten minutes, longer than the five-minute limit of a Discord login, so the client does not
    // give up before the program answers.
    c.set_read_timeout(600, 0);
    auto res = c.Post("/invoke", json{{"cmd", cmd}, {"args", json::object()}}.dump(), "application/json");
    // Returns the whole envelope, ok and error included, where invoke unwraps it. A lost
    // connection gives null, and a body that is not JSON gives a discarded value instead of an
    // exception.
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  // Posts one command without arguments and returns the "value" of the answer. The "ok" checked
  // here belongs to the envelope; a command such as api_status has a second "ok" inside its value.
  // Each call makes its own client, so calls from several threads share no connection.
  json invoke(const std::string& cmd) {
    httplib::Client c(base);
    c.set_read_timeout(120, 0);
    auto res = c.Post("/invoke", json{{"cmd", cmd}, {"args", json::object()}}.dump(), "application/json");
    EXPECT_TRUE(res) << cmd;
    if (!res) return nullptr;
    json answer = json::parse(res->body, nullptr, false);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << res->body;
    return answer["value"];
  }
  std::vector<std::string> opened() {
    httplib::Client c(base);
    auto res = c.Get("/__test/opened");
    std::vector<std::string> out;
    // A failed request counts as nothing opened yet, so the loops that poll this simply ask again.
    if (!res) return out;
    const json answer = json::parse(res->body, nullptr, false);
    // The key is tested first because reading a missing key from a const json object is undefined.
    if (answer.contains("opened") && answer["opened"].is_array())
      for (const json& u : answer["opened"]) out.push_back(u.get<std::string>());
    return out;
  }
  // Polls every 20 ms for up to a minute and returns the first opened address that begins with the
  // prefix, or "" when time runs out. A prefix is all a test can give, since the rest holds a
  // state made during the login.
  std::string wait_opened_with(const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& u : opened())
        if (u.rfind(prefix, 0) == 0) return u;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
};

// The steps build on each other. api_serverinfo is called exactly three times, before the Discord
// login, after it and after the logout, and the session list checked near the end depends on that
// count and order.
TEST_F(AccountsHeadless, LoginsDataNewsAndLogoutThroughTheBackend) {
  // Before any login the page gets the backend's data.
  EXPECT_EQ(invoke("api_status"), json({{"ok", true}, {"status", "online"}, {"players", 7}, {"queued", 2}}));
  EXPECT_EQ(invoke("api_modlist"),
            json({{"ok", true}, {"items", {{{"name", "Tolvane Core"}, {"source", "backend"}, {"required", true}}}}}));
  EXPECT_EQ(invoke("api_serverinfo")["name"], "Tolvane");
  EXPECT_TRUE(invoke("nexus_get_user").is_null());

  // Discord: the browser page opens, the first poll finds the sign-in finished.
  json discord = invoke("discord_login");
  // The fake sends no avatar, hence the null, and the tag repeats the user name.
  EXPECT_EQ(discord, json({{"success", true}, {"user", {{"avatar", nullptr}, {"tag", "Aela"}, {"username", "Aela"}}}}));
  EXPECT_FALSE(wait_opened_with(fakes.backend.url("/api/users/login-discord?state=")).empty());
  EXPECT_EQ(invoke("api_serverinfo")["allowed"], true);

  // Nexus: the test is the browser.
  auto nexus = std::async(std::launch::async, [this] { return invoke("nexus_login"); });
  // nexus_login answers only after the callback has arrived, so it runs on a second thread while
  // this one acts as the browser; called directly it would wait for a callback that nobody sends.
  const std::string authorize = wait_opened_with(fakes.nexus.url("/oauth/authorize?"));
  ASSERT_FALSE(authorize.empty());
  httplib::Client browser("127.0.0.1", callback_port);
  // The callback has to return the state found in the address the program opened, which is how
  // OAuth ties an answer to its request.
  auto page = browser.Get("/nexus/callback?code=abc&state=" + test::query_value(authorize, "state"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  json nexus_result = nexus.get();
  // isPremium comes from the "premium" role in the fake's userinfo answer, which has no profile
  // address, so that field is null.
  EXPECT_EQ(nexus_result, json({{"success", true}, {"user", {{"isPremium", true}, {"name", "Farkas"}, {"profileUrl", nullptr}}}}));
  EXPECT_EQ(invoke("nexus_get_user"), nexus_result["user"]);

  // News: the image comes from the cache through the asset protocol.
  json news = invoke("api_news");
  ASSERT_EQ(news["ok"], true);
  const std::string image = news["items"][0]["image"];
  ASSERT_EQ(image.rfind("http://asset.localhost/", 0), 0u) << image;
  httplib::Client assets(base);
  auto served = assets.Get(image.substr(std::string("http://asset.localhost").size()), {{"Host", "asset.localhost"}});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "\x89PNG\r\n\x1a\nPNG-BYTES");
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");

  EXPECT_EQ(invoke("discord_logout"), json({{"success", true}}));
  EXPECT_EQ(invoke("nexus_logout"), json({{"success", true}}));
  EXPECT_TRUE(invoke("nexus_get_user").is_null());
  (void)invoke("api_serverinfo");

  {
    std::lock_guard lock(fakes.mu);
    EXPECT_EQ(fakes.sessions, (std::vector<std::string>{"", kSession, ""}));
    ASSERT_EQ(fakes.hwid.size(), 1u);
    // Windows reads MachineGuid from the registry, for which the file stands in here.
    const std::string id = test::kOnWindows ? platform::machine_id() : "4c4c4544-0042-3510-8052-b4c04f4e3732";
    // The space that opens the raw string is the separator the handler put between header and
    // body. The identifier appears without the newline that ends the file.
    EXPECT_EQ(fakes.hwid[0], "Bearer " + kSession + R"( {"hwid":")" + id + R"("})");
  }

  // No credential in the log, in the program's output or in anything the page received; the
  // settings file that held them is the owner's alone.
  const std::string log = test::read_text(sandbox.data_dir() / "install.log");
  // These two lines must be found first: they prove that the log was written and read, without
  // which the search for secrets below would pass on an empty text.
  EXPECT_NE(log.find("[discord] logged in as Aela"), std::string::npos) << log;
  EXPECT_NE(log.find("[nexus] OAuth login as \"Farkas\""), std::string::npos) << log;
  const std::string out = test::read_text(sandbox.root() / "out.log") + test::read_text(sandbox.root() / "err.log");
  const std::string page_saw = discord.dump() + nexus_result.dump() + news.dump();
  for (const std::string& secret : {kSession, kAccess, kRefresh}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(page_saw.find(secret), std::string::npos) << secret;
  }
  // Windows keeps the file private through its ACL, which mode bits do not show.
  if (!test::kOnWindows) {
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
    // fail.
    EXPECT_EQ(test::mode_of(sandbox.data_dir() / "config.json") & 077, 0u);
  }
}

TEST_F(AccountsHeadless, WaitingLoginsLeaveTheOtherCommandsServed) {
  // Set before the first login starts, or its first poll would find the sign-in finished.
  fakes.discord_pending = true;
  std::vector<std::future<json>> waits;
  // Four Discord logins and one Nexus login, each held open on its own thread. They use invoke_raw
  // because they end with ok false, which invoke would report as a failure.
  for (int i = 0; i < 4; ++i) waits.push_back(std::async(std::launch::async, [this] { return invoke_raw("discord_login"); }));
  waits.push_back(std::async(std::launch::async, [this] { return invoke_raw("nexus_login"); }));
  ASSERT_FALSE(wait_opened_with(fakes.nexus.url("/oauth/authorize?")).empty());
  while (opened().size() < 5) std::this_thread::sleep_for(10ms);
  // Every login is waiting now; the page's polling commands still answer at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(invoke("api_status")["ok"], true);
    EXPECT_EQ(invoke("api_news")["ok"], true);
    EXPECT_EQ(invoke("api_modlist")["ok"], true);
    EXPECT_EQ(invoke("api_serverinfo")["name"], "Tolvane");
  }
  // A wait of zero only asks for the state: timeout means that the login is still unanswered, so
  // the commands above were served beside all five and not after them.
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  // The program ends in order: each waiting login is answered before the process ends.
  stop();
  for (auto& w : waits) EXPECT_EQ(w.get(), json({{"ok", false}, {"error", "the launcher is closing"}}));
}

}  // namespace
}  // namespace tolvane
