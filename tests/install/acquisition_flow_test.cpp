// Install runs through the real tolvane-headless program where archives come from Nexus Mods: a
// premium download through a fake Nexus API, and a manual download that the player drops into
// the downloads folder while the install waits; SKSE comes from the same loopback host.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "../game/pe_fixture.hpp"
#include "install/acquisition_fixture.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs an install against the real program. backend_ plays the launcher's server, the Nexus API
// and the file host in one. start() writes the settings, launches the program and collects its
// events on listener_; install_start() sends the command, and wait_event() blocks until a matching
// event is there. Tests then compare the game folder, the log and the requests received.
class AcquisitionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // manifest_ is still empty here: it needs the addresses of the started server, so SetUp fills
    // it last. The handler reads it per request, and the program is launched only later, by
    // start().
    backend_.server().Get("/api/manifest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_.dump(), "application/json");
    });
    backend_.server().Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"client":"1.0"})", "application/json");
    });
    backend_.server().Get("/api/serverinfo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"loadOrder":["Snow.esp"]})", "application/json");
    });
    // Answers with a link to the same host, built from the file id: mod 4101, file 9001 gives
    // /cdn/9001?sig=SECRET-SIGNATURE. The token is kept for a test to check, under the lock
    // because handlers run on server threads.
    backend_.server().Get(
        R"(/nexus-api/v1/games/skyrimspecialedition/mods/(\d+)/files/(\d+)/download_link\.json)",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          bearer_ = req.get_header_value("Authorization");
          res.set_content(
              json::array({{{"URI", backend_.url("/cdn/" + req.matches[2].str() + "?sig=SECRET-SIGNATURE")}}})
                  .dump(),
              "application/json");
        });
    backend_.server().Get(R"(/(files|cdn)/(.+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            // req.path leaves out the query, so the signed link finds the plain
                            // entry /cdn/9001.
                            auto it = files_.find(req.path);
                            if (it == files_.end()) {
                              res.status = 404;
                              return;
                            }
                            res.set_content(it->second, "application/octet-stream");
                          });
    backend_.start();
    sandbox_ = std::make_unique<test::Sandbox>(backend_.url());
    game_ = sandbox_->root() / "game";
    put(game_ / "SkyrimSE.exe", test::build_pe());
    put(game_ / "steam_api64.dll", "steam");
    for (const char* m : {"Skyrim.esm", "Update.esm", "Dawnguard.esm", "HearthFires.esm", "Dragonborn.esm"})
      put(game_ / "Data" / m, std::string("master ") + m);
    put(sandbox_->root() / "home/Documents/My Games/Skyrim Special Edition/SkyrimPrefs.ini", "[Display]\n");

    const fs::path work = sandbox_->root() / "work";
    fs::create_directories(work);
    // The loader and two libraries lie in the archive's top folder, which gives the 3 root files
    // of the expected log line. extra.dll is left out of the table written below.
    const std::string skse = test::make_7z(work, {{"skse64_2_02_06/skse64_loader.exe", "MZ loader"},
                                                  {"skse64_2_02_06/skse64_1_6_1170.dll", "MZ library"},
                                                  {"skse64_2_02_06/extra.dll", "MZ extra"},
                                                  {"skse64_2_02_06/Data/Scripts/SKSE.pex", "pex"}});
    files_["/files/skse/skse64_2_02_06.7z"] = skse;
    put(sandbox_->root() / "skse-files.json",
        json{{"Steam",
              {{{"name", "skse64_loader.exe"}, {"sha256", sha256_hex("MZ loader")}},
               {{"name", "skse64_1_6_1170.dll"}, {"sha256", sha256_hex("MZ library")}}}}}
            .dump());
    client_ = test::make_7z(work, {{"Platform/Plugins/tarvo5-client.js", "client js"},
                                   {"SKSE/Plugins/Halmonde.dll", "halmonde"},
                                   {"SKSE/Plugins/Quessfin.dll", "quessfin"}});
    files_["/files/client.7z"] = client_;
    // Not registered with the host here: the premium test serves it as /cdn/9001, the manual test
    // drops it into the downloads folder.
    snow_ = test::make_7z(work, {{"Snow.esp", "snow plugin"}});
    // The program inherits the environment at its launch, so these must be set before start().
    env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_SKSE_URL", backend_.url("/files/skse/")},
        {"TOLVANE_SKSE_SHA256", sha256_hex(skse)},
        {"TOLVANE_SKSE_FILES", (sandbox_->root() / "skse-files.json").string()},
        {"TOLVANE_NEXUS_API", backend_.url("/nexus-api")},
        {"XDG_DOCUMENTS_DIR", std::nullopt}});
    // Each archive has a key, and a file's from path begins with it: client/SKSE/Plugins plus
    // Halmonde.dll is SKSE/Plugins/Halmonde.dll inside client.7z. ClientMod has a url; Snowfall
    // has only modId 4101 and fileId 9001, so it must come from Nexus Mods. In the nested braces,
    // a list of pairs that each start with a string becomes an object and other lists become
    // arrays, so an added or dropped brace changes the structure.
    manifest_ = {
        {"mods",
         {{{"name", "ClientMod"},
           {"hash", "c1"},
           {"files",
            {{{"archive", "client.7z"},
              {"key", "client"},
              {"url", backend_.url("/files/client.7z")},
              {"sha256", sha256_hex(client_)},
              {"size", client_.size()}},
             {{"file", "tarvo5-client.js"},
              {"from", "client/Platform/Plugins"},
              {"sha256", sha256_hex("client js")}},
             {{"file", "Halmonde.dll"}, {"from", "client/SKSE/Plugins"}, {"sha256", sha256_hex("halmonde")}},
             {{"file", "Quessfin.dll"},
              {"from", "client/SKSE/Plugins"},
              {"sha256", sha256_hex("quessfin")}}}}},
          {{"name", "Snowfall"},
           {"hash", "s1"},
           {"modId", 4101},
           {"files",
            {{{"archive", "Snowfall Weathers.7z"},
              {"key", "snow"},
              {"fileId", 9001},
              {"sha256", sha256_hex(snow_)},
              {"size", snow_.size()}},
             {{"file", "Snow.esp"}, {"from", "snow"}, {"sha256", sha256_hex("snow plugin")}}}}}}},
        {"modlist", "+ClientMod\r\n+Snowfall\r\n"},
        {"plugins", "*Snow.esp\n"}};
  }
  void TearDown() override {
    // Order matters: stop_ ends the event request at its next data, and the program's exit closes
    // a quiet stream, so join() can return. The sandbox is removed only after the program has had
    // time to leave it. listener_ is not joinable if the launch failed.
    if (headless_) {
      stop_ = true;
      headless_->request_stop();
      headless_->wait_exit(60s);
      headless_.reset();
      if (listener_.joinable()) listener_.join();
    }
    env_.reset();
    sandbox_.reset();
  }

  // The settings must be on disk before the launch. nexus_user decides the route: with isPremium
  // true the archive is fetched through the API, with false the player has to supply it.
  void start(const json& nexus_user) {
    put(sandbox_->data_dir() / "config.json",
        json{{"skyrimPath", platform::utf8_of(game_)},
             {"baseDirPath", platform::utf8_of(sandbox_->root() / "home" / "Tolvane")},
             {"isolatedGame", false},
             {"mo2Enabled", false},
             {"activeServerId", "tolvane"},
             {"cachedServers", {{{"id", "tolvane"}, {"address", "127.0.0.1"}, {"port", 7777}}}},
             {"nexusOauth",
              {{"accessToken", "SECRET-ACCESS"}, {"expiresAt", 4102444800000ULL}, {"refreshToken", "R"}}},
             {"nexusUser", nexus_user}}
            .dump(2));
    out_ = sandbox_->root() / "headless.log";
    err_ = sandbox_->root() / "headless.err";
    base_ = test::start_headless(headless_, out_, err_);
    ASSERT_FALSE(base_.empty()) << test::read_text(err_);
    listener_ = std::thread([this] {
      httplib::Client c(base_);
      // Longer than the 300 seconds wait_event() allows, so a quiet stretch does not end the
      // stream first.
      c.set_read_timeout(600, 0);
      std::string stream;
      c.Get("/events", [&](const char* data, std::size_t size) {
        std::lock_guard lock(ev_mu_);
        connected_ = true;
        stream.append(data, size);
        // Chunks need not match events, so text gathers until a blank line closes a block. If a
        // chunk holds one whole block and half of the next, the first is taken and the half stays
        // for more data.
        for (std::size_t at; (at = stream.find("\n\n")) != std::string::npos;) {
          const std::string block = stream.substr(0, at);
          stream.erase(0, at + 2);
          const auto d = block.find("data: ");
          if (d != std::string::npos) events_.push_back(json::parse(block.substr(d + 6), nullptr, false));
        }
        ev_cv_.notify_all();
        return !stop_.load();
      });
    });
    std::unique_lock lock(ev_mu_);
    // Waits up to 30 seconds for the stream's first bytes, so that an install started next does
    // not send events before the listener is attached.
    ev_cv_.wait_for(lock, 30s, [&] { return connected_; });
  }
  void install_start() {
    httplib::Client c(base_);
    auto res =
        c.Post("/invoke",
               json{{"cmd", "install_start"}, {"args", {{"mode", "auto"}, {"opts", json::object()}}}}.dump(),
               "application/json");
    ASSERT_TRUE(res);
  }
  // The first event that satisfies pred, waiting for it.
  json wait_event(const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(ev_mu_);
    json found;
    // Each wake-up searches from the first event, so one that came before the call also counts.
    // After 300 seconds without a match, the failure shows the program's output and the returned
    // payload is null.
    const bool got = ev_cv_.wait_for(lock, 300s, [&] {
      for (const auto& e : events_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(got) << test::read_text(out_) << test::read_text(err_);
    return found["payload"];
  }
  json wait_complete() {
    return wait_event([](const json& e) { return e.value("event", "") == "install:complete"; });
  }
  std::string log() const { return test::read_text(sandbox_->data_dir() / "install.log"); }

  test::LoopbackServer backend_;
  std::unique_ptr<test::Sandbox> sandbox_;
  std::unique_ptr<test::EnvOverride> env_;
  // Guards files_ and bearer_ once requests can arrive; entries added before start() need no lock.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string bearer_;
  json manifest_;
  std::string client_, snow_;
  fs::path game_, out_, err_;
  std::unique_ptr<test::ChildProcess> headless_;
  std::string base_;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  // Guards connected_ and events_, which the listener writes and the test thread reads.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  bool connected_ = false;
  std::vector<json> events_;
};

TEST_F(AcquisitionFlow, PremiumNexusDownloadAndSkse) {
  files_["/cdn/9001"] = snow_;
  start({{"isPremium", true}, {"name", "Player"}});
  install_start();
  const json done = wait_complete();
  ASSERT_EQ(done["success"], true) << done.dump() << "\n" << log();
  EXPECT_EQ(test::read_text(game_ / "Data/Snow.esp"), "snow plugin");
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "MZ loader");
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1170.dll"), "MZ library");
  // Every library of the archive's root goes in, listed in the table or not.
  EXPECT_TRUE(fs::exists(game_ / "extra.dll"));
  EXPECT_EQ(test::read_text(game_ / "Data/Scripts/SKSE.pex"), "pex");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(bearer_, "Bearer SECRET-ACCESS");
  }
  const auto requests = backend_.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /cdn/9001?sig=SECRET-SIGNATURE"),
            requests.end());
  // SECRET is part of both the access token and the link's signature, so one search covers both.
  EXPECT_EQ(log().find("SECRET"), std::string::npos) << log();
  EXPECT_NE(log().find("[mo2] SKSE installed (3 root file(s))"), std::string::npos) << log();
}

