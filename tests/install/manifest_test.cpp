/*
 * Drives the server manifest fetch against a loopback backend and checks the value returned, the
 * cache file and the accepted executable digests together. The fixture's handlers answer from
 * fields that each test sets between fetches, and the tag of each manifest request is recorded, so
 * a test can tell a revalidation from an unconditional request. Later tests build on the cache
 * left by an earlier fetch in the same test, which makes the order of fetches matter. The rest
 * covers how the cache is named per server, how the client version is read and the refusal of a
 * plain HTTP backend.
 */
#include "install/manifest.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "game/validate.hpp"
#include "install/status.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A backend serving one manifest body; it answers 304 when If-None-Match names that body.
class ManifestBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/api/manifest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // A request without the header is stored as an empty string, so tags_ holds one entry per
      // request, in order.
      tags_.push_back(req.has_header("If-None-Match") ? req.get_header_value("If-None-Match") : "");
      // The 304 is decided before status_ and pace_ are looked at, so a matching tag hides both.
      if (always_304_ || (req.has_header("If-None-Match") &&
                          req.get_header_value("If-None-Match") == manifest_entity_tag(body_))) {
        res.status = 304;
        return;
      }
      res.status = status_;
      if (pace_ == Pace::Trickle) return test::trickle(res);
      if (pace_ == Pace::LateBody) {
        // The status and headers at once, the body when it is built: past the speed floor's
        // window, well within the manifest's timeout.
        res.set_chunked_content_provider("application/json", [body = body_](std::size_t offset, httplib::DataSink& sink) {
          // The provider runs after the handler has returned and released the lock, hence its own
          // copy of the body. The whole body goes out in one write, so an offset above zero means
          // nothing is left.
          if (offset > 0) return false;
          std::this_thread::sleep_for(std::chrono::seconds(low_speed_seconds() + 1));
          sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
        return;
      }
      res.set_content(body_, "application/json");
    });
    server_.server().Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(version_body_, "application/json");
    });
    server_.start();
    sandbox_ = std::make_unique<test::Sandbox>(server_.url());
    // The digests are not held by the fixture, so they are cleared here and again in TearDown to
    // keep one test's list out of the next.
    accepted_exe_digests_reset_for_tests();
  }
  void TearDown() override { accepted_exe_digests_reset_for_tests(); }

  std::mutex mu_;
  // The mixed gameExes show the clean-up: "AA" and "Bb" are accepted as "aa" and "bb", and the
  // number 3 is dropped.
  std::string body_ = R"({"mods":[],"gameExes":["AA","Bb",3]})";
  int status_ = 200;
  enum class Pace { AtOnce, LateBody, Trickle } pace_ = Pace::AtOnce;
  bool always_304_ = false;
  std::string version_body_ = R"({"client":"1.2.0"})";
  std::vector<std::string> tags_;
  test::LoopbackServer server_;
  std::unique_ptr<test::Sandbox> sandbox_;
};

TEST_F(ManifestBackend, CachesTheBodyAndRevalidatesWithItsDigest) {
  auto first = fetch_server_manifest();
  ASSERT_TRUE(first.ok()) << first.error().message;
  const fs::path cache = sandbox_->data_dir() / "manifest-cache.json";
  EXPECT_EQ(test::read_text(cache), body_);
  EXPECT_EQ(accepted_exe_digests(), (std::vector<std::string>{"aa", "bb"}));
  // The second fetch is answered 304 without a body, so its value has to come from the cache; an
  // unchanged write time shows the file was not written again.
  const auto before = fs::last_write_time(cache);
  auto second = fetch_server_manifest();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(fs::last_write_time(cache), before);
  ASSERT_EQ(tags_.size(), 2u);
  EXPECT_EQ(tags_[0], "");
  EXPECT_EQ(tags_[1], "\"" + sha256_hex(body_) + "\"");
  // 64 hex digits of SHA-256 plus the two quotes that an entity tag requires.
  EXPECT_EQ(tags_[1].size(), 66u);
}

TEST_F(ManifestBackend, NotModifiedWithoutAUsableCacheAsksAgain) {
  fs::create_directories(sandbox_->data_dir());
  std::ofstream(sandbox_->data_dir() / "manifest-cache.json") << "{broken";
  always_304_ = true;
  auto got = fetch_server_manifest();
  // The second, unconditional request is answered 304 too: no JSON body at all.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(test::read_text(sandbox_->data_dir() / "manifest-cache.json"), "{broken");
  always_304_ = false;
  got = fetch_server_manifest();
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_GE(tags_.size(), 3u);
  // The file still held "{broken" when this fetch began, and even so a tag was sent. That tag does
  // not name body_, so the backend answered 200 with the full manifest.
  EXPECT_NE(tags_[tags_.size() - 1], "");
}

