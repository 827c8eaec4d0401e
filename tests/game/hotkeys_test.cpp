/*
 * Exercises loading and saving of the client's hotkeys, which live in a JSON settings file with a
 * store entry, pendingClientHotkeys, laid over it. A save either writes the file or defers,
 * leaving the change in the store for a later save to write. What decides is whether the game
 * process is seen, how long ago LAST_LAUNCH_MS says it was launched, and whether the file can be
 * read and parsed. The launch time and the process probe are global, so the tests set them before
 * the saves that depend on them.
 */
#include "game/hotkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/files.hpp"
#include "core/launch_state.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

// A real process whose image name is SkyrimSE.exe.
class FakeGameProcess {
 public:
  // Starting a process does not make it visible at once, so this polls the process list every 5 ms
  // for up to 10 seconds. The wait ends early if the process never started, so a test must check
  // started() before relying on it.
  explicit FakeGameProcess(const fs::path& dir) : process_(dir / "SkyrimSE.exe") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_.started() && !platform::is_process_running("SkyrimSE.exe") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void stop() { process_.stop(); }
  bool started() const { return process_.started(); }

 private:
  test::WaitingProcess process_;
};

class HotkeysTest : public ::testing::Test, public test::GameSandbox {
 protected:
  // Creates the game folder but no settings file. LAST_LAUNCH_MS is zeroed here and again in
  // TearDown because a launch time left by one test would make saves in the next one defer.
  void SetUp() override {
    dir = game();
    file = dir / "Data/Platform/Plugins/tarvo5-client-settings.txt";
    LAST_LAUNCH_MS.store(0);
  }
  void TearDown() override { LAST_LAUNCH_MS.store(0); }
  fs::path dir, file;
};

TEST_F(HotkeysTest, LoadTable) {
  struct Case {
    // nullopt means the settings file does not exist, and a null pending means the store has no
    // waiting change.
    std::optional<std::string> file;
    json pending;
    json expected;  // the hotkey members of the answer
  };
  // Values are judged per member. The string "59" loads as null and 2.5 passes as a number, while
  // 0 stays 0 for hideUi but becomes null for altInteract. In the third case the waiting [1] wins
  // over the file's 28, and altInteract 33 still comes from the file. Text that is not JSON counts
  // as no values, so only the waiting 59 shows.
  const Case cases[] = {
      {std::nullopt,
       nullptr,
       {{"chatFocus", nullptr},
        {"freeCursor", nullptr},
        {"voicePtt", nullptr},
        {"hideUi", nullptr},
        {"altInteract", nullptr},
        {"emoteWheel", nullptr}}},
      {R"({"chatFocusKeyCodes":[28,20],"freeCursorKeyCode":"59","voicePushToTalkKeyCode":47,"hideUiKeyCode":0,
          "altInteractKeyCode":0,"emoteWheelKeyCode":2.5,"address":"x"})",
       nullptr,
       {{"chatFocus", {28, 20}},
        {"freeCursor", nullptr},
        {"voicePtt", 47},
        {"hideUi", 0},
        {"altInteract", nullptr},
        {"emoteWheel", 2.5}}},
      {R"({"chatFocusKeyCodes":28,"altInteractKeyCode":33})",
       json{{"chatFocusKeyCodes", {1}}, {"hideUiKeyCode", 35}},
       {{"chatFocus", {1}},
        {"freeCursor", nullptr},
        {"voicePtt", nullptr},
        {"hideUi", 35},
        {"altInteract", 33},
        {"emoteWheel", nullptr}}},
      {"not json",
       json{{"freeCursorKeyCode", 59}},
       {{"chatFocus", nullptr},
        {"freeCursor", 59},
        {"voicePtt", nullptr},
        {"hideUi", nullptr},
        {"altInteract", nullptr},
        {"emoteWheel", nullptr}}},
  };
  // The sandbox lasts for the whole test, so both the file and the store entry are put back to the
  // case's state on each pass.
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.file) put(file, *c.file);
    if (c.pending.is_null()) {
      EXPECT_TRUE(store_remove("pendingClientHotkeys"));
    } else {
      EXPECT_TRUE(store_set("pendingClientHotkeys", c.pending));
    }
    json answer = hotkeys_load();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["path"], platform::utf8_of(file.lexically_normal()));
    EXPECT_EQ(answer["exists"], c.file.has_value());
    // With the three general members erased, the comparison is exact: a hotkey member too many
    // fails as surely as a wrong one.
    json hotkeys = answer;
    for (const char* k : {"ok", "path", "exists"}) hotkeys.erase(k);
    EXPECT_EQ(hotkeys, c.expected) << c.file.value_or("(none)");
  }
}

