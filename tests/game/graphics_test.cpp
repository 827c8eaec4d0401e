/*
 * Checks how the graphics page's settings are loaded from and saved to INI files, using a sandbox
 * with a profile folder and a separate folder for the player's own files. Loading is tested as a
 * layering: built-in defaults, then the player's file, then the profile's file, with the window
 * mode as an exception. Saving is tested by comparing the bytes left on disk, the JSON answer and
 * the stored field of view. The failure tests check that a refused save leaves the files and the
 * stored value as they were, or says which part was written.
 */
#include "game/graphics.hpp"

#include <gtest/gtest.h>

#include "game/ini.hpp"
#include "game/fov.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"
#include "support/game_readers.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

class GraphicsTest : public ::testing::Test, public test::GameSandbox {
 protected:
  // The profile's copy is all lower case, while the player's own file in my_games() is spelled
  // SkyrimPrefs.ini. Tests that set up both are exercising the precedence between them.
  fs::path prefs() { return profile() / "skyrimprefs.ini"; }
};

TEST_F(GraphicsTest, DefaultsWithoutAnyFile) {
  json g = graphics_load();
  EXPECT_EQ(g["ok"], true);
  EXPECT_EQ(g["path"], prefs().string());
  EXPECT_EQ(g["exists"], false);
  EXPECT_EQ(g["windowMode"], "borderless");
  // Width and height are answered as strings, whereas the field of view is a number. The
  // comparisons are type-sensitive, so 1920 without quotes would fail here.
  EXPECT_EQ(g["width"], "1920");
  EXPECT_EQ(g["height"], "1080");
  EXPECT_EQ(g["invertY"], false);
  EXPECT_EQ(g["fov"], 80);
  for (const char* p : {"texQuality", "decals", "godrays", "objectFade"}) EXPECT_EQ(g[p], "high") << p;
  EXPECT_EQ(g["aa"], "taa");
  EXPECT_EQ(g["shadowQuality"], "ultra");
  EXPECT_EQ(g["distantDetail"], "ultra");
  for (const char* t : {"ssr", "ao", "precip", "snow", "lensFlare", "hdr64"}) EXPECT_EQ(g[t], true) << t;
}

// The player's file says fullscreen throughout, yet the case with only iSize W=1 expects
// borderless, so that file has no say in the mode. A profile holding either key decides by itself,
// a missing partner counting as off: bFull Screen=0 alone gives windowed. The text 1.0 does not
// count as fullscreen, which leaves bBorderless=1 to decide.
TEST_F(GraphicsTest, WindowModeFromProfileOnly) {
  struct Case {
    const char* profile_display;
    const char* mode;
  };
  const Case cases[] = {
      {"bFull Screen=0\n", "windowed"},
      {"bFull Screen=1\nbBorderless=1\n", "fullscreen"},
      {"bFull Screen=0\nbBorderless=1\n", "borderless"},
      {"bBorderless=0\n", "windowed"},
      {"iSize W=1\n", "borderless"},
      {"bFull Screen=1.0\nbBorderless=1\n", "borderless"},
  };
  put(my_games() / "SkyrimPrefs.ini", "[Display]\nbFull Screen=1\n");
  for (const Case& c : cases) {
    put(prefs(), std::string("[Display]\n") + c.profile_display);
    EXPECT_EQ(graphics_load()["windowMode"], c.mode) << c.profile_display;
  }
}

// A level comes from several keys together: resolution 2048 is high with distance 5000 but medium
// with 3000, and 1024 with 3000 is low. Numbers are compared by value, so 2048.0 matches 2048 and
// 1.0000 matches 1. Text that is no number, such as "one", leaves the default level.
TEST_F(GraphicsTest, PresetScoring) {
  struct Case {
    const char* ini;
    const char* preset;
    const char* level;
  };
  const Case cases[] = {
      {"[Display]\niShadowMapResolution=2048\nfShadowDistance=5000\n", "shadowQuality", "high"},
      {"[Display]\niShadowMapResolution=2048.0\nfShadowDistance=3000.0000\n", "shadowQuality", "medium"},
      {"[Display]\niShadowMapResolution=1024\nfShadowDistance=3000\n", "shadowQuality", "low"},
      {"[Display]\nbVolumetricLightingEnable=0\n", "godrays", "off"},
      {"[Display]\nbVolumetricLightingEnable=1\n", "godrays", "high"},
      {"[Display]\nbVolumetricLightingEnable=1\niVolumetricLightingQuality=0\n", "godrays", "low"},
      {"[Display]\niTexMipMapSkip=1.0000\n", "texQuality", "medium"},
      {"[Display]\niTexMipMapSkip=one\n", "texQuality", "high"},
      {"[Display]\nbUseTAA=0\nbFXAAEnabled=0\n", "aa", "off"},
      {"[Decals]\nbDecals=1\nuMaxDecals=100\nuMaxSkinDecals=35\n", "decals", "medium"},
      {"[LOD]\nfLODFadeOutMultItems=1.5\n", "objectFade", "low"},
      {"[TerrainManager]\nfBlockLevel0Distance=20000\nfSplitDistanceMult=1.1\n", "distantDetail", "medium"},
  };
  for (const Case& c : cases) {
    // The file is replaced on every round and the player has none here, so a level can rest only
    // on the keys of its own case and the defaults.
    put(prefs(), c.ini);
    EXPECT_EQ(graphics_load()[c.preset], c.level) << c.ini;
  }
}

