// Every game-file writer that makes, seeds or replaces a file "when nothing is there", against a
// file the system lists but cannot look at: each writes nothing, answers an error and logs it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "game/fov.hpp"
#include "game/graphics.hpp"
#include "game/hotkeys.hpp"
#include "game/ini.hpp"
#include "game/keymap.hpp"
#include "game/profile_ini.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"

#ifndef _WIN32
namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

// One sandbox serves the whole case table below: the fixture is built once for the single test, so
// files, settings and the log carry over from case to case unless the loop clears them.
class FailedLookTest : public ::testing::Test, public test::GameSandbox {};

TEST_F(FailedLookTest, EveryWriterLeavesTheFileAndAnswersAnError) {
  const fs::path game_dir = game();
  const fs::path controlmap = game_dir / "Data/Interface/Controls/PC/controlmap.txt";
  const fs::path client = game_dir / "Data/Platform/Plugins/tarvo5-client-settings.txt";
  const fs::path prefs = profile() / "skyrimprefs.ini";
  const fs::path skyrim_ini = profile() / "skyrim.ini";
  const fs::path own_prefs = game_dir / "Skyrim/SkyrimPrefs.ini";
  const std::string map_text = "Forward\t0x11\t0xff\t0xff\t0xff\t0xff\t0xff\t0x801\t1\n";
  const std::string player_prefs = "[Display]\nbFull Screen=1\niSize W=2560\n";

  // The string that run returns has three forms: empty for success, a real message, or a note
  // opening with a bracket when there is no message to compare.
  struct Case {
    const char* writer;
    fs::path failing;  // the file the system lists but cannot look at
    std::string text;  // what it holds
    std::optional<fs::path> stays_missing;
    std::function<std::string()> run;  // the answered error; empty when it answered success
  };
  // An answer without "ok" counts as a failure, so a malformed answer cannot pass for success. One
  // without "error" still yields a non-empty text.
  const auto error_of = [](const json& answer) {
    return answer.value("ok", false) ? std::string() : answer.value("error", std::string("(no error text)"));
  };
  const auto status_error = [](const Status& st) { return st ? std::string() : st.error().message; };
  const std::vector<Case> cases = {
      {"game_hotkeys_save", controlmap, map_text, std::nullopt,
       [&] {
         // The map binds Forward to 0x11, which is 17, so saving 30 asks for a real change and an
         // unchanged file is not just a save with nothing to do.
         return error_of(game_hotkeys_save(json{{"Forward", 30}}));
       }},
      {"hotkeys_save", client, "{\"server-ip\": \"play.example\", \"server-port\": 7777}", std::nullopt,
       [&] {
         return error_of(hotkeys_save(json{{"hideUi", 36}}));
       }},
      {"graphics_save", prefs, "[Display]\niSize W=1280\n", std::nullopt,
       [&] {
         return error_of(graphics_save(json{{"width", "1600"}}));
       }},
      {"graphics_save_fov", prefs, "[Display]\nfDefaultWorldFOV=70\n", std::nullopt,
       [&] { return error_of(graphics_save_fov(100)); }},
      {"ensure_profile_ini", skyrim_ini, "[General]\nsLanguage=GERMAN\n", std::nullopt,
       [&] {
         // The profile's file says GERMAN and the player's own says ENGLISH, so seeding over it by
         // mistake would show in the text comparison.
         const auto made = ensure_profile_ini("skyrim.ini");
         return made ? std::string() : made.error().message;
       }},
      {"seed_profile_prefs", prefs, "[Display]\niSize W=1280\n", std::nullopt,
       [&] {
         const auto seeded = seed_profile_prefs(game_dir);
         return seeded ? std::string() : seeded.error().message;
       }},
      // A source that cannot be looked at is no reason to seed from the player's Documents.
      {"seed_profile_prefs (its first source)", own_prefs, "[Display]\niSize W=3440\n", prefs,
       [&] {
         const auto seeded = seed_profile_prefs(game_dir);
         return seeded ? std::string() : seeded.error().message;
       }},
      {"ini_write_values", prefs, "[Display]\niSize W=1280\nkept=yes\n", std::nullopt,
       [&] {
         // The kept=yes entry would be lost if the writer took the unreadable file for an empty
         // one and wrote only its own key.
         return status_error(ini_write_values(prefs, {{"Display", {{"iSize W", "1600"}}}}));
       }},
      {"write_controlmap_override", controlmap, map_text, std::nullopt,
       [&] {
         // The call's result is not used, so a fixed note stands in for an error: it passes the
         // non-empty check, skips the message check and leaves the log check to decide.
         write_controlmap_override(game_dir);
         return std::string("(logged only)");
       }},
      {"apply_forced_defaults", prefs, "[Display]\niSize W=1280\n", std::nullopt,
       [&] {
         // The flag starts as false and must stay false. Were it set after the failed look, run
         // would return an empty string, which the loop reports as "answered success".
         EXPECT_TRUE(store_set_many({{"mo2Enabled", true}, {"forcedDefaultsApplied", false}}));
         apply_forced_defaults(game_dir);
         return store_get_bool("forcedDefaultsApplied") ? std::string() : std::string("(logged only)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    // The player's own files are present in each case, so a writer that wrongly goes on to seed
    // has something to copy and gets caught.
    put(my_games() / "SkyrimPrefs.ini", player_prefs);
    put(my_games() / "Skyrim.ini", "[General]\nsLanguage=ENGLISH\n");
    put(c.failing, c.text);
    if (c.stays_missing) fs::remove(*c.stays_missing);
    // The log runs on through all cases, so only lines from this index on can belong to the
    // current one.
    const std::size_t logged_before = log_lines().size();

    platform::fail_looks_for_tests(c.failing, true);
    const std::string error = c.run();
    // Lifted right after the call, because several cases use the same path, prefs above all, and
    // must be able to set it up normally.
    platform::fail_looks_for_tests(c.failing, false);

    EXPECT_EQ(read_text(c.failing), c.text);
    if (c.stays_missing) {
      EXPECT_FALSE(fs::exists(*c.stays_missing));
    }
    EXPECT_FALSE(error.empty()) << "answered success";
    const std::string failing = platform::utf8_of(c.failing);
    // The empty test has to come first, since front() on an empty string is undefined.
    if (!error.empty() && error.front() != '(') {
      EXPECT_NE(error.find("Could not check " + failing), std::string::npos) << error;
    }
    bool logged = false;
    const auto lines = log_lines();
    for (std::size_t i = logged_before; i < lines.size(); ++i)
      logged = logged || lines[i].find("Could not check " + failing) != std::string::npos;
    EXPECT_TRUE(logged) << "no log line names " << failing;
    // A file left here would still be in place for the cases that follow, for example as a source
    // to seed from.
    fs::remove(c.failing);
  }
}

}  // namespace
}  // namespace tolvane
#endif
