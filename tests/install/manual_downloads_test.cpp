#include "install/manual_downloads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>

#include "core/install_flags.hpp"
#include "core/settings.hpp"
#include "install/acquisition_fixture.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test clock whose long sleeps (the wait's looks) each need a permit from the test; short
// waits pass. A long sleep moves time on as it begins: the wait has handed over what its last
// look found before the race beside it can see time pass, so the race's next tick takes it.
class GatedClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::uint64_t wall_millis() override { return 1'700'000'000'000ULL; }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    now_ += d;
    cv_.notify_all();
    if (d < 1s) return;
    ++parked_;
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (!open_) --permits_;
    --parked_;
  }
  // Lets one look happen once the wait is parked at its sleep.
  void look() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return parked_ > 0 && permits_ == 0; }));
    ++permits_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  int parked_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// Opens the clock when a test ends early: a failed expectation must not leave the wait parked for
// good, since the run's future waits for it to end.
struct Unpark {
  std::shared_ptr<GatedClock> clock;
  ~Unpark() { clock->open(); }
};

class ManualWait : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<test::Sandbox>("http://127.0.0.1:9/backend");
    fs::create_directories(sandbox_->data_dir());
    test::keep_base_dir_in(*sandbox_);
    recorder_ = test::record_acquisition_events();
    clock_ = std::make_shared<GatedClock>();
    clock_override_ = std::make_unique<ClockOverride>(clock_);
    fs::create_directories(mo2_downloads_dir());
    a_ = test::make_7z(sandbox_->root(), {{"Data/a.esp", "first half"}});
    b_ = test::make_7z(sandbox_->root(), {{"Data/b.esp", "second half"}});
    INSTALL_CANCEL = false;
  }
  void TearDown() override {
    clock_->open();
    INSTALL_CANCEL = false;
    clock_override_.reset();
    sandbox_.reset();
  }
  static json record(const std::string& id, const std::string& name, const std::string& bytes,
                     std::int64_t file) {
    return json{{"id", id},
                {"name", name},
                {"hash", sha256_hex(bytes)},
                {"size", bytes.size()},
                {"source", {{"type", "nexus"}, {"modId", 4242}, {"fileId", file}}}};
  }
  // The install pass as the pipeline runs it: a mod goes in once all its archives are located.
  void pass() {
    std::lock_guard lock(mu_);
    for (auto& [mod, archives] : mods_) {
      bool all = true;
      for (const auto& id : archives) all = all && located_.count(id);
      if (all) installed_.insert(mod);
    }
    ++passes_;
    cv_.notify_all();
  }
  void wait_for_passes(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return passes_ >= n; }));
  }
  std::set<std::string> installed() {
    std::lock_guard lock(mu_);
    return installed_;
  }
  std::future<Status> start(const std::vector<json>& manual) {
    return std::async(std::launch::async,
                      [this, manual] { return run_manual_downloads(manual, located_, [this] { pass(); }); });
  }

  std::unique_ptr<test::Sandbox> sandbox_;
  std::shared_ptr<test::Recorder> recorder_;
  std::shared_ptr<GatedClock> clock_;
  std::unique_ptr<ClockOverride> clock_override_;
  std::string a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, fs::path> located_;
  std::map<std::string, std::vector<std::string>> mods_;
  std::set<std::string> installed_;
  int passes_ = 0;
};

TEST_F(ManualWait, AModWithTwoArchivesInstallsOnlyWhenBothArrived) {
  mods_ = {{"Two Part Mod", {"a", "b"}}};
  std::ofstream(mo2_downloads_dir() / "a.7z", std::ios::binary) << a_;
  auto run = start({record("a", "a.7z", a_, 1), record("b", "b.7z", b_, 2)});
  Unpark unpark{clock_};
  clock_->look();  // a is seen
  clock_->look();  // a is stable and matches: handed over
  wait_for_passes(1);
  EXPECT_TRUE(installed().empty());
  // The player's second download, under a name of the browser's choosing.
  std::ofstream(mo2_downloads_dir() / "b (1).7z", std::ios::binary) << b_;
  clock_->look();
  clock_->look();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto st = run.get();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(installed(), std::set<std::string>{"Two Part Mod"});
  EXPECT_EQ(located_.at("b"), mo2_downloads_dir() / "b (1).7z");

  const auto opened = recorder_->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], mo2_downloads_dir().string());
  EXPECT_EQ(opened[1], "http://127.0.0.1:9/backend/api/nexus-downloads?need=4242-1%2C4242-2");
  const auto texts = recorder_->progress_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().rfind("Some mods must be downloaded by hand", 0), 0u);
  EXPECT_EQ(recorder_->progress().front()["total"], 2);
  EXPECT_EQ(texts.back(), "All downloads received");
}

