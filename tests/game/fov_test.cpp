/*
 * Checks how the field of view is clamped, read, saved and taken over from the game. The value can
 * live in the settings store, in the profile's INI files and in the player's own INI files under
 * the documents folder. Apart from the clamp table, the tests lay out these places in a sandbox,
 * call one function and then compare the store, the exact INI text or the log. Tests that expect a
 * save to reach the profile's INI files put skyrimprefs.ini there first. The last two tests, not
 * built on Windows, make the settings file or the INI file refuse the write and check that the old
 * value stays in force.
 */
#include "game/fov.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/clock.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

TEST(Fov, ClampTable) {
  struct Case {
    json in;
    std::optional<int> out;
  };
  // Numbers and numeric text are rounded, then held to 60 through 140: 300 gives 140 and -5 gives
  // 60. The 60.5 case expects 61, which rules out rounding halves to the even number. Input that
  // is no finite number, or text with a space around it, gives no value at all instead of a bound.
  const Case cases[] = {
      {"95.4", 95},
      {59.6, 60},
      {300, 140},
      {-5, 60},
      {true, std::nullopt},
      {" 90", std::nullopt},
      {"90 ", std::nullopt},
      {60.5, 61},
      {139.5, 140},
      {"abc", std::nullopt},
      {nullptr, std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {90, 90},
      {json(90u), 90},
      {"1e2", 100},
      {json::array(), std::nullopt},
      {"", std::nullopt},
      {"+95", 95},
      {"+-95", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_fov(c.in), c.out) << c.in.dump();
  // This is a NaN held as a JSON number, unlike the text "nan" in the table. Comparisons with NaN
  // are false, so limits alone would not catch it.
  EXPECT_EQ(clamp_fov(std::nan("")), std::nullopt);
}

class FovTest : public ::testing::Test, public test::GameSandbox {
 protected:
  fs::path chat_file(const fs::path& game_dir) {
    return game_dir / "Data/Platform/PluginsNoLoad/chat-settings-no-load.js";
  }
};

// Each step adds a source that outranks those before it: the default 80, the player's Skyrim.ini,
// the profile's skyrim.ini, its skyrimcustom.ini, then the store. Values from files are rounded
// and clamped too, so 150 reads as 140 and 72.4 as 72.
TEST_F(FovTest, ReadFovSources) {
  EXPECT_EQ(read_fov().value(), 80);
  put(my_games() / "Skyrim.ini", "[Display]\nfDefaultWorldFOV=150\n");
  EXPECT_EQ(read_fov().value(), 140);
  put(profile() / "skyrim.ini", "[Display]\nfDefaultWorldFOV=72.4\n");
  EXPECT_EQ(read_fov().value(), 72);
  // A value that does not parse is passed over, and the next source down still supplies 72.
  put(profile() / "skyrimcustom.ini", "[Display]\nfDefaultWorldFOV=not a number\n");
  EXPECT_EQ(read_fov().value(), 72);
  put(profile() / "skyrimcustom.ini", "[Display]\nfDefaultWorldFOV=95\n");
  EXPECT_EQ(read_fov().value(), 95);
  EXPECT_TRUE(store_set("fov", 110));
  EXPECT_EQ(read_fov().value(), 110);
}

TEST_F(FovTest, SaveWritesStoreAndIniKeys) {
  // The store already holds the value about to be saved while the INI file still says 80, so a
  // save that stopped at an unchanged store would fail here.
  EXPECT_TRUE(store_set("fov", 90));
  put(profile() / "skyrimprefs.ini", "[Display]\n");
  // The CRLF line ends must survive the edit, and the values are written with four decimals.
  put(profile() / "skyrim.ini", "[Display]\r\nfDefaultWorldFOV=80.0000\r\nfDefault1stPersonFOV=80.0000\r\n");
  ASSERT_TRUE(save_fov(90).ok());
  EXPECT_EQ(store_get("fov"), 90);
  EXPECT_EQ(read_text(profile() / "skyrim.ini"),
            "[Display]\r\nfDefaultWorldFOV=90.0000\r\nfDefault1stPersonFOV=90.0000\r\n");
}

TEST_F(FovTest, SaveWithoutProfileTouchesOnlyTheStore) {
  put(my_games() / "Skyrim.ini", "[Display]\nfDefaultWorldFOV=80\n");
  ASSERT_TRUE(save_fov("101.2").ok());
  EXPECT_EQ(store_get("fov"), 101);
  // Saving must not create the profile folder as a side effect.
  EXPECT_FALSE(fs::exists(profile()));
  // Null carries no value: the save answers ok and the stored 101 stays.
  EXPECT_TRUE(save_fov(nullptr).ok());
  EXPECT_EQ(store_get("fov"), 101);
}

TEST_F(FovTest, SaveCopiesPlayersCustomIniOnlyWhenItSetsTheFov) {
  put(profile() / "skyrimprefs.ini", "[Display]\n");
  put(my_games() / "Skyrim.ini", "[General]\nsLanguage=ENGLISH\n");
  put(my_games() / "SkyrimCustom.ini", "[Display]\nfDefault1stPersonFOV=70\n");
  ASSERT_TRUE(save_fov(100).ok());
  // skyrim.ini is seeded from the player's file first, then edited.
  EXPECT_EQ(read_text(profile() / "skyrim.ini"),
            "[General]\nsLanguage=ENGLISH\n\n[Display]\nfDefaultWorldFOV=100.0000\nfDefault1stPersonFOV=100."
            "0000\n");
  // The copied key is changed in place and the missing one is added after it. Both are needed,
  // because skyrimcustom.ini outranks skyrim.ini and an old value there would win over the saved
  // one.
  EXPECT_EQ(read_text(profile() / "skyrimcustom.ini"),
            "[Display]\nfDefault1stPersonFOV=100.0000\nfDefaultWorldFOV=100.0000\n");
  EXPECT_EQ(read_text(my_games() / "SkyrimCustom.ini"), "[Display]\nfDefault1stPersonFOV=70\n");

  // Without the earlier copy the second save has to decide afresh. The player's file now sets only
  // fShadowDistance, so nothing is copied.
  fs::remove(profile() / "skyrimcustom.ini");
  put(my_games() / "SkyrimCustom.ini", "[Display]\nfShadowDistance=1\n");
  ASSERT_TRUE(save_fov(105).ok());
  EXPECT_FALSE(fs::exists(profile() / "skyrimcustom.ini"));
}

TEST_F(FovTest, AdoptInGameValue) {
  struct Case {
    const char* chat;
    json stored;  // null: no store value
    std::optional<int> adopted;
  };
  // The in-game value is taken when fovLauncher equals the stored value: 85 against 85 adopts 100,
  // while 85 against a stored 90 leaves 90. With neither present, 100 is adopted because it
  // differs from the 80 in force. Leading slashes may be absent, two or four, and text that is not
  // a JSON object changes nothing.
  const Case cases[] = {
      {"//{\"fov\":100,\"fovLauncher\":85}", 85, 100},
      {"//{\"fov\":100,\"fovLauncher\":85}", 90, std::nullopt},
      {"////{\"fov\":100}", nullptr, 100},
      {"{\"fov\":80}", nullptr, std::nullopt},  // equals read_fov already
      {"//not json", nullptr, std::nullopt},
      {"//[1]", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new sandbox gives each case an empty log to compare. The game folder still lies under the
    // fixture's own sandbox, so put() overwrites the previous case's chat file.
    test::Sandbox fresh;
    fs::create_directories(fresh.data_dir());
    fs::path dir = game();
    put(chat_file(dir), c.chat);
    if (!c.stored.is_null()) {
      EXPECT_TRUE(store_set("fov", c.stored));
    }
    adopt_ingame_fov();
    std::vector<std::string> log;
    // log_lines() would read the fixture's folder, not this case's, so the log is read directly.
    std::ifstream in(fresh.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);) log.push_back(line);
    if (c.adopted) {
      EXPECT_EQ(store_get("fov"), *c.adopted) << c.chat;
      // Comparing the whole log also proves that nothing else was written to it.
      EXPECT_EQ(log, std::vector<std::string>{"[fov] adopted in-game value " + std::to_string(*c.adopted)})
          << c.chat;
    } else {
      EXPECT_EQ(store_get("fov"), c.stored) << c.chat;
      EXPECT_TRUE(log.empty()) << c.chat;
    }
  }
}

TEST_F(FovTest, SaveFovCommand) {
  // Input that gives no number is answered as a success and stores nothing.
  EXPECT_EQ(graphics_save_fov(nullptr), json({{"ok", true}}));
  EXPECT_EQ(graphics_save_fov("wide"), json({{"ok", true}}));
  EXPECT_EQ(store_get("fov"), nullptr);

  put(profile() / "skyrimprefs.ini", "[Display]\n");
  fs::create_directories(profile() / "skyrim.ini");  // cannot be read or replaced
  json answer = graphics_save_fov(120);
  EXPECT_EQ(answer["ok"], false);
  ASSERT_TRUE(answer["error"].is_string());
  // The files are read before the value is stored: a save that cannot reach them keeps nothing.
  EXPECT_EQ(store_get("fov"), nullptr);
  ASSERT_FALSE(log_lines().empty());
  EXPECT_EQ(log_lines().back(), "[graphics] could not save the FOV: " + answer["error"].get<std::string>());
}

#ifndef _WIN32
// A field of view the settings file will not take is answered with why and with the value in
// force, for the page to show back; the store and the profile's files keep what they held.
TEST_F(FovTest, ASaveTheSettingsFileRefusesAnswersTheStoredValue) {
  struct Case {
    const char* what;
    bool held_at_start;  // config.json could not be read at start; else a folder stands in its name
  };
  for (const Case c : {Case{"settings held back", true}, Case{"file refuses the write", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path config = sandbox.data_dir() / "config.json";
    const std::string skyrim_ini = "[Display]\nfDefaultWorldFOV=85.0000\nfDefault1stPersonFOV=85.0000\n";
    put(profile() / "skyrimprefs.ini", "[Display]\n");
    put(profile() / "skyrim.ini", skyrim_ini);
    fs::remove_all(config);
    put(config, R"({"fov": 85})");
    // Forgets the values held in memory, so the next read has to load config.json again.
    store_reset_for_tests();
    ClockOverride fast(std::make_shared<FakeClock>());
    if (c.held_at_start) {
      // Set before anything asks the reset store for a value, so its first load already meets the
      // failure.
      platform::fail_looks_for_tests(config, true);
    } else {
      // This read loads 85 into the store while config.json is still a readable file; only then is
      // the file swapped for a folder.
      ASSERT_EQ(read_fov().value(), 85);
      fs::remove(config);
      // A file cannot be renamed over a folder, and the entry inside keeps a plain remove from
      // clearing the way.
      fs::create_directories(config / "held");
    }
    const json answer = graphics_save_fov(110);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_FALSE(answer.value("error", std::string()).empty()) << answer;
    // Held back, the store has no value and the profile's 85 is in force; else the stored 85.
    EXPECT_EQ(answer["fov"], 85) << answer;
    EXPECT_EQ(read_fov().value(), 85);
    EXPECT_EQ(read_text(profile() / "skyrim.ini"), skyrim_ini) << "the profile keeps what the store keeps";
    platform::fail_looks_for_tests(config, false);
    fs::remove_all(config);
  }
  store_reset_for_tests();
}

// A field of view the profile's INI file refuses is taken back: the store, config.json and the
// next start keep the value the game reads, and the answer shows it.
TEST_F(FovTest, AValueTheIniRefusesIsTakenBack) {
  const std::string skyrim_ini = "[Display]\nfDefaultWorldFOV=80.0000\nfDefault1stPersonFOV=80.0000\n";
  const fs::path config = sandbox.data_dir() / "config.json";
  // With 80 stored, the old value must come back. With nothing stored, the key must be gone again,
  // not left behind as 80 or null.
  for (const json stored : {json(80), json()}) {
    SCOPED_TRACE(stored.dump());
    put(profile() / "skyrimprefs.ini", "[Display]\n");
    put(profile() / "skyrim.ini", skyrim_ini);
    if (stored.is_null()) {
      ASSERT_TRUE(store_remove("fov"));
    } else {
      ASSERT_TRUE(store_set("fov", stored));
    }
    const std::string config_before = read_text(config);
    // The file can be read, not replaced: its folder takes no new entry.
    fs::permissions(profile(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // The INI file can be read here, so the save gets further than in SaveFovCommand, where
    // reading already fails, and has to undo the 88 it stored.
    const json answer = graphics_save_fov(88);
    // Write access returns before the checks, so the next round can put its files again even when
    // one fails.
    fs::permissions(profile(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["fov"], 80) << answer;
    EXPECT_EQ(store_get("fov"), stored);
    // store_get answers null for a missing key, so only the file's text can show a leftover null
    // entry.
    EXPECT_EQ(read_text(config), config_before);
    EXPECT_EQ(read_text(profile() / "skyrim.ini"), skyrim_ini);
    store_reset_for_tests();
    // After the reset the 80 comes from config.json in the first round and from the profile's
    // skyrim.ini in the second.
    EXPECT_EQ(read_fov().value(), 80) << "the next start";
  }
}
#endif

}  // namespace
}  // namespace tolvane
