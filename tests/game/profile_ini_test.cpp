/*
 * Checks how the game's ini files get into the launcher's profile: where a source is looked for,
 * when a file is copied or created, and which values are then forced into it. The tests lay out
 * player folders, a game folder and stored settings, make the calls, and compare paths, whole file
 * texts and log lines. Forcing builds on seeding, because the window values go into a prefs file
 * only once a source has filled it. The stored forcedDefaultsApplied flag carries that state from
 * one run to the next, while mo2Enabled and isolatedGame decide which parts run.
 */
#include "game/profile_ini.hpp"

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game_test_util.hpp"
#include "platform/files.hpp"

namespace tolvane {
namespace {

using test::read_text;

class ProfileIniTest : public ::testing::Test, public test::GameSandbox {};

TEST_F(ProfileIniTest, PlayerFolderAndDefaultSources) {
  // The first folder exists but holds neither ini file, so it is passed over. The GOG and EPIC
  // folders both qualify, one through each file, and GOG wins.
  fs::create_directories(my_games("Skyrim Special Edition"));
  put(my_games("Skyrim Special Edition GOG") / "Skyrim.ini", "[General]\n");
  put(my_games("Skyrim Special Edition EPIC") / "SkyrimPrefs.ini", "");
  EXPECT_EQ(find_user_prefs_dir(my_games_folders()).value(), my_games("Skyrim Special Edition GOG"));
  // The path is built from the chosen folder even though no prefs file is there. The lookup below
  // then finds nothing: EPIC's SkyrimPrefs.ini is not borrowed once GOG is chosen.
  EXPECT_EQ(user_prefs_path(), my_games("Skyrim Special Edition GOG") / "SkyrimPrefs.ini");
  EXPECT_EQ(default_ini_source("skyrimprefs.ini").value(), std::nullopt);
  // Windows may name the file as asked: the same file there, whatever the case.
  const auto source = default_ini_source("skyrim.ini").value();
  ASSERT_TRUE(source);
  EXPECT_TRUE(fs::equivalent(*source, my_games("Skyrim Special Edition GOG") / "Skyrim.ini"));
}

TEST_F(ProfileIniTest, GameDefaultForSkyrimIniOnly) {
  fs::path dir = game();
  put(dir / "Skyrim_Default.ini", "[Display]\n");
  EXPECT_EQ(find_user_prefs_dir(my_games_folders()).value(), std::nullopt);
  EXPECT_EQ(default_ini_source("skyrim.ini").value(), dir / "Skyrim_Default.ini");
  // The fallback to Skyrim_Default.ini compares the asked name exactly, so a capital S is enough
  // to miss it. Callers have to pass the lower-case name.
  EXPECT_EQ(default_ini_source("Skyrim.ini").value(), std::nullopt);
  EXPECT_EQ(default_ini_source("skyrimcustom.ini").value(), std::nullopt);
  // The profile has no skyrim.ini here, so the lookup goes on to the same default source.
  EXPECT_EQ(existing_profile_ini("skyrim.ini").value(), dir / "Skyrim_Default.ini");
}

TEST_F(ProfileIniTest, EnsureProfileIni) {
  // Finding no source is not an error: the result is ok and names the place in the profile, but no
  // file is made there. Callers must not take ok to mean that the file exists.
  Result<fs::path> none = ensure_profile_ini("skyrimcustom.ini");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), profile() / "skyrimcustom.ini");
  EXPECT_FALSE(fs::exists(none.value()));

  put(my_games() / "SkyrimCustom.ini", "[Display]\nfDefaultWorldFOV=90\n");
  // The player's folder counts only once it holds Skyrim.ini or SkyrimPrefs.ini.
  EXPECT_FALSE(fs::exists(ensure_profile_ini("skyrimcustom.ini").value()));
  // An empty file is enough to make the folder count. Because the earlier calls left nothing in
  // the profile, this one can still seed it.
  put(my_games() / "Skyrim.ini", "");
  Result<fs::path> seeded = ensure_profile_ini("skyrimcustom.ini");
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(read_text(seeded.value()), "[Display]\nfDefaultWorldFOV=90\n");
  // An existing profile file is kept as it is.
  put(my_games() / "SkyrimCustom.ini", "changed");
  EXPECT_EQ(read_text(ensure_profile_ini("skyrimcustom.ini").value()), "[Display]\nfDefaultWorldFOV=90\n");
}

