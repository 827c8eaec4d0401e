/*
 * Checks the files written for the game client: the settings JSON, the auth data line beside it,
 * and the search for client files in the game and mod folders. Inputs come from three places: the
 * settings file already on disk, the stored launcher settings, and the server records passed to
 * write_client_settings. A test prepares these, makes the call and reads the result back from a
 * temporary game folder. The last test covers the line end conversion.
 */
#include "install/client_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.hpp"
#include "install/acquisition_fixture.hpp"
#include "install/profile_apply.hpp"
#include "mo2/mod_names.hpp"
#include "platform/disk.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ClientFiles : public ::testing::Test {
 protected:
  // Only the path is set. Neither the file nor its folder exists until a test or the code under
  // test creates it.
  void SetUp() override { settings_ = game_.path() / "Data/Platform/Plugins/tarvo5-client-settings.txt"; }
  json written() { return json::parse(test::read_text(settings_)); }
  // Only the settings path is passed to the writer; the auth file lands in this folder next to
  // Plugins.
  fs::path auth() const { return game_.path() / "Data/Platform/PluginsNoLoad/auth-data-no-load.js"; }

  test::Sandbox sandbox_;
  test::TempDir game_;
  fs::path settings_;
};

TEST_F(ClientFiles, CarriesHotkeysAndReadsTheServer) {
  game_.write("Data/Platform/Plugins/tarvo5-client-settings.txt",
              R"({"other": 1, "chatFocusKeyCodes": [84], "hideUiKeyCode": 58})");
  // A pending hotkey wins over the one in the old file, so 58 becomes 59, while chatFocusKeyCodes
  // has no pending value and is carried over.
  EXPECT_TRUE(store_set("pendingClientHotkeys", json{{"hideUiKeyCode", 59}}));
  EXPECT_TRUE(store_set("voiceGainDb", 3));
  // The port is a text and must come out as the number 7777. The null master key makes the writer
  // use the one from the server information.
  const json server = {{"address", "play.example"}, {"port", "7777"}, {"masterKey", nullptr}};
  const json info = {{"masterUrl", "https://m"}, {"masterKey", "mk"}};
  ASSERT_TRUE(write_client_settings(settings_, server, info).ok());
  const json out = written();
  // The file is rebuilt, not merged: keys other than the carried hotkeys are dropped.
  EXPECT_FALSE(out.contains("other"));
  EXPECT_EQ(out["chatFocusKeyCodes"], json::array({84}));
  EXPECT_EQ(out["hideUiKeyCode"], 59);
  EXPECT_EQ(out["server-port"], 7777);
  EXPECT_EQ(out["server-ip"], "play.example");
  EXPECT_EQ(out["master"], "https://m");
  EXPECT_EQ(out["server-master-key"], "mk");
  EXPECT_EQ(out["voiceGainDb"], 3);
  // Pending hotkeys are used up by a successful write; left in the store, they would override
  // later changes again.
  EXPECT_TRUE(store_get("pendingClientHotkeys").is_null());
  EXPECT_EQ(test::read_text(settings_).back(), '\n');
  EXPECT_FALSE(fs::exists(auth()));  // signed out: no auth data file
}

TEST_F(ClientFiles, PortTextsAndMissingServerInformation) {
  // The whole text must be a number with at most one sign: "77a7" gives null, not 77, and a value
  // too large for an integer gives null too.
  for (const auto& [port, want] : std::vector<std::pair<json, json>>{
           {"7777", 7777}, {"77a7", nullptr}, {"+12", 12}, {"-3", -3}, {"+-3", nullptr}, {"", nullptr}, {9, 9},
           {"99999999999999999999", nullptr}}) {
    ASSERT_TRUE(write_client_settings(settings_, json{{"port", port}, {"masterKey", "k"}}, std::nullopt).ok());
    EXPECT_EQ(written()["server-port"], want) << port;
    EXPECT_EQ(written()["master"], "");
    EXPECT_EQ(written()["server-master-key"], "k");
  }
}

#ifndef _WIN32
// A settings file the system lists but cannot look at may carry the player's hotkeys: the full
// write is not made over it.
TEST_F(ClientFiles, AFileThatCannotBeLookedAtIsAnErrorAndKept) {
  const std::string old = R"({"chatFocusKeyCodes": [84], "server-ip": "old.example"})";
  fs::create_directories(settings_.parent_path());
  std::ofstream(settings_, std::ios::binary) << old;
  platform::fail_looks_for_tests(settings_, true);
  const Status st = write_client_settings(settings_, json{{"address", "play.example"}}, std::nullopt);
  // Switched off before the assertions, so a failing one cannot leave it on for later tests.
  platform::fail_looks_for_tests(settings_, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("Could not check"), std::string::npos) << st.error().message;
  EXPECT_EQ(test::read_text(settings_), old);
}
#endif