// Merging is done key by key, not file by file. The width 3440 comes from the profile, while the
// height 720, the inverted Y axis and the disabled ao come from the player's file because the
// profile does not mention them.
TEST_F(GraphicsTest, ProfileValuesWinPerKeyOverPlayersFile) {
  put(my_games() / "SkyrimPrefs.ini",
      "[Display]\niSize W=1280\niSize H=720\nbSAOEnable=0\n[Controls]\nbInvertYValues=1\n");
  put(prefs(), "[Display]\niSize W=3440\nbScreenSpaceReflectionEnabled=0.0\n[Imagespace]\nbLensFlare=0\n");
  json g = graphics_load();
  EXPECT_EQ(g["exists"], true);
  EXPECT_EQ(g["width"], "3440");
  EXPECT_EQ(g["height"], "720");
  EXPECT_EQ(g["invertY"], true);
  EXPECT_EQ(g["ao"], false);
  EXPECT_EQ(g["ssr"], true);  // only the exact text 0 is off
  EXPECT_EQ(g["lensFlare"], false);
}

// Unusable input is skipped rather than refused. Values are matched strictly: "Borderless" differs
// in case, "1920x" is not all digits, 1080 is a number where a string is expected, and "true" is a
// string where a boolean is expected. The Y axis line is still written, as 0.
TEST_F(GraphicsTest, SaveIgnoresWhatItDoesNotKnow) {
  for (const json& g : {json::object(), json(nullptr), json::array({1}),
                        json{{"windowMode", "Borderless"},
                             {"aa", "smaa"},
                             {"ssr", "yes"},
                             {"width", "1920x"},
                             {"height", 1080},
                             {"invertY", "true"}}}) {
    // An empty file is enough for the save to start from; with no file at all it would fail, as
    // SaveWithoutAnythingToSeedFromWritesNothing shows.
    put(prefs(), "");
    json answer = graphics_save(g);
    EXPECT_EQ(answer, json({{"ok", true}, {"path", prefs().string()}})) << g.dump();
    EXPECT_EQ(read_text(prefs()), "[Controls]\r\nbInvertYValues=0\r\n") << g.dump();
  }
}

TEST_F(GraphicsTest, SaveThenLoadRoundTrip) {
  put(profile() / "skyrimprefs.ini", "; mine\n[Display]\nbFull Screen=1\nsD3DDevice=\"NVIDIA\"\n");
  json g{{"windowMode", "windowed"},
         {"width", "2560"},
         {"height", "1440"},
         {"invertY", true},
         {"fov", "95"},
         {"texQuality", "low"},
         {"aa", "fxaa"},
         {"shadowQuality", "medium"},
         {"decals", "off"},
         {"godrays", "medium"},
         {"distantDetail", "low"},
         {"objectFade", "medium"},
         {"ssr", false},
         {"ao", true},
         {"precip", false},
         {"snow", true},
         {"lensFlare", false},
         {"hdr64", false}};
  ASSERT_EQ(graphics_save(g)["ok"], true);
  json loaded = graphics_load();
  for (auto& [key, value] : g.items()) {
    // The field of view goes in as the string "95" and comes back as the number 95, so it cannot
    // be compared like the others and is checked after the loop.
    if (key == "fov") continue;
    EXPECT_EQ(loaded[key], value) << key;
  }
  EXPECT_EQ(loaded["fov"], 95);
  IniDocument doc = ini_read(prefs());
  EXPECT_EQ(ini_get(doc, "Display", "sD3DDevice"), "\"NVIDIA\"");
  // This key was not in the starting file, so its 0 was added by the save.
  EXPECT_EQ(ini_get(doc, "Display", "bIBLFEnable"), "0");
  // The prefix shows that the player's comment stays on top, that bFull Screen changed from 1 to 0
  // on its own line, and that the existing bare \n line ends were kept.
  EXPECT_EQ(read_text(prefs()).rfind("; mine\n[Display]\nbFull Screen=0\n", 0), 0u);
}

