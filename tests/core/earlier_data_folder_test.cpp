// Upgrading from an earlier Linux build, which kept its data folder "Tolvane Launcher" in the
// working folder (the home folder on a desktop start): the folder is taken over when it is surely
// the player's, else pointed to and left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

#ifndef _WIN32

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A data folder as the earlier builds left it after a player's sessions: their settings (a base
// and game folder, the sign-in, the presence choice, the files version), the log, a manifest cache
// and the record of the launcher's downloads.
const std::string EARLIER_CONFIG =
    json{{"activeServerId", "tolvane"},
         {"baseDirPath", "/home/player/Games/Tolvane"},
         {"cachedServers", json::array({{{"id", "tolvane"}, {"name", "Tolvane"}}})},
         {"discordPresence", false},
         {"discordUser", {{"id", "1"}, {"username", "player"}}},
         {"filesVersion", "3"},
         {"gameSession", "session-token"},
         {"installedRootHash", "abc"},
         {"isolatedGame", true},
         {"mo2Enabled", true},
         {"skseInstalled", true},
         {"skyrimPath", "/home/player/Games/Skyrim Special Edition"}}
        .dump(2);

fs::path make_earlier_folder(const fs::path& place) {
  const fs::path earlier = place / "Tolvane Launcher";
  write_bytes(earlier / "config.json", EARLIER_CONFIG);
  write_bytes(earlier / "install.log", "[install] done\n");
  write_bytes(earlier / "manifest-cache.json", "{\"mods\": []}");
  write_bytes(earlier / "own-downloads.json", "{\"folders\": {}}");
  ::chmod(earlier.c_str(), 0700);
  return earlier;
}

struct Upgrade {
  test::Sandbox sandbox;
  fs::path home = sandbox.root() / "home";
  fs::path xdg = sandbox.root() / "xdg data";
  // No APPDATA: the earlier builds then used the working folder, this one XDG_DATA_HOME.
  test::EnvOverride env{{{"APPDATA", std::nullopt}, {"XDG_DATA_HOME", platform::utf8_of(xdg)}}};
  fs::path data = xdg / "Tolvane Launcher";

  Upgrade() {
    reset_earlier_data_folder_notice_for_tests();
    store_reset_for_tests();
  }
  ~Upgrade() {
    reset_earlier_data_folder_notice_for_tests();
    store_reset_for_tests();
  }
};

