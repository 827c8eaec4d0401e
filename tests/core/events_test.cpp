/*
 * Tests how events reach the app handle and how messages become lines of install.log. The event
 * tests register a handle that records what it receives, emit through the free functions, then
 * compare the recorded pairs in order. The log tests write with log_line and read the file back
 * from the sandbox's data folder. A handle must be registered before an event is emitted, and the
 * data folder must exist before a line is logged, or the event or line is lost.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;

class RecordingHandle : public AppHandle {
 public:
  // With fail set it throws before recording, so a failed delivery leaves no entry in seen;
  // otherwise mu guards the append.
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (fail) throw std::runtime_error("page closed");
    std::lock_guard lock(mu);
    seen.emplace_back(event, payload);
  }
  bool open_with_default(const std::string&) override { return false; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}

  bool fail = false;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
};

using Seen = std::vector<std::pair<std::string, nlohmann::json>>;

TEST(Events, DeliveredThroughTheHandleOnceSet) {
  Sandbox sandbox;
  auto handle = std::make_shared<RecordingHandle>();

  emit_event("install:progress", {{"phase", "mods"}});
  emit_text_event("isolated:progress", "early");
  set_global_app_handle(handle);
  EXPECT_TRUE(handle->seen.empty()) << "nothing is queued while the handle is unset";

  emit_event("install:progress", {{"index", 1}, {"phase", "mods"}});
  emit_text_event("isolated:progress", "Copying files");
  // An empty text is still an event and arrives as an empty JSON string.
  emit_text_event("isolated:progress", "");
  emit_event("update:progress", {{"phase", "download"}, {"received", 10}, {"total", 0}});
  EXPECT_EQ(handle->seen, (Seen{{"install:progress", {{"index", 1}, {"phase", "mods"}}},
                                {"isolated:progress", "Copying files"},
                                {"isolated:progress", ""},
                                {"update:progress", {{"phase", "download"}, {"received", 10}, {"total", 0}}}}));
  EXPECT_TRUE(handle->seen[1].second.is_string());

  // The handle is set once: a later one is ignored.
  auto other = std::make_shared<RecordingHandle>();
  set_global_app_handle(other);
  EXPECT_EQ(global_app_handle(), handle);
}

// A handle once set stays, so this test needs the slot empty again when it runs after the one
// above in the same process.
TEST(Events, BadNamesAndShellFailuresAreDropped) {
  Sandbox sandbox;
  auto handle = std::make_shared<RecordingHandle>();
  set_global_app_handle(handle);

  // Refused here: an empty name, a space, a dot, a non-ASCII letter and a line feed. The name
  // after the loop shows that letters of both cases, digits, "-", "_", "/" and ":" pass.
  for (const char* name : {"", "install progress", "install.progress", "ünïcode", "a\nb"}) {
    emit_event(name, nlohmann::json::object());
  }
  emit_event("ok-Name_1/x:y", 1);
  EXPECT_EQ(handle->seen, (Seen{{"ok-Name_1/x:y", 1}}));

  // The handle now throws on each emit, and the exception must not reach the code that reports
  // progress.
  handle->fail = true;
  EXPECT_NO_THROW(emit_event("install:complete", {{"success", true}}));
  EXPECT_NO_THROW(emit_text_event("isolated:progress", "x"));
}

TEST(InstallLog, AppendsLinesAndNeverCreatesTheFolder) {
  Sandbox sandbox;
  fs::path data = sandbox.data_dir();
  fs::remove_all(data);

  EXPECT_NO_THROW(log_line("[install] lost"));
  EXPECT_FALSE(fs::exists(data));

  fs::create_directories(data);
  // The temporary stream closes at the end of this statement, so the old line is on disk before
  // log_line appends to it.
  std::ofstream(data / "install.log", std::ios::binary) << "[old] run\n";
  log_line("[mo2] first");
  log_line("[launch] two\nlines");
  // One trailing line feed is absorbed rather than doubled, while the empty message below still
  // gives a blank line.
  log_line("[fov] ends in a feed\n");
  log_line("");
  EXPECT_EQ(test::read_text(data / "install.log"),
            "[old] run\n[mo2] first\n[launch] two\\nlines\n[fov] ends in a feed\n\n");
}

// A name from outside (a detected folder, a file, a server text) never forges a line of its own.
TEST(InstallLog, ControlCharactersAreEscaped) {
  // The explicit length 7 keeps the bytes after the NUL, which a plain literal would cut off.
  // Bytes of a UTF-8 letter pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[game] found /games/x\n[install] complete", "[game] found /games/x\\n[install] complete\n"},
      {"a\rb", "a\\rb\n"},
      {"tab\there", "tab\\there\n"},
      {"\x1b[31mred", "\\x1b[31mred\n"},
      {std::string("nul\0end", 7), "nul\\x00end\n"},
      {"del\x7f", "del\\x7f\n"},
      {"ends\r\n", "ends\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
  };
  for (const auto& [message, logged] : cases) {
    Sandbox sandbox;
    fs::create_directories(sandbox.data_dir());
    log_line(message);
    EXPECT_EQ(test::read_text(sandbox.data_dir() / "install.log"), logged) << message;
  }
}

TEST(InstallLog, ConcurrentWritersKeepEveryLineWhole) {
  Sandbox sandbox;
  fs::create_directories(sandbox.data_dir());
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  const std::string filler(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; filler can be shared by reference
    // since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log_line("[t" + std::to_string(t) + "] " + filler);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(test::read_text(sandbox.data_dir() / "install.log"));
  std::vector<int> per_thread(kThreads, 0);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    // "[t0] " is 5 characters, so a whole line has 205. This holds only for one-digit thread
    // numbers, as does reading the digit at index 2, so kThreads must not exceed 10.
    ASSERT_EQ(line.size(), 5 + filler.size()) << line;
    ++per_thread[line[2] - '0'];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int count : per_thread) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace tolvane