TEST_F(ManifestBackend, FailuresKeepTheCacheAndTheDigests) {
  ASSERT_TRUE(fetch_server_manifest().ok());
  const std::string kept = body_;
  // The cached body's tag no longer matches, so the backend sends this text with status 200
  // instead of a 304.
  body_ = "not json";
  auto bad = fetch_server_manifest();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("Invalid JSON"), std::string::npos) << bad.error().message;
  EXPECT_EQ(test::read_text(sandbox_->data_dir() / "manifest-cache.json"), kept);
  // 100 balanced levels are well-formed JSON, so the refusal comes from a depth limit and not from
  // the syntax.
  body_ = std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(fetch_server_manifest().ok());  // nests too deeply
  body_ = R"({"error":"No manifest for this server"})";
  status_ = 404;
  auto missing = fetch_server_manifest();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().detail, "No manifest for this server");
  EXPECT_EQ(accepted_exe_digests(), (std::vector<std::string>{"aa", "bb"}));
}

// A manifest built on demand behind headers sent at once is waited for within the manifest's own
// timeout, not the speed floor's window; a body that stops flowing names the address it came from
// and why it stopped.
TEST_F(ManifestBackend, ABodyBuiltAfterTheSpeedFloorsWindowIsReadAndOneThatStopsNamesTheBackend) {
  // With the window at 1 second, the late body arrives after 2.
  test::EnvOverride window({{"TOLVANE_LOW_SPEED_SECONDS", std::string("1")}});
  pace_ = Pace::LateBody;
  auto late = fetch_server_manifest();
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ(late.value(), json::parse(body_));
  EXPECT_EQ(test::read_text(sandbox_->data_dir() / "manifest-cache.json"), body_);

  pace_ = Pace::Trickle;
  // The body must differ from the one just cached: otherwise its tag would match and the backend
  // would answer 304 before it reached the trickle.
  body_ = R"({"mods":[]})";
  auto stopped = fetch_server_manifest();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message,
            "Download failed: " + server_.url("/api/manifest") + ": " +
                translate("net.stalled", {{"seconds", "1"}}));
  EXPECT_TRUE(translate("installer.manifestFailed", {{"error", stopped.error().message}})
                  .starts_with("Could not load the server modlist: Download failed: "));
}

TEST_F(ManifestBackend, CacheNameFollowsTheServer) {
  EXPECT_EQ(manifest_cache_name(), "manifest-cache.json");
  EXPECT_TRUE(store_set("cachedServers", json::array({{{"id", "main"}}, {{"id", "eu-1 (beta)"}}, {{"id", "\xc3\xa9"}}})));
  EXPECT_TRUE(store_set("activeServerId", "eu-1 (beta)"));
  // The space and the parentheses are dropped from the id, while the hyphen stays.
  EXPECT_EQ(manifest_cache_name(), "manifest-cache-eu-1beta.json");
  EXPECT_TRUE(store_set("activeServerId", "\xc3\xa9"));
  // Nothing of this id survives the filter, so the name falls back to the plain one.
  EXPECT_EQ(manifest_cache_name(), "manifest-cache.json");
  EXPECT_TRUE(store_set("activeServerId", "main"));
  EXPECT_EQ(manifest_cache_name(), "manifest-cache.json");
}

TEST_F(ManifestBackend, ClientVersion) {
  EXPECT_EQ(fetch_server_client_version(), "1.2.0");
  // An empty string, a number, a non-object and broken JSON all count as no version, and the
  // update check then reports a plain negative.
  for (const char* body : {R"({"client":""})", R"({"client":3})", "[]", "nope"}) {
    version_body_ = body;
    EXPECT_FALSE(fetch_server_client_version()) << body;
    EXPECT_EQ(files_update_check(), json({{"ok", false}, {"updateAvailable", false}})) << body;
  }
}

TEST(ManifestAddress, PlainHttpBackendIsRefused) {
  // The .invalid domain is reserved and does not resolve, so a message about "insecure" shows the
  // scheme was judged, not a failed lookup.
  test::Sandbox sandbox("http://example.invalid");
  auto got = fetch_server_manifest();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("insecure"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace tolvane
