// The real tolvane-headless program against hostile or greedy clients: malformed and deep
// bodies, requests the page is not granted, huge cache files, and many slow connections.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/http.hpp"
#include "platform/files.hpp"
#include "support/child_process.hpp"
#include "support/raw_tcp.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class HeadlessHardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new test::Sandbox();
    child_ = new test::ChildProcess(test::built_program("src/shell/tolvane-headless"), {}, sandbox_->root() / "out.log",
                                    sandbox_->root() / "err.log");
    auto line = test::wait_for_line(
        sandbox_->root() / "out.log", [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
    ASSERT_TRUE(line) << test::read_text(sandbox_->root() / "err.log");
    base_ = *line;
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  }
  static void TearDownTestSuite() {
    child_->request_stop();
    EXPECT_EQ(child_->wait_exit(30s), 0) << "the backend survived every request and ends cleanly";
    delete child_;
    delete sandbox_;
  }

  static httplib::Client client() {
    httplib::Client c(base_);
    c.set_read_timeout(60, 0);
    return c;
  }
  static httplib::Result post_text(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), body, "application/json");
  }
  static json invoke_ok() {
    auto res = post_text("/invoke", R"({"cmd":"install_cancel","args":{}})");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  static inline test::Sandbox* sandbox_ = nullptr;
  static inline test::ChildProcess* child_ = nullptr;
  static inline std::string base_;
  static inline int port_ = 0;
};

// Fields of the wrong type count as absent; a window action the page is not granted is refused.
TEST_F(HeadlessHardening, ShellRequestsOfTheWrongShapeAreRefusedNotFatal) {
  struct Case {
    const char* body;
    int status;
    json answer;
  };
  const json unknown = {{"ok", false}, {"error", "unknown request"}};
  const json refused = {{"ok", false}, {"error", "not granted"}};
  const json done = {{"ok", true}, {"value", nullptr}};
  const std::vector<Case> cases = {
      {R"({"kind":5})", 200, unknown},
      {R"({"kind":["window"]})", 200, unknown},
      {R"({"kind":"window","op":5})", 200, refused},
      {R"({"kind":"window"})", 200, refused},
      {R"({"kind":"window","op":"setTitle"})", 200, refused},
      {R"({"kind":"alert","text":{"a":1}})", 200, done},
      {R"({"kind":"open","url":7})", 200, done},
      {R"([1,2])", 400, json()},
  };
  for (const auto& c : cases) {
    auto res = post_text("/shell", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res->body), c.answer) << c.body;
    }
  }
  auto actions = client().Get("/__test/window-actions");
  ASSERT_TRUE(actions);
  EXPECT_EQ(json::parse(actions->body), (json{{"windowActions", json::array()}}));
  EXPECT_EQ(invoke_ok(), (json{{"ok", true}, {"value", nullptr}}));
}

TEST_F(HeadlessHardening, DeeplyNestedBodiesAreMalformedNotFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& body : {R"({"cmd":"install_cancel","args":)" + deep + "}", deep}) {
    auto res = post_text("/invoke", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  auto shell = post_text("/shell", R"({"kind":"alert","text":)" + deep + "}");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->status, 400);
  EXPECT_EQ(invoke_ok(), (json{{"ok", true}, {"value", nullptr}}));
}

// A 2 GiB cache file is streamed: the backend never holds it in memory.
TEST_F(HeadlessHardening, LargeCacheFilesAreStreamed) {
  const fs::path cache = sandbox_->data_dir() / "news-cache";
  fs::create_directories(cache);
  const fs::path big = cache / "big.png";
  { std::ofstream(big, std::ios::binary) << "\x89PNG\r\n\x1a\n"; }  // as written, "\n" unchanged on Windows
  // Sparse: costs no disk. The Windows C runtime's resize stops short of 2 GiB.
  const std::uint64_t size = test::kOnWindows ? (1ull << 30) : (2ull << 30);
  fs::resize_file(big, size);
  const std::string encoded = url_encode(platform::utf8_of(big));
  std::string first;
  std::string length;
  auto res = client().Get(("/asset/" + encoded).c_str(),
                          [&](const httplib::Response& r) {
                            length = r.get_header_value("Content-Length");
                            return true;
                          },
                          [&](const char* data, std::size_t size) {
                            first.append(data, size);
                            return first.size() < (1u << 20);  // enough: hang up
                          });
  EXPECT_EQ(length, std::to_string(size));
  EXPECT_EQ(first.substr(0, 4), "\x89PNG");
  const auto peak = child_->peak_memory_bytes();
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, 512u << 20) << "the file was read into memory";
  EXPECT_EQ(invoke_ok(), (json{{"ok", true}, {"value", nullptr}}));
}

// Forty stalled clients and forty open event streams leave a normal call answered.
TEST_F(HeadlessHardening, SlowClientsAndEventStreamsNeverStarveCalls) {
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (int i = 0; i < kEach; ++i) {
    auto c = std::make_unique<test::RawConnection>(port_);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send("GET /__test/opened HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    stalled.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::vector<std::thread> streams;
  for (int i = 0; i < kEach; ++i) {
    streams.emplace_back([&] {
      httplib::Client c(base_);
      c.set_read_timeout(180, 0);
      bool counted = false;
      c.Get("/events", [&](const char*, std::size_t) {
        if (!counted) {
          counted = true;
          std::lock_guard lock(mu);
          ++connected;
          cv.notify_all();
        }
        return !stop.load();
      });
    });
  }
  bool all_connected = false;
  {
    // Under Wine on a loaded machine eighty connections take their time: the bound only ends a hang.
    std::unique_lock lock(mu);
    all_connected = cv.wait_for(lock, 180s, [&] { return connected == kEach; });
    EXPECT_TRUE(all_connected) << connected << " streams connected";
  }
  if (all_connected) {
    EXPECT_EQ(invoke_ok(), (json{{"ok", true}, {"value", nullptr}}));
  }

  // The streams end whatever happened above, so a failure is reported rather than ending the program.
  stop = true;
  auto emit = post_text("/__test/emit", R"({"event":"install:complete","payload":{}})");  // wakes the streams
  EXPECT_TRUE(emit);
  for (auto& t : streams) t.join();
}

}  // namespace
}  // namespace tolvane
