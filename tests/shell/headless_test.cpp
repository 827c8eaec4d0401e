// The real tolvane-headless program: page, calls, rejections, events and the recorders tests use.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/http.hpp"
#include "shell/context.hpp"
#include "platform/files.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs one tolvane-headless process for the whole suite and checks it purely from outside, over
// HTTP. The suite setup starts it in a sandbox, waits for the address it prints and keeps that in
// base_; the tests then send commands, shell requests and page fetches to it and compare the
// answers. The recorder endpoints under /__test/ report what the process did instead of showing
// it. Since the tests share that process and its data directory, and the recorder checks compare
// whole lists, a new test that opens links or dialogs can disturb the existing ones.
class Headless : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new test::Sandbox();
    child_ = new test::ChildProcess(test::built_program("src/shell/tolvane-headless"), {}, sandbox_->root() / "out.log",
                                    sandbox_->root() / "err.log");
    // rfind with position 0 can match only at the start, so this picks the first line that begins
    // with the address and passes over other output. When none comes within 60 seconds, the
    // program's error log becomes the failure message.
    auto line = test::wait_for_line(
        sandbox_->root() / "out.log", [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
    ASSERT_TRUE(line) << test::read_text(sandbox_->root() / "err.log");
    base_ = *line;
  }
  static void TearDownTestSuite() {
    child_->request_stop();
    EXPECT_EQ(child_->wait_exit(30s), 0) << "a stop request ends the backend cleanly";
    // The child goes before the sandbox, because its log files lie in the sandbox's root.
    delete child_;
    delete sandbox_;
  }

  static httplib::Client client() {
    httplib::Client c(base_);
    c.set_read_timeout(60, 0);
    return c;
  }
  // Parsing runs without exceptions: a body that is not JSON gives a discarded value, which equals
  // nothing and so fails the caller's comparison. The HTTP status is not looked at here; tests
  // that care about it use client() directly.
  static json post(const std::string& path, const json& body) {
    auto res = client().Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  static json invoke(const std::string& cmd, const json& args) { return post("/invoke", {{"cmd", cmd}, {"args", args}}); }
  static json get_json(const std::string& path) {
    auto res = client().Get(path.c_str());
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  // Static, because googletest builds a new fixture object for each test while the process has to
  // outlive them all.
  static inline test::Sandbox* sandbox_ = nullptr;
  static inline test::ChildProcess* child_ = nullptr;
  static inline std::string base_;
};

TEST_F(Headless, InvokeAndRejection) {
  EXPECT_EQ(invoke("install_cancel", json::object()), (json{{"ok", true}, {"value", nullptr}}));
  // A command that ran but could not do its work still answers ok: true, with the failure inside
  // value. Only a call that was rejected, like the two below, has ok: false and an error text.
  EXPECT_EQ(invoke("folder_open", {{"kind", "Logs"}}),
            (json{{"ok", true}, {"value", {{"success", false}, {"error", "That folder does not exist yet."}}}}));

  json unknown = invoke("Install_cancel", json::object());
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("Install_cancel"), std::string::npos);

  json bad = invoke("folder_open", {{"kind", 5}});
  EXPECT_EQ(bad["ok"], false);
  std::string text = bad["error"].get<std::string>();
  EXPECT_NE(text.find("kind"), std::string::npos) << text;
  EXPECT_NE(text.find("folder_open"), std::string::npos) << text;

  // Without a cmd member there is no command to reject, so the answer is a plain 400.
  auto malformed = client().Post("/invoke", "{\"args\": {}}", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

TEST_F(Headless, EventRoundTrip) {
  // mu guards both stream and stop, which the listener thread and the test body share.
  std::mutex mu;
  std::condition_variable cv;
  std::string stream;
  bool stop = false;
  std::thread listener([&] {
    httplib::Client c(base_);
    c.Get("/events", [&](const char* data, std::size_t size) {
      std::lock_guard lock(mu);
      stream.append(data, size);
      cv.notify_all();
      return !stop;
    });
  });
  // Searches everything received so far, so text that came before the call, or split over several
  // chunks, is still found.
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return stream.find(text) != std::string::npos; });
  };
  // The event may be emitted only once the stream is open; sent earlier, it could pass before the
  // listener was there to receive it.
  ASSERT_TRUE(wait_for(": connected"));
  json payload{{"phase", "mods"}, {"file", "SkyUI ✓"}, {"index", 1}, {"total", 3}, {"skipped", false}};
  EXPECT_EQ(post("/__test/emit", {{"event", "install:progress"}, {"payload", payload}}), (json{{"ok", true}}));
  ASSERT_TRUE(wait_for("\n\n") && wait_for("install:progress"));
  {
    std::lock_guard lock(mu);
    std::size_t at = stream.find("data: ");
    ASSERT_NE(at, std::string::npos) << stream;
    // Takes the text between "data: " and the end of its line. With at = 12 and the newline at 50,
    // it starts at 18 and runs for 50 - 12 - 6 = 32 characters.
    std::string line = stream.substr(at + 6, stream.find('\n', at) - at - 6);
    EXPECT_EQ(json::parse(line), (json{{"event", "install:progress"}, {"payload", payload}}));
    stop = true;
  }
  // One more event lets the listener notice that it should stop.
  post("/__test/emit", {{"event", "install:complete"}, {"payload", {{"success", true}}}});
  // The thread uses the locals above by reference, so it must have ended before they go out of
  // scope.
  listener.join();
}