TEST_F(HotkeysTest, SaveWritesNowOrDefersWhileTheGameRuns) {
  put(file,
      R"({"address":"play.example","port":7777,"masterKey":"k","altInteractKeyCode":33,"voicePushToTalkKeyCode":20})");
  // Mixes values that are taken with values that are dropped. "x" is filtered out of the list,
  // leaving [28, 20], and freeCursor 0 is stored as 0. 47.5, "47" and altInteract 0 are ignored,
  // so the file keeps 20 for voice and 33 for altInteract and gains no emote wheel key.
  json h{{"chatFocus", {28, "x", 20}}, {"freeCursor", 0},   {"voicePtt", 47.5}, {"hideUi", 35},
         {"altInteract", 0},           {"emoteWheel", "47"}};
  json answer = hotkeys_save(h);
  EXPECT_EQ(answer, json({{"ok", true}, {"path", platform::utf8_of(file.lexically_normal())}}));
  // Members that are not hotkeys must survive the save. The text is indented by two spaces with
  // sorted keys and no final line end.
  EXPECT_EQ(read_text(file),
            "{\n  \"address\": \"play.example\",\n  \"altInteractKeyCode\": 33,\n  \"chatFocusKeyCodes\": "
            "[\n    28,\n"
            "    20\n  ],\n  \"freeCursorKeyCode\": 0,\n  \"hideUiKeyCode\": 35,\n  \"masterKey\": \"k\",\n"
            "  \"port\": 7777,\n  \"voicePushToTalkKeyCode\": 20\n}");

  // While a process named SkyrimSE.exe runs, the change waits in the store.
  const std::string before = read_text(file);
  {
    platform::set_process_probe_for_tests(nullptr);  // this part looks at the real process list
    FakeGameProcess running(root());
    ASSERT_TRUE(running.started());
    // A save that sees the game running resets this to 0, so once the game is gone the launch
    // window does not hold back the next save.
    LAST_LAUNCH_MS.store(now_millis());
    answer = hotkeys_save(json{{"emoteWheel", 48}, {"altInteract", 34}});
    EXPECT_EQ(answer, json({{"ok", true}, {"path", platform::utf8_of(file.lexically_normal())}, {"deferred", true}}));
    EXPECT_EQ(LAST_LAUNCH_MS.load(), 0u);
    EXPECT_EQ(read_text(file), before);
    // Only what the player set waits; the file's own keys stay the file's.
    EXPECT_EQ(store_get("pendingClientHotkeys"), json({{"altInteractKeyCode", 34}, {"emoteWheelKeyCode", 48}}));
    // Loading lays the waiting change over the file, so the player sees 48 before it has been
    // written.
    EXPECT_EQ(hotkeys_load()["emoteWheel"], 48);
  }
  // From here the probe reports no process, so only the launch time can defer a save.
  platform::set_process_probe_for_tests([](const std::string&) { return false; });

  // Game gone: the next save writes the pending change too and clears it.
  answer = hotkeys_save(json::object());
  // The save was given no keys, yet the waiting 48 and 34 reach the file, where 34 replaces the
  // older 33.
  EXPECT_EQ(answer, json({{"ok", true}, {"path", platform::utf8_of(file.lexically_normal())}}));
  json written = json::parse(read_text(file));
  EXPECT_EQ(written["emoteWheelKeyCode"], 48);
  EXPECT_EQ(written["altInteractKeyCode"], 34);
  EXPECT_EQ(written["masterKey"], "k");
  EXPECT_EQ(store_get("pendingClientHotkeys"), nullptr);

  // Thirty seconds after a launch the file is written again.
  LAST_LAUNCH_MS.store(1'000'000);
  // The gap is 1,030,000 - 1,000,000 = 30,000 ms, the exact edge of the window, and it already
  // counts as outside.
  EXPECT_EQ(hotkeys_save_at(json{{"hideUi", 37}}, 1'030'000), json({{"ok", true}, {"path", platform::utf8_of(file.lexically_normal())}}));

  // A missing file is written with the hotkeys alone.
  fs::remove(file);
  EXPECT_EQ(hotkeys_save(json{{"hideUi", 36}}), json({{"ok", true}, {"path", platform::utf8_of(file.lexically_normal())}}));
  EXPECT_EQ(read_text(file), "{\n  \"hideUiKeyCode\": 36\n}");
}

