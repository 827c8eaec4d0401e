// Signing out: the store keys and the play token file in the game folders.
#include "online/logout.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Logout : ::testing::Test {
  test::Sandbox sandbox;
  void signed_in() {
    EXPECT_TRUE(store_set_many({{"discordUser", {{"username", "Y"}}}, {"gameProfileId", 4}, {"gameSession", "sess"},
                    {"nexusOauth", {{"accessToken", "a"}}}, {"nexusUser", {{"name", "N"}}}}));
  }
  fs::path game(const fs::path& dir, bool with_plugins_folder) {
    fs::create_directories(dir / "Data");
    if (with_plugins_folder) {
      fs::create_directories(auth_data_file(dir).parent_path());
      std::ofstream(auth_data_file(dir)) << "//{\"session\":\"sess\"}";
    }
    return dir;
  }
};

TEST_F(Logout, DiscordLogoutClearsTheTokenInThePlayersFolderAndTheIsolatedCopy) {
  signed_in();
  const fs::path player = game(sandbox.root() / "Skyrim", true);
  EXPECT_TRUE(store_set_many({{"skyrimPath", player.string()}, {"baseDirPath", (sandbox.root() / "Tolvane").string()},
                  {"isolatedGame", true}}));
  const fs::path copy = game(isolated_game_dir(), true);
  std::ofstream(copy / "SkyrimSE.exe") << "MZ";

  EXPECT_EQ(discord_logout(), json({{"success", true}}));
  EXPECT_TRUE(store_get("discordUser").is_null());
  EXPECT_TRUE(store_get("gameProfileId").is_null());
  EXPECT_TRUE(store_get("gameSession").is_null());
  EXPECT_EQ(store_get("nexusUser"), json({{"name", "N"}}));
  EXPECT_EQ(test::read_text(auth_data_file(player)), "//null");
  EXPECT_EQ(test::read_text(auth_data_file(copy)), "//null");
  // The keys stay in config.json, as null.
  json saved = json::parse(test::read_text(sandbox.data_dir() / "config.json"));
  EXPECT_TRUE(saved.contains("gameSession") && saved["gameSession"].is_null());

  EXPECT_EQ(discord_logout(), json({{"success", true}}));  // twice is the same as once
  EXPECT_EQ(test::read_text(auth_data_file(player)), "//null");
}

#ifndef _WIN32
// A sign-out the settings file will not take holds for this run and says the sign-in is back after
// the next start; nothing answers it as kept.
TEST_F(Logout, ASignOutTheFileRefusesSaysItIsBackAtTheNextStart) {
  signed_in();
  const fs::path config = sandbox.data_dir() / "config.json";
  fs::remove(config);
  fs::create_directories(config / "held");  // the new file cannot take the name
  for (const auto& logout : {discord_logout, nexus_logout}) {
    const json answer = logout();
    EXPECT_EQ(answer["success"], true) << answer;
    EXPECT_NE(answer.value("warning", std::string()).find("back after the next start"), std::string::npos) << answer;
  }
  EXPECT_TRUE(store_get("gameSession").is_null()) << "signed out for this run";
  EXPECT_TRUE(store_get("nexusOauth").is_null());

  // Another setting's save that the file takes writes the sign-in as it was, as the answer said.
  fs::remove_all(config);
  ASSERT_TRUE(store_set_many_checked({{"mo2Enabled", false}}));
  const json saved = json::parse(test::read_text(config));
  EXPECT_EQ(saved["gameSession"], "sess");
  EXPECT_EQ(saved["nexusOauth"], json({{"accessToken", "a"}}));
  EXPECT_EQ(saved["mo2Enabled"], false);
  EXPECT_TRUE(store_get("gameSession").is_null()) << "still signed out for this run";
  store_reset_for_tests();
  EXPECT_EQ(store_get("gameSession"), "sess") << "back after the next start";
  // A sign-out the file takes ends what was held for the run.
  EXPECT_EQ(discord_logout(), json({{"success", true}}));
  EXPECT_TRUE(json::parse(test::read_text(config))["gameSession"].is_null());
}
#endif

// A copy being written, or one cut short, has no executable yet; the game later started from it
// must not find the signed-out player's token. Its folders are still never made.
TEST_F(Logout, DiscordLogoutClearsTheTokenInACopyWithoutItsExecutable) {
  signed_in();
  const fs::path player = game(sandbox.root() / "Skyrim", true);
  EXPECT_TRUE(store_set_many({{"skyrimPath", player.string()},
                  {"baseDirPath", (sandbox.root() / "Tolvane").string()},
                  {"isolatedGame", false}}));
  const fs::path copy = game(isolated_game_dir(), true);
  ASSERT_FALSE(fs::exists(copy / "SkyrimSE.exe"));

  EXPECT_EQ(discord_logout(), json({{"success", true}}));
  EXPECT_EQ(test::read_text(auth_data_file(player)), "//null");
  EXPECT_EQ(test::read_text(auth_data_file(copy)), "//null");

  EXPECT_TRUE(store_set("baseDirPath", (sandbox.root() / "Other").string()));
  const fs::path bare = game(isolated_game_dir(), false);
  EXPECT_EQ(discord_logout(), json({{"success", true}}));
  EXPECT_FALSE(fs::exists(bare / "Data" / "Platform"));
}

TEST_F(Logout, CreatesNoFoldersInTheGame) {
  signed_in();
  EXPECT_EQ(discord_logout(), json({{"success", true}}));  // no game folder at all
  const fs::path player = game(sandbox.root() / "Skyrim", false);
  EXPECT_TRUE(store_set("skyrimPath", player.string()));
  EXPECT_EQ(discord_logout(), json({{"success", true}}));
  EXPECT_FALSE(fs::exists(player / "Data" / "Platform"));
}

TEST_F(Logout, NexusLogoutForgetsTheTokensAndTheUser) {
  signed_in();
  EXPECT_EQ(nexus_get_user(), json({{"name", "N"}}));
  EXPECT_EQ(nexus_logout(), json({{"success", true}}));
  EXPECT_TRUE(store_get("nexusOauth").is_null());
  EXPECT_TRUE(nexus_get_user().is_null());
  EXPECT_EQ(store_get("gameSession"), "sess");
  EXPECT_EQ(nexus_logout(), json({{"success", true}}));
}

}  // namespace
}  // namespace tolvane