TEST_F(Headless, OpenerPickerAndMessageBoxesAreRecorded) {
  invoke("open_external", {{"url", "https://tolvane.example/"}});
  invoke("open_external", {{"url", "mailto:staff@tolvane.example"}});
  post("/shell", {{"kind", "open"}, {"url", "mailto:staff@tolvane.example"}});
  post("/shell", {{"kind", "open"}, {"url", "javascript:alert(1)"}});
  // Four requests leave two records: the javascript: address is absent, and the mailto: address,
  // asked for by both routes, appears once.
  EXPECT_EQ(get_json("/__test/opened"),
            (json{{"opened", {"https://tolvane.example/", "mailto:staff@tolvane.example"}}}));

  // Queued answers are used up in order: the first picker call gets the path, the second gets
  // null.
  post("/__test/folder-picker", {{"answers", {"/games/Skyrim", nullptr}}});
  EXPECT_EQ(invoke("dialog_open_folder", {{"title", nullptr}})["value"], "/games/Skyrim");
  EXPECT_EQ(invoke("dialog_open_folder", {{"title", "Base folder"}})["value"], nullptr);

  post("/__test/confirm", {{"answers", {true}}});
  EXPECT_EQ(post("/shell", {{"kind", "confirm"}, {"text", "Delete?"}})["value"], true);
  // The single queued answer is spent by now, and a confirm with none left answers false.
  EXPECT_EQ(post("/shell", {{"kind", "confirm"}, {"text", "Again?"}})["value"], false);
  EXPECT_EQ(post("/shell", {{"kind", "alert"}, {"text", "Done"}}), (json{{"ok", true}, {"value", nullptr}}));
  // Dialogs are listed in the order they were asked for. The first folder entry shows the default
  // title that replaced the null one.
  EXPECT_EQ(get_json("/__test/dialogs")["dialogs"],
            (json{{{"kind", "folder"}, {"title", "Select Skyrim Installation Folder"}},
                  {{"kind", "folder"}, {"title", "Base folder"}},
                  {{"kind", "confirm"}, {"text", "Delete?"}},
                  {{"kind", "confirm"}, {"text", "Again?"}},
                  {{"kind", "alert"}, {"text", "Done"}}}));

  post("/shell", {{"kind", "window"}, {"op", "minimize"}});
  EXPECT_EQ(get_json("/__test/window-actions"), (json{{"windowActions", {"minimize"}}}));
}

