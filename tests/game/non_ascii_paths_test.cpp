// Names outside ASCII from the page, the settings and the manifest reach the disk as the same
// letters. Every path here is built with path_from_utf8: on Windows a path from std::string would
// read the UTF-8 bytes in the ANSI code page and name another folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/detect.hpp"
#include "game/settings_commands.hpp"
#include "game/validate.hpp"
#include "game_test_util.hpp"
#include "platform/files.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using platform::path_from_utf8;
using platform::utf8_of;

// Accented Latin, Greek and Japanese, which no single ANSI code page holds together, and one name
// with a space.
const char* const NAMES[] = {"Jörg", "Ελένη", "東京", "Zoë Ünal"};

class NonAsciiPathsTest : public ::testing::Test, public test::GameSandbox {
 protected:
  // The digest cache outlives a test, so it is emptied before and after; the accepted digests are
  // put back afterwards.
  void SetUp() override { exe_digest_cache_reset_for_tests(); }
  void TearDown() override {
    accepted_exe_digests_reset_for_tests();
    exe_digest_cache_reset_for_tests();
  }
};

TEST_F(NonAsciiPathsTest, GameFolderIsFoundSavedAndValidated) {
  for (const char* name : NAMES) {
    const std::string text = utf8_of(root()) + "/Users/" + name + "/Spiele/Skyrim Special Edition";
    const fs::path folder = path_from_utf8(text);
    put(folder / "SkyrimSE.exe", "not an image");
    put(folder / "steam_api64.dll", "");
    set_accepted_exe_digests({file_sha256_hex(folder / "SkyrimSE.exe").value()});

    // Blanked on each pass, so the Steam read back below was found in this folder and not left by
    // the previous name.
    EXPECT_TRUE(store_set("gameStore", ""));
    // A null result means the save succeeded.
    EXPECT_EQ(settings_save(json{{"skyrimPath", text}}), nullptr) << name;
    EXPECT_EQ(store_get_string("gameStore"), "Steam") << name;
    EXPECT_EQ(store_get_string("skyrimPath"), text) << name;
    EXPECT_EQ(player_game_dir(), folder) << name;
    EXPECT_TRUE(has_skyrim_exe(text)) << name;
    EXPECT_EQ(validate_game_dir(text), std::nullopt) << name;
  }
}

TEST_F(NonAsciiPathsTest, CheckedJoinAndListingKeepTheLetters) {
  const fs::path mods = root() / "mods";
  for (const char* name : NAMES) {
    const std::string rel = std::string(name) + "/Data/" + name + ".esp";
    auto joined = join_checked(mods, rel);
    ASSERT_TRUE(joined) << name;
    put(joined.value(), "plugin");
    // The expected path is built part by part, apart from join_checked, so a wrong conversion
    // there cannot hide itself.
    EXPECT_TRUE(fs::is_regular_file(mods / path_from_utf8(name) / "Data" / path_from_utf8(rel).filename()))
        << name;
    EXPECT_EQ(find_entry_nocase(mods, name), mods / path_from_utf8(name)) << name;
  }
  std::vector<std::string> listed = list_files_relative(mods);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const char* name : NAMES) expected.push_back(std::string(name) + "/Data/" + name + ".esp");
  // Both lists are sorted the same way, so the order of the listing does not matter.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // The generic form has forward slashes on Windows too, where joining paths puts in backslashes.
  EXPECT_EQ(platform::generic_utf8_of(path_from_utf8("Jörg") / "Spiele" / path_from_utf8("Café")),
            "Jörg/Spiele/Café");
}

}  // namespace
}  // namespace tolvane