TEST(EarlierDataFolder, OneThatPassesIsTakenOverWithEverySetting) {
  struct Case {
    const char* what;
    // What stands at the new place before the start: nothing, or a first start of this build.
    std::function<void(const fs::path&)> before;
  };
  const std::vector<Case> cases = {
      {"no data folder yet", [](const fs::path&) {}},
      {"a first start of this build",
       [](const fs::path& data) {
         write_bytes(data / "config.json", [] {
           json defaults = settings_defaults();
           defaults["cachedServers"] = json::array({{{"id", "tolvane"}}});
           return defaults.dump(2);
         }());
         write_bytes(data / "install.log", "[settings] a first start\n");
         write_bytes(data / "manifest-cache.json", "{}");
         fs::create_directories(data / "news-cache");
         ::chmod(data.c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upgrade up;
    ASSERT_EQ(app_data_dir(), up.data);
    const fs::path earlier = make_earlier_folder(up.home);
    c.before(up.data);

    take_over_earlier_data_folder();
    ASSERT_TRUE(prepare_data_folder());
    log_earlier_data_folder_outcome();

    EXPECT_FALSE(fs::exists(earlier)) << "moved, not copied";
    EXPECT_EQ(test::read_text(up.data / "config.json"), EARLIER_CONFIG);
    EXPECT_TRUE(fs::exists(up.data / "manifest-cache.json"));
    EXPECT_TRUE(fs::exists(up.data / "own-downloads.json"));
    EXPECT_FALSE(fs::exists(up.xdg / "Tolvane Launcher.first-start"));
    EXPECT_EQ(store_get_string("skyrimPath"), "/home/player/Games/Skyrim Special Edition");
    EXPECT_EQ(store_get_string("baseDirPath"), "/home/player/Games/Tolvane");
    EXPECT_EQ(store_get_string("gameSession"), "session-token");
    EXPECT_FALSE(store_get_bool("discordPresence"));
    const std::string notice = earlier_data_folder_notice();
    EXPECT_NE(notice.find(platform::utf8_of(earlier)), std::string::npos) << notice;
    EXPECT_NE(notice.find("were moved to"), std::string::npos) << notice;
    const std::string log = test::read_text(up.data / "install.log");
    EXPECT_NE(log.find("the earlier data folder " + platform::utf8_of(earlier) + " was moved to"),
              std::string::npos)
        << log;
  }
}

TEST(EarlierDataFolder, OneThatIsNotSurelyThePlayersIsPointedToAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& earlier, const fs::path& data)> make;
    const char* why;  // part of the notice's reason
  };
  const std::vector<Case> cases = {
      {"open to others", [](const fs::path& earlier, const fs::path&) { ::chmod(earlier.c_str(), 0777); },
       "other accounts may write in it"},
      // Group-writable in the player's own private group is the player's (umask 002 makes that);
      // a folder above that every account may write is not.
      {"below a folder open to others",
       [](const fs::path& earlier, const fs::path&) { ::chmod(earlier.parent_path().c_str(), 0777); },
       "or in a folder above it"},
      {"this build's folder holds a setting the player made",
       [](const fs::path&, const fs::path& data) {
         json config = settings_defaults();
         config["skyrimPath"] = "/games/chosen since";
         write_bytes(data / "config.json", config.dump());
         ::chmod(data.c_str(), 0700);
       },
       "already holds settings or files you made"},
      {"this build's folder holds more than a first start",
       [](const fs::path&, const fs::path& data) {
         write_bytes(data / "own-downloads.json", "{}");
         ::chmod(data.c_str(), 0700);
       },
       "already holds settings or files you made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upgrade up;
    const fs::path earlier = make_earlier_folder(up.home);
    c.make(earlier, up.data);
    const bool data_there = fs::exists(up.data);
    const auto mode_before = fs::status(earlier).permissions();

    take_over_earlier_data_folder();
    EXPECT_EQ(fs::exists(up.data), data_there) << "nothing made or moved";
    const std::string notice = earlier_data_folder_notice();
    ASSERT_TRUE(prepare_data_folder());
    log_earlier_data_folder_outcome();
    EXPECT_EQ(earlier_data_folder_notice(), notice);

    EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG) << "left as it is";
    EXPECT_EQ(fs::status(earlier).permissions(), mode_before);
    EXPECT_NE(notice.find(platform::utf8_of(earlier)), std::string::npos) << notice;
    EXPECT_NE(notice.find(c.why), std::string::npos) << notice;
    // The steps name this build's folder as XDG_DATA_HOME gives it, and work after a first start.
    EXPECT_NE(
        notice.find("mv '" + platform::utf8_of(up.data) + "' '" + platform::utf8_of(up.data) + ".unused'"),
        std::string::npos)
        << notice;
    EXPECT_NE(notice.find("mv '" + platform::utf8_of(earlier) + "' '" + platform::utf8_of(up.data) + "'"),
              std::string::npos)
        << notice;
    EXPECT_NE(test::read_text(up.data / "install.log").find("was not taken over"), std::string::npos);

    // Said once: the next start leaves it unsaid, and the earlier folder as it is.
    store_reset_for_tests();
    reset_earlier_data_folder_notice_for_tests();
    take_over_earlier_data_folder();
    log_earlier_data_folder_outcome();
    EXPECT_EQ(earlier_data_folder_notice(), "");
    EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG);
  }
}

// A folder of that name without settings is not an earlier data folder; with APPDATA set the
// earlier builds used the very folder this one does.
TEST(EarlierDataFolder, NothingIsSaidWithoutOne) {
  {
    Upgrade up;
    fs::create_directories(up.home / "Tolvane Launcher");
    take_over_earlier_data_folder();
    EXPECT_EQ(earlier_data_folder_notice(), "");
    EXPECT_TRUE(fs::exists(up.home / "Tolvane Launcher"));
  }
  {
    test::Sandbox sandbox;
    reset_earlier_data_folder_notice_for_tests();
    const fs::path earlier = make_earlier_folder(sandbox.root() / "home");
    take_over_earlier_data_folder();
    EXPECT_EQ(earlier_data_folder_notice(), "");
    EXPECT_TRUE(fs::exists(earlier / "config.json"));
  }
}

}  // namespace
}  // namespace tolvane

#endif