TEST_F(ProfileIniTest, SeedIsolatedProfilePrefersGameCopyAndForcesBorderless) {
  fs::path dir = game();
  // The two widths tell the sources apart: 2560 in the result means the game folder's copy won
  // over the 1280 in the player's folder. bFull Screen is changed where it stands, and the missing
  // bBorderless is added at the end of its section.
  put(dir / "Skyrim/SkyrimPrefs.ini", "[Display]\nbFull Screen=1\niSize W=2560\n");
  put(my_games() / "SkyrimPrefs.ini", "[Display]\niSize W=1280\n");
  put(my_games() / "Skyrim.ini", "[General]\nsLanguage=ENGLISH\n");
  seed_isolated_profile(dir);
  EXPECT_EQ(read_text(profile() / "skyrimprefs.ini"),
            "[Display]\nbFull Screen=0\niSize W=2560\nbBorderless=1\n");
  // The game's Skyrim folder has no Skyrim.ini, so this one comes from the player's folder,
  // unchanged. The source is chosen for each file separately.
  EXPECT_EQ(read_text(profile() / "skyrim.ini"), "[General]\nsLanguage=ENGLISH\n");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[isolated] seeded profile SkyrimPrefs.ini from " +
                                                  platform::utf8_of(dir / "Skyrim" / "SkyrimPrefs.ini")});
  // Seeding forces the window mode on its own but leaves the flag alone; apply_forced_defaults is
  // what sets it.
  EXPECT_FALSE(store_get_bool("forcedDefaultsApplied"));
}