TEST_F(HotkeysTest, DefersForThirtySecondsAfterALaunch) {
  const std::uint64_t launch = 1'000'000'000'000ull;
  LAST_LAUNCH_MS.store(launch);
  EXPECT_EQ(hotkeys_save_at(json{{"hideUi", 36}}, launch + 10'000)["deferred"], true);
  EXPECT_FALSE(fs::exists(file));
  // The time is earlier than the launch here. Both are unsigned, so a plain subtraction would wrap
  // to a huge gap and look like a launch long ago.
  EXPECT_EQ(hotkeys_save_at(json{{"hideUi", 36}}, launch - 5)["deferred"], true);  // clock went back
  EXPECT_EQ(store_get("pendingClientHotkeys"), json({{"hideUiKeyCode", 36}}));
}

// No game runs and no launch is recent, so the unparsable text alone causes the deferral. Writing
// would lose whatever else the player had in the file.
TEST_F(HotkeysTest, BrokenFileIsNeverOverwritten) {
  put(file, "{\"address\": \"play.exam");
  json answer = hotkeys_save(json{{"hideUi", 36}});
  EXPECT_EQ(answer["deferred"], true);
  EXPECT_EQ(read_text(file), "{\"address\": \"play.exam");
  EXPECT_EQ(store_get("pendingClientHotkeys"), json({{"hideUiKeyCode", 36}}));
}

#ifndef _WIN32
// A file that is there and cannot be read now may hold the player's keys: its load is an error
// naming it (no keys to show, so none for the page to send back), and a save writes nothing and
// keeps nothing waiting to lay over it at the next launch.
TEST_F(HotkeysTest, AFileThatCannotBeReadNowIsAnErrorNeverDefaults) {
  const std::string player = R"({"server-ip":"play.example","chatFocusKeyCodes":[28,21],"hideUiKeyCode":60})";
  struct Case {
    const char* what;
    // hold makes the file unreadable after it has been written, and release undoes that before the
    // text is compared.
    std::function<void()> hold, release;
  };
  const std::vector<Case> cases = {
      {"its look fails", [&] { platform::fail_looks_for_tests(file, true); },
       [&] { platform::fail_looks_for_tests(file, false); }},
      {"its read is refused", [&] { fs::permissions(file, fs::perms::none); },
       [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(file, player);
    EXPECT_TRUE(store_remove("pendingClientHotkeys"));
    c.hold();
    const json loaded = hotkeys_load();
    EXPECT_EQ(loaded["ok"], false) << loaded;
    EXPECT_NE(loaded.value("error", std::string()).find(platform::utf8_of(file.filename())), std::string::npos)
        << loaded;
    EXPECT_FALSE(loaded.contains("hideUi")) << loaded;
    const json saved = hotkeys_save(json{{"chatFocus", {28, 20}}, {"hideUi", 59}});
    EXPECT_EQ(saved["ok"], false) << saved;
    // Unlike the broken file above, nothing is kept in the store: the save fails outright instead
    // of deferring.
    EXPECT_EQ(store_get("pendingClientHotkeys"), nullptr);
    c.release();
    EXPECT_EQ(read_text(file), player);
    const json again = hotkeys_load();
    EXPECT_EQ(again["hideUi"], 60) << "read again once it can be";
    EXPECT_EQ(again["chatFocus"], json({28, 21}));
  }
}
#endif

// The sandbox has no game folder, so there is no place for the file. Saving reports an error,
// while loading still answers that nothing exists.
TEST(HotkeysNoGame, SaveNeedsAGameFolder) {
  test::Sandbox sandbox;
  json answer = hotkeys_save(json{{"hideUi", 36}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_EQ(hotkeys_load()["exists"], false);
}

}  // namespace
}  // namespace tolvane
