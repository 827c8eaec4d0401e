// The backend data commands against a fake backend: the shapes handed to the page and the
// session header.
#include "online/backend_data.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/settings.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// One route serves all three data endpoints with the same scripted status and body, by default 200
// and an empty object. Every request leaves one entry in sessions and one in targets, so the two
// lists stay in step.
struct Backend {
  Backend() {
    server.server().Get(R"(/api/(status|serverinfo|modlist))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // A missing header is stored as nullopt and an empty one as "", so a test can tell "not
      // sent" from "sent empty".
      sessions.push_back(req.has_header("x-session") ? std::optional(req.get_header_value("x-session")) : std::nullopt);
      // The target still has its query, which the server selection test compares.
      targets.push_back(req.target);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
  // The answer stays in force for every later request until the next call; it is not used up.
  void answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  test::LoopbackServer server;
  std::mutex mu;
  int status = 200;
  std::string body = "{}";
  std::vector<std::optional<std::string>> sessions;
  std::vector<std::string> targets;
};

// The backend is declared first because the sandbox is built with its address.
struct BackendData : ::testing::Test {
  Backend backend;
  test::Sandbox sandbox{backend.server.url()};
};

// The outer "ok" says whether an object arrived with a good status, so the body's own "ok": false
// is replaced by true in the second case. An array, broken JSON or a 503 leaves nothing but ok
// false.
TEST_F(BackendData, StatusShapes) {
  struct Case {
    int status;
    std::string body;
    json expected;
  };
  for (const Case& c : {
           Case{200, R"({"status": "online", "players": 12, "queued": 0})",
                {{"ok", true}, {"status", "online"}, {"players", 12}, {"queued", 0}}},
           Case{200, R"({"ok": false, "status": "offline"})", {{"ok", true}, {"status", "offline"}}},
           Case{200, R"([1, 2])", {{"ok", false}}},
           Case{200, R"(not json)", {{"ok", false}}},
           Case{503, R"({"error": "down"})", {{"ok", false}}},
       }) {
    SCOPED_TRACE(c.body);
    backend.answer(c.status, c.body);
    EXPECT_EQ(api_status(), c.expected);
  }
}

TEST_F(BackendData, StatusOfAnUnreachableBackendIsNotOk) {
  // Replaces the sandbox's backend address until the end of the test; no server of this test
  // listens on port 1.
  test::EnvOverride api{{{"API_URL", "http://127.0.0.1:1"}}};
  EXPECT_EQ(api_status(), json({{"ok", false}}));
}

// Any JSON value passes through unchanged, not only objects. A body of null therefore looks the
// same to the caller as the failed request at the end.
TEST_F(BackendData, ServerInfoIsPassedOnAsReceivedOrNull) {
  for (const std::string body : {R"({"name": "Tolvane", "allowed": false})", R"("text")", "42", "null"}) {
    backend.answer(200, body);
    EXPECT_EQ(api_serverinfo(), json::parse(body));
  }
  backend.answer(500, "{}");
  EXPECT_TRUE(api_serverinfo().is_null());
}

TEST_F(BackendData, TheSessionTravelsOnlyWhenThereIsOne) {
  (void)api_serverinfo();
  // An empty stored session counts as none: the second request must carry no header at all, not an
  // empty one.
  EXPECT_TRUE(store_set("gameSession", ""));
  (void)api_serverinfo();
  EXPECT_TRUE(store_set("gameSession", "s3cr3t"));
  (void)api_serverinfo();
  ASSERT_EQ(backend.sessions.size(), 3u);
  EXPECT_FALSE(backend.sessions[0]);
  EXPECT_FALSE(backend.sessions[1]);
  EXPECT_EQ(backend.sessions[2], "s3cr3t");
}

TEST_F(BackendData, TheSessionNeverGoesToAPlainHttpRemoteAddress) {
  // A server that would record anything sent to it stands behind a remote-looking name.
  EXPECT_TRUE(store_set("gameSession", "s3cr3t"));
  // The port is the fake's real one, so a request that did reach it would be recorded. The empty
  // list shows that none was made.
  test::EnvOverride api{{{"API_URL", "http://backend.example:" + std::to_string(backend.server.port())}}};
  EXPECT_TRUE(api_serverinfo().is_null());
  EXPECT_TRUE(backend.sessions.empty());
}

TEST_F(BackendData, ModlistShapes) {
  backend.answer(200, R"([{"name": "A", "source": "nexus", "nexusId": 5}])");
  // The extra pair of braces makes items an array holding one object.
  EXPECT_EQ(api_modlist(), json({{"ok", true}, {"items", {{{"name", "A"}, {"source", "nexus"}, {"nexusId", 5}}}}}));
  // An object in place of the expected array is an empty list, not an error; only the failed
  // request below gives ok false, with the status and the server's own message in the text.
  backend.answer(200, R"({"mods": []})");
  EXPECT_EQ(api_modlist(), json({{"ok", true}, {"items", json::array()}}));
  backend.answer(500, R"({"error": "boom"})");
  json failed = api_modlist();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("HTTP 500 from"), std::string::npos);
  EXPECT_NE(failed["error"].get<std::string>().find("boom"), std::string::npos);
}

TEST_F(BackendData, ServerQueryOnlyForANonDefaultServer) {
  // With servers known but none chosen the addresses carry no query. Once "test srv" is active all
  // three gain one, with the space encoded as a plus sign.
  EXPECT_TRUE(store_set("cachedServers", json::array({{{"id", "main"}}, {{"id", "test srv"}}})));
  (void)api_status();
  (void)api_modlist();
  (void)api_serverinfo();
  EXPECT_TRUE(store_set("activeServerId", "test srv"));
  (void)api_status();
  (void)api_modlist();
  (void)api_serverinfo();
  EXPECT_EQ(backend.targets, (std::vector<std::string>{"/api/status", "/api/modlist", "/api/serverinfo",
                                                        "/api/status?server=test+srv", "/api/modlist?server=test+srv",
                                                        "/api/serverinfo?server=test+srv"}));
}

}  // namespace
}  // namespace tolvane