// The profile's prefs in each form the game's reader takes are shown as the player's values and
// saved into the one [Display] the game reads, the file keeping its encoding.
TEST_F(GraphicsTest, EachFormTheGameReadsIsShownAndSavedInPlace) {
  // Puts the FF FE mark first and a zero byte after each character, which is valid UTF-16LE for
  // ASCII text only: "[" becomes 5B 00.
  const auto utf16le = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string body = "[Display] ; mine\r\niSize W=2560\r\niSize H=1440\r\n";
  struct Case {
    const char* what;
    std::string before;
    std::string start;  // the bytes the saved file still starts with
  };
  // The literal is split before "e" because a hex escape takes every hex digit that follows; \xDFe
  // would be read as one oversized value.
  const Case cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF" + body, "\xEF\xBB\xBF[Display] ; mine\r\n"},
      {"code page", "; Gr\xF6\xDF" "e\r\n" + body, "; Gr\xF6\xDF" "e\r\n[Display] ; mine\r\n"},
      {"UTF-16", utf16le(body), utf16le("[Display] ; mine\r\n")},
  };
  for (const Case& c : cases) {
    put(prefs(), c.before);
    json g = graphics_load();
    ASSERT_EQ(g["ok"], true) << c.what << g.dump();
    EXPECT_EQ(g["width"], "2560") << c.what;
    EXPECT_EQ(g["height"], "1440") << c.what;
    // The height is left out on purpose: the file must keep its 1440, which the Windows checks
    // below read back.
    ASSERT_EQ(graphics_save(json{{"width", "3840"}, {"windowMode", "fullscreen"}})["ok"], true) << c.what;
    g = graphics_load();
    EXPECT_EQ(g["width"], "3840") << c.what;
    EXPECT_EQ(g["windowMode"], "fullscreen") << c.what;
    const std::string after = read_text(prefs());
    EXPECT_EQ(after.rfind(c.start, 0), 0u) << c.what;
    // For UTF-16 the two mark bytes are cut off, since the mark stands only at the start of the
    // file and the header is searched for anywhere.
    const std::string display = c.what == std::string("UTF-16") ? utf16le("[Display]").substr(2) : "[Display]";
    const std::size_t first = after.find(display);
    ASSERT_NE(first, std::string::npos) << c.what;
    EXPECT_EQ(after.find(display, first + 1), std::string::npos) << c.what << ": a second [Display]";
#ifdef _WIN32
    EXPECT_EQ(test::profile_reader_value(prefs(), "Display", "iSize W"), "3840") << c.what;
    EXPECT_EQ(test::profile_reader_value(prefs(), "Display", "iSize H"), "1440") << c.what;
    EXPECT_EQ(test::profile_reader_value(prefs(), "Display", "bFull Screen"), "1") << c.what;
    EXPECT_EQ(test::profile_reader_sections(prefs(), "Display"), 1) << c.what;
#endif
  }
}

// With no profile file, the player's file is the starting text: its unknown keys survive, iSize W
// is changed in place and new keys go to the end of their section. Only a width was passed, yet
// the borderless pair is written too. The player's own file must stay untouched.
TEST_F(GraphicsTest, SaveSeedsFromPlayersFileFirst) {
  put(my_games() / "SkyrimPrefs.ini", "[Display]\r\nsD3DDevice=\"AMD\"\r\niSize W=1280\r\n");
  ASSERT_EQ(graphics_save(json{{"width", "1600"}})["ok"], true);
  EXPECT_EQ(read_text(prefs()),
            "[Display]\r\nsD3DDevice=\"AMD\"\r\niSize W=1600\r\nbFull Screen=0\r\nbBorderless=1\r\n\r\n"
            "[Controls]\r\nbInvertYValues=0\r\n");
  EXPECT_EQ(read_text(my_games() / "SkyrimPrefs.ini"), "[Display]\r\nsD3DDevice=\"AMD\"\r\niSize W=1280\r\n");
}