TEST_F(AcquisitionFlow, ManualDownloadIsPickedUpWhileTheWaitRuns) {
  start({{"isPremium", false}});
  install_start();
  // The archive must arrive after the wait has begun; dropped earlier, it could be found without
  // any waiting. No /cdn/9001 is registered in this test, so the downloads folder is its only
  // source.
  wait_event([](const json& e) {
    return e.value("event", "") == "install:progress" &&
           e["payload"].value("file", "").rfind("Some mods must be downloaded by hand", 0) == 0;
  });
  // The player saves the archive under the browser's name while the launcher waits.
  put(sandbox_->root() / "home/Tolvane/downloads/Snowfall Weathers-4101-9001-1-0.7z", snow_);
  const json done = wait_complete();
  ASSERT_EQ(done["success"], true) << done.dump() << "\n" << log();
  EXPECT_EQ(test::read_text(game_ / "Data/Snow.esp"), "snow plugin");
  // The saved name differs from the manifest's but carries 4101 and 9001, the mod and file ids.
  EXPECT_NE(log().find("[wait] \"Snowfall Weathers.7z\" matched by \"Snowfall Weathers-4101-9001-1-0.7z\""),
            std::string::npos)
      << log();
  const auto requests = backend_.requests();
  // start() configures an access token here too, yet a free account must not lead to API calls.
  for (const auto& r : requests) EXPECT_EQ(r.find("/nexus-api/"), std::string::npos) << r;
  httplib::Client c(base_);
  auto opened = c.Get("/__test/opened");
  ASSERT_TRUE(opened);
  // The need value joins modId 4101 and fileId 9001 from the manifest.
  EXPECT_NE(opened->body.find(backend_.url("/api/nexus-downloads?need=4101-9001")), std::string::npos)
      << opened->body;
}

}  // namespace
}  // namespace tolvane