TEST_F(ClientFiles, OfflineServerNeedsAProfile) {
  const json info = {{"offlineMode", true}};
  EXPECT_TRUE(store_set("pendingClientHotkeys", json{{"hideUiKeyCode", 1}}));
  // No profile id is stored yet. The refusal comes before anything is touched: no folder is
  // created and the pending hotkeys stay for the next attempt.
  auto refused = write_client_settings(settings_, json::object(), info);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(settings_.parent_path()));
  EXPECT_FALSE(store_get("pendingClientHotkeys").is_null());
  EXPECT_TRUE(store_set("gameProfileId", 42));
  EXPECT_TRUE(store_set("discordUser", json{{"tag", "T#1"}}));
  ASSERT_TRUE(write_client_settings(settings_, json::object(), info).ok());
  // An offline server gets the profile id in the settings themselves, and no auth file is written
  // although a Discord user is stored.
  EXPECT_EQ(written()["gameData"], json({{"profileId", 42}}));
  EXPECT_FALSE(fs::exists(auth()));
}

TEST_F(ClientFiles, AuthDataIsOwnerOnlyAndCompact) {
  EXPECT_TRUE(store_set("gameProfileId", 42));
  EXPECT_TRUE(store_set("discordUser", json{{"tag", "T#1"}, {"avatar", "av"}}));
  ASSERT_TRUE(write_client_settings(settings_, json::object(), std::nullopt).ok());
  // The JSON follows "//" without blanks, its keys in alphabetical order. The tag serves as the
  // user name here, a missing discriminator is null, and the session is empty until one is
  // supplied.
  EXPECT_EQ(test::read_text(auth()),
            R"(//{"discordAvatar":"av","discordDiscriminator":null,"discordUsername":"T#1","masterApiId":42,"session":""})");
  // Windows keeps owner-only access in the folder's ACL, which mode bits do not show.
  if (!test::kOnWindows) {
    EXPECT_EQ(test::mode_of(auth()) & 0777, 0600u);
  }
  write_auth_data(settings_, "secret-session");
  EXPECT_NE(test::read_text(auth()).find("secret-session"), std::string::npos);
}

// The file is one "//" line, which a script reader ends at U+2028 or U+2029 as at a line feed: a
// name from the backend holding one is written escaped, never as a line end, and reads back whole.
// Line feeds and other controls are escaped by JSON itself.
TEST_F(ClientFiles, AuthDataStaysOneLineWhateverTheNameHolds) {
  EXPECT_TRUE(store_set("gameProfileId", 42));
  for (const std::string name : {"a\u2028alert(1)//", "b\u2029c\u2028", "d\ne\rf"}) {
    EXPECT_TRUE(store_set("discordUser", json{{"username", name}, {"avatar", "av"}}));
    write_auth_data(settings_, "s");
    const std::string text = test::read_text(auth());
    ASSERT_EQ(text.rfind("//", 0), 0u);
    // Searches for all four line ends in the raw text, since one of them would end the comment and
    // leave the rest of the name as script.
    for (const char* end : {"\n", "\r", "\u2028", "\u2029"}) EXPECT_EQ(text.find(end), std::string::npos) << name;
    // Dropping the two slashes leaves plain JSON, whose parser turns the escapes back into the
    // original characters.
    EXPECT_EQ(json::parse(text.substr(2))["discordUsername"], name);
  }
}

TEST_F(ClientFiles, PresenceInModFoldersCountsOnlyWithModOrganizer) {
  test::keep_base_dir_in(sandbox_);
  const fs::path mod = mo2_mods_dir() / "Client";
  fs::create_directories(mod / "Platform/Plugins");
  // The file goes into a mod folder and the game folder stays empty, so only a search of the mod
  // folders can find it. Paths there start below Data.
  std::ofstream(mod / "Platform/Plugins/tarvo5-client.js") << "x";
  EXPECT_TRUE(client_file_present(game_.path(), true, "Platform/Plugins/tarvo5-client.js"));
  EXPECT_FALSE(client_file_present(game_.path(), false, "Platform/Plugins/tarvo5-client.js"));
  // Case is ignored, but the whole name has to fit: a further extension or the sksevr prefix is
  // refused.
  EXPECT_TRUE(is_skse_binary_name("SKSE64_Loader.EXE"));
  EXPECT_TRUE(is_skse_binary_name("skse64_1_6_1170.dll"));
  EXPECT_FALSE(is_skse_binary_name("skse64_loader.exe.bak"));
  EXPECT_FALSE(is_skse_binary_name("sksevr_loader.exe"));
}

TEST(ProfileApply, LineEndsBecomeCrlfOnce) {
  EXPECT_EQ(to_crlf("a\nb\n"), "a\r\nb\r\n");
  EXPECT_EQ(to_crlf("a\r\nb\r\n"), "a\r\nb\r\n");
  // Mixed input: the first and last line feeds gain a carriage return, and the pair in the middle
  // stays as it is.
  EXPECT_EQ(to_crlf("\na\r\n\n"), "\r\na\r\n\r\n");
  EXPECT_EQ(to_crlf("no end"), "no end");
}

}  // namespace
}  // namespace tolvane