TEST_F(Headless, PageCarriesThePolicyAndItsScriptsMatchIt) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  if (page->status == 404) GTEST_SKIP() << "no page embedded in this build";
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, client().Get("/index.html")->body);
  std::string policy = page->get_header_value("Content-Security-Policy");
  // The policy has to name the address of this very run, port included, so it is compared with
  // base_ and not with a fixed text.
  EXPECT_NE(policy.find("connect-src ipc: " + base_), std::string::npos) << policy;

  std::size_t scripts = 0;
  for (const char* path : {"/bridge.js", "/en_loc.js", "/loc.js", "/renderer.js"}) {
    auto script = client().Get(path);
    ASSERT_TRUE(script);
    ASSERT_EQ(script->status, 200) << path;
    EXPECT_EQ(script->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
    // The digest is taken from the body as served. A script that differed by one byte from what
    // the policy was made for would be blocked by the browser.
    EXPECT_NE(policy.find(script_digest(script->body)), std::string::npos) << path << " is not in " << policy;
    ++scripts;
  }
  EXPECT_EQ(scripts, 4u);
  EXPECT_EQ(client().Get("/missing.js")->status, 404);
  auto shell = client().Get("/__shell.js");
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->body.find("__TOLVANE__"), std::string::npos);
}

TEST_F(Headless, ServesTheNewsCacheAndRefusesOtherHosts) {
  fs::path data = sandbox_->data_dir();
  fs::create_directories(data / "news-cache");
  // In binary: a text stream on Windows writes the PNG signature's "\n" as "\r\n".
  std::ofstream(data / "news-cache" / "a.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  // GIF bytes under a .png name: the image/gif expected below shows that the type follows the
  // content, not the extension.
  std::ofstream(data / "news-cache" / "100%41.png", std::ios::binary) << "GIF89a";
  std::ofstream(data / "news-cache" / "page.png", std::ios::binary) << "<html><script>alert(1)</script></html>";
  std::ofstream(data / "config.json", std::ios::binary) << "{}";
  auto encoded = [](const fs::path& p) { return url_encode(platform::utf8_of(p)); };
  auto image = client().Get(("/asset/" + encoded(data / "news-cache" / "a.png")).c_str());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  // The address is decoded once: "%2541" names the file "%41", not "A".
  auto percent = client().Get(("/asset/" + encoded(data / "news-cache" / "100%41.png")).c_str());
  ASSERT_TRUE(percent);
  EXPECT_EQ(percent->status, 200);
  EXPECT_EQ(percent->body, "GIF89a");
  EXPECT_EQ(percent->get_header_value("Content-Type"), "image/gif");
  auto script_page = client().Get(("/asset/" + encoded(data / "news-cache" / "page.png")).c_str());
  ASSERT_TRUE(script_page);
  EXPECT_EQ(script_page->status, 403);
  EXPECT_EQ(script_page->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  // The second way to a cached file: the asset.localhost host name takes the place of the /asset/
  // prefix.
  auto by_host = client().Get(("/" + encoded(data / "news-cache" / "100%41.png")).c_str(), {{"Host", "asset.localhost"}});
  ASSERT_TRUE(by_host);
  EXPECT_EQ(by_host->status, 200);
  // config.json exists, so the 403 comes from where it lies and not from a missing file. The next
  // request starts inside news-cache but leaves it through "..", and must end the same way.
  EXPECT_EQ(client().Get(("/asset/" + encoded(data / "config.json")).c_str())->status, 403);
  EXPECT_EQ(client().Get(("/asset/" + encoded(data / "news-cache" / ".." / "config.json")).c_str())->status, 403);

  // Requests are also judged by their headers: index.html under a foreign Host, and a call with a
  // foreign Origin, both get 403.
  auto rebound = client().Get("/index.html", {{"Host", "tolvane.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto foreign = client().Post("/invoke", {{"Origin", "https://tolvane.example"}}, R"({"cmd":"install_cancel"})",
                               "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

}  // namespace
}  // namespace tolvane