TEST_F(ProfileIniTest, SeedIsolatedProfileKeepsExistingPrefs) {
  fs::path dir = game();
  put(my_games() / "SkyrimPrefs.ini", "[Display]\n");
  // The text has no section or key, so either a fresh copy or a forced value would show in the
  // comparison.
  put(profile() / "skyrimprefs.ini", "mine");
  seed_isolated_profile(dir);
  EXPECT_EQ(read_text(profile() / "skyrimprefs.ini"), "mine");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProfileIniTest, SeedIsolatedProfileWithoutSource) {
  seed_isolated_profile(game());
  EXPECT_FALSE(fs::exists(profile() / "skyrimprefs.ini"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[isolated] no source SkyrimPrefs.ini found to seed"});
}

TEST_F(ProfileIniTest, ControlmapOverridePlacedOnceFromResources) {
  fs::path dir = game();
  fs::path target = dir / "Data/Interface/Controls/PC/controlmap.txt";
  write_controlmap_override(dir);
  EXPECT_EQ(read_text(target), read_text(resources_dir() / "controlmap.txt"));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[defaults] wrote controlmap override to " + platform::utf8_of(target.lexically_normal())});
  // From here the file belongs to the player: the second call neither replaces it nor adds a log
  // line.
  put(target, "player's own");
  write_controlmap_override(dir);
  EXPECT_EQ(read_text(target), "player's own");
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(ProfileIniTest, ForcedDefaultsSeedFirstAndNeverLeaveAStub) {
  fs::path dir = game();
  // The profile part of the forced defaults runs only with this on.
  EXPECT_TRUE(store_set("mo2Enabled", true));
  apply_forced_defaults(dir);
  // Nothing to seed from yet: no stub prefs file, and the flag waits for a later run.
  EXPECT_FALSE(fs::exists(profile() / "skyrimprefs.ini"));
  EXPECT_FALSE(store_get_bool("forcedDefaultsApplied"));

  // The source uses CRLF, and the added bBorderless line has to end the same way, or the file
  // would mix line endings.
  put(my_games() / "SkyrimPrefs.ini", "[Display]\r\niSize H=1440\r\nbFull Screen=1\r\n");
  apply_forced_defaults(dir);
  EXPECT_EQ(read_text(profile() / "skyrimprefs.ini"),
            "[Display]\r\niSize H=1440\r\nbFull Screen=0\r\nbBorderless=1\r\n");
  EXPECT_TRUE(store_get_bool("forcedDefaultsApplied"));
  // There is no Skyrim.ini to copy, so the file is created with just the forced key. Unlike the
  // prefs file, these two may start from nothing, and new files get CRLF.
  EXPECT_EQ(read_text(profile() / "skyrim.ini"), "[Bethesda.net]\r\nbEnablePlatform=0\r\n");
  EXPECT_EQ(read_text(profile() / "settings.ini"), "[General]\r\nLocalSettings=true\r\nLocalSaves=false\r\n");
  std::vector<std::string> log = log_lines();
  EXPECT_NE(
      std::find(log.begin(), log.end(), "[defaults] forced borderless window mode into SkyrimPrefs.ini"),
      log.end());

  // Once applied, the player's later window choice stays.
  put(profile() / "skyrimprefs.ini", "[Display]\nbFull Screen=1\nbBorderless=0\n");
  apply_forced_defaults(dir);
  EXPECT_EQ(read_text(profile() / "skyrimprefs.ini"), "[Display]\nbFull Screen=1\nbBorderless=0\n");
}

TEST_F(ProfileIniTest, ForcedDefaultsKeepFilesAlreadyRight) {
  fs::path dir = game();
  // With the flag already set the window mode step is skipped, which is why no prefs file is
  // expected below. The other two files are checked on every run.
  EXPECT_TRUE(store_set_many({{"mo2Enabled", true}, {"forcedDefaultsApplied", true}}));
  // Blanks around the key and the value do not count as a difference, so the file is not
  // rewritten. LocalSaves=true below stays as well, although a missing LocalSaves is filled in as
  // false.
  const std::string skyrim = "[Bethesda.net]\n bEnablePlatform = 0 \n; x\n";
  const std::string settings = "[General]\nLocalSettings=true\nLocalSaves=true\n";
  put(profile() / "skyrim.ini", skyrim);
  put(profile() / "settings.ini", settings);
  apply_forced_defaults(dir);
  EXPECT_EQ(read_text(profile() / "skyrim.ini"), skyrim);
  EXPECT_EQ(read_text(profile() / "settings.ini"), settings);
  EXPECT_FALSE(fs::exists(profile() / "skyrimprefs.ini"));

  // A value that differs in any byte counts as not set.
  put(profile() / "settings.ini", "[General]\nLocalSettings=True\n");
  apply_forced_defaults(dir);
  EXPECT_EQ(read_text(profile() / "settings.ini"), "[General]\nLocalSettings=true\nLocalSaves=false\n");
}

TEST_F(ProfileIniTest, WithoutMo2OnlyKeyMapAndCreationList) {
  EXPECT_TRUE(store_set_many({{"mo2Enabled", false}, {"isolatedGame", true}}));
  fs::path copy = isolated_game_dir();
  put(copy / "SkyrimSE.exe", "");
  put(copy / "Skyrim.ccc", "ccQDRSSE001-SurvivalMode.esl\n");
  put(my_games() / "SkyrimPrefs.ini", "[Display]\n");
  apply_forced_defaults(copy);
  EXPECT_EQ(read_text(copy / "Skyrim.ccc"), "");
  EXPECT_TRUE(fs::exists(copy / "Data/Interface/Controls/PC/controlmap.txt"));
  // A prefs source was there to copy, so the missing folder shows that the whole profile part was
  // skipped.
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(ProfileIniTest, CreationListOnlyInTheIsolatedCopy) {
  EXPECT_TRUE(store_set_many({{"mo2Enabled", false}, {"isolatedGame", true}}));
  fs::path copy = isolated_game_dir();
  // Missing: created empty.
  apply_forced_defaults(copy);
  EXPECT_TRUE(fs::exists(copy / "Skyrim.ccc"));
  EXPECT_EQ(fs::file_size(copy / "Skyrim.ccc"), 0u);
  // Already empty: not rewritten.
  fs::create_hard_link(copy / "Skyrim.ccc", root() / "ccc-link");
  apply_forced_defaults(copy);
  EXPECT_TRUE(fs::equivalent(copy / "Skyrim.ccc", root() / "ccc-link"));

  // The player's own folder, or the copy with isolatedGame off, is left alone.
  fs::path own = game("own");
  // The switch is on here, so it is the folder alone that keeps the list. Below it is the other
  // way round: the right folder with the switch off.
  EXPECT_TRUE(store_set("isolatedGame", true));
  put(own / "Skyrim.ccc", "list");
  apply_forced_defaults(own);
  EXPECT_EQ(read_text(own / "Skyrim.ccc"), "list");
  EXPECT_TRUE(store_set("isolatedGame", false));
  put(copy / "Skyrim.ccc", "list");
  apply_forced_defaults(copy);
  EXPECT_EQ(read_text(copy / "Skyrim.ccc"), "list");
}

}  // namespace
}  // namespace tolvane