TEST_F(GraphicsTest, SaveWithoutAnythingToSeedFromWritesNothing) {
  json answer = graphics_save(json{{"windowMode", "windowed"}, {"fov", 100}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_FALSE(fs::exists(prefs()));
  // The valid field of view must not be stored either when the graphics file could not be written,
  // so a failed save leaves no half-applied state.
  EXPECT_EQ(store_get("fov"), nullptr);
}

TEST_F(GraphicsTest, SaveReportsTheFailedWrite) {
  // A folder standing at the file's path makes the write fail.
  fs::create_directories(prefs());
  json answer = graphics_save(json{{"fov", 100}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_EQ(store_get("fov"), nullptr);
}

#ifndef _WIN32
// A settings file that cannot be read now (held by another program) loads as an error naming it,
// never as the defaults; the page's next change, every control it shows, leaves the player's
// files as they were.
TEST_F(GraphicsTest, AFileThatCannotBeReadNowIsNoFileOfDefaults) {
  const std::string players = "[Display]\niSize W=2560\niSize H=1440\nbFull Screen=0\nbBorderless=1\n";
  const std::string skyrim_ini = "[Display]\nfDefaultWorldFOV=95.0000\nfDefault1stPersonFOV=95.0000\n";
  // These are the values the page would show had it fallen back to defaults. Saving them would
  // turn the player's 2560x1440 into 1920x1080 and the 95 into 80.
  const json every_control = {{"windowMode", "borderless"}, {"width", "1920"},   {"height", "1080"},
                              {"invertY", false},           {"texQuality", "high"}, {"shadowQuality", "ultra"},
                              {"ssr", true},                {"fov", 80}};
  for (const fs::path& held : {prefs(), my_games() / "SkyrimPrefs.ini", profile() / "skyrim.ini"}) {
    SCOPED_TRACE(held.string());
    put(prefs(), players);
    put(my_games() / "SkyrimPrefs.ini", players);
    put(profile() / "skyrim.ini", skyrim_ini);
    platform::fail_looks_for_tests(held, true);
    const json loaded = graphics_load();
    EXPECT_EQ(loaded["ok"], false) << loaded;
    EXPECT_NE(loaded.value("error", std::string()).find(held.string()), std::string::npos) << loaded;
    // Where the save would write the file held, it answers why and writes nothing.
    if (held == prefs()) {
      EXPECT_EQ(graphics_save(every_control)["ok"], false);
    }
    if (held != my_games() / "SkyrimPrefs.ini") {
      EXPECT_EQ(graphics_save_fov(80)["ok"], false);
    }
    // The failure has to be lifted before the file is read back, and before the next round writes
    // all three files again.
    platform::fail_looks_for_tests(held, false);
    EXPECT_EQ(read_text(held), held == profile() / "skyrim.ini" ? skyrim_ini : players);
    EXPECT_EQ(store_get("fov"), nullptr) << "nothing stored from a save that could not read its file";
    const json again = graphics_load();
    EXPECT_EQ(again["width"], "2560");
    EXPECT_EQ(again["fov"], 95);
  }
}

// With config.json refusing, the choices written to the profile's prefs are answered as written,
// and the field of view as not saved, with the value in force.
TEST_F(GraphicsTest, ASaveTheSettingsFileRefusesSaysWhatWasWritten) {
  const std::string skyrim_ini = "[Display]\nfDefaultWorldFOV=85.0000\nfDefault1stPersonFOV=85.0000\n";
  put(prefs(), "[Display]\niSize W=2560\niSize H=1440\n");
  put(profile() / "skyrim.ini", skyrim_ini);
  const fs::path config = sandbox.data_dir() / "config.json";
  // Confirms that 85 is in force beforehand, so the 85 in the answer below can be told apart from
  // the requested 100.
  ASSERT_EQ(read_fov().value(), 85);
  fs::remove_all(config);
  fs::create_directories(config / "held");  // the new file cannot take the name

  const json answer =
      graphics_save({{"windowMode", "windowed"}, {"width", "1280"}, {"height", "720"}, {"fov", 100}});
  // Frees the name again so that the load below does not meet the blocked settings file.
  fs::remove_all(config);
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["path"], prefs().string()) << answer;
  EXPECT_EQ(answer["fov"], 85) << answer;
  const std::string error = answer.value("error", std::string());
  EXPECT_EQ(
      error.rfind(
          "The graphics settings were saved in " + prefs().string() + ", but the field of view was not", 0),
      0u)
      << error;
  // Although the answer was not ok, the window mode and size did reach the profile's file; only
  // the field of view stayed at 85, and skyrim.ini is unchanged to the byte.
  const json loaded = graphics_load();
  EXPECT_EQ(loaded["windowMode"], "windowed");
  EXPECT_EQ(loaded["width"], "1280");
  EXPECT_EQ(loaded["fov"], 85);
  EXPECT_EQ(read_text(profile() / "skyrim.ini"), skyrim_ini);
}
#endif

}  // namespace
}  // namespace tolvane