TEST_F(ManualWait, CancelKeepsWhatWasInstalled) {
  mods_ = {{"First", {"a"}}, {"Second", {"b"}}};
  std::ofstream(mo2_downloads_dir() / "a.7z", std::ios::binary) << a_;
  auto run = start({record("a", "a.7z", a_, 1), record("b", "b.7z", b_, 2)});
  Unpark unpark{clock_};
  clock_->look();
  clock_->look();
  wait_for_passes(1);
  EXPECT_EQ(installed(), std::set<std::string>{"First"});
  INSTALL_CANCEL = true;
  clock_->look();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Cancelled");
  EXPECT_EQ(installed(), std::set<std::string>{"First"});
}

// While an install pass runs the wait looks at nothing: a look that comes due meanwhile waits for
// the pass to end, and what arrived is seen then.
TEST_F(ManualWait, NoLookDuringAnInstallPass) {
  mods_ = {{"First", {"a"}}, {"Second", {"b"}}};
  std::ofstream(mo2_downloads_dir() / "a.7z", std::ios::binary) << a_;
  const std::vector<json> manual = {record("a", "a.7z", a_, 1), record("b", "b.7z", b_, 2)};
  std::atomic<ArrivedDownloads*> shared{nullptr};
  auto waiting_texts = [&] {
    std::size_t n = 0;
    for (const auto& text : recorder_->progress_texts()) n += text.rfind("Waiting for downloads", 0) == 0;
    return n;
  };
  bool first = true;
  auto pass_with_a_look_due = [&] {
    if (std::exchange(first, false)) {
      const std::size_t before = waiting_texts();
      clock_->look();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!shared.load()->look_held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(shared.load()->look_held()) << "the wait looked during the pass";
      std::ofstream(mo2_downloads_dir() / "b.7z", std::ios::binary) << b_;
      EXPECT_EQ(waiting_texts(), before);
    }
    pass();
  };
  auto run = std::async(std::launch::async, [&] {
    return race_manual_wait(manual, located_, pass_with_a_look_due,
                            [&](const std::vector<WantedDownload>& wanted, ArrivedDownloads& arrived) {
                              shared = &arrived;
                              return wait_for_mod_downloads(wanted, arrived);
                            });
  });
  Unpark unpark{clock_};
  clock_->look();
  clock_->look();  // a is handed over; the pass that installs First follows
  wait_for_passes(1);
  clock_->look();  // b, first seen after the pass, is stable now
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto st = run.get();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(installed(), (std::set<std::string>{"First", "Second"}));
}

TEST(ManualPage, KeysAndAddress) {
  test::Sandbox sandbox("https://backend.example");
  const std::vector<json> manual = {
      json{{"id", 1}, {"source", {{"type", "nexus"}, {"modId", 1234}, {"fileId", 5678}}}},
      json{{"id", 2}, {"source", {{"type", "nexus"}, {"modId", 42}}}},
      json{{"id", 3}, {"source", {{"type", "nexus"}, {"modId", "7"}, {"fileId", 1}}}},
  };
  EXPECT_EQ(manual_download_key(manual[0]), "1234-5678");
  EXPECT_EQ(manual_download_key(manual[1]), "42-any");
  EXPECT_EQ(manual_download_key(manual[2]), std::nullopt);
  EXPECT_EQ(manual_downloads_page_url(manual),
            "https://backend.example/api/nexus-downloads?need=1234-5678%2C42-any");
  EXPECT_EQ(manual_downloads_page_url({manual[2]}), "https://backend.example/api/nexus-downloads");
  EXPECT_TRUE(store_set("cachedServers", json::array({{{"id", "tolvane"}}, {{"id", "second"}}})));
  EXPECT_TRUE(store_set("activeServerId", "second"));
  EXPECT_EQ(manual_downloads_page_url(manual),
            "https://backend.example/api/nexus-downloads?server=second&need=1234-5678%2C42-any");
  // Without the application handle nothing is opened (and nothing fails).
  open_manual_downloads(manual);
}

}  // namespace
}  // namespace tolvane
