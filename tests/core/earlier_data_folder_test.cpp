// Upgrading from an earlier Linux build, which kept its data folder "Tolvane Launcher" in the
// working folder (the home folder on a desktop start): the folder is taken over when it is surely
// the player's, else pointed to and left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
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

// A data folder as one start of an earlier build wrote it by itself (tests/upgrade/README.md names
// the build and how), with the machine's root where the fixture says {root}.
void make_first_start(const fs::path& data, const std::string& fixture, const fs::path& root) {
  const fs::path from = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "upgrade" / fixture;
  for (const auto& file : fs::directory_iterator(from)) {
    std::string text = test::read_text(file.path());
    for (std::size_t at = 0; (at = text.find("{root}", at)) != std::string::npos;)
      text.replace(at, 6, platform::utf8_of(root));
    write_bytes(data / file.path().filename(), text);
  }
  ::chmod(data.c_str(), 0700);
}

// The command line a notice prints, cut out as a shell reads it: from its first command to the
// last word that belongs to it (quoted names, the commands' own words, "&&").
std::string printed_commands(const std::string& notice) {
  const std::size_t start = std::min({notice.find("test "), notice.find("chmod "), notice.find("mv '")});
  if (start == std::string::npos) return "";
  const std::set<std::string> bare = {"test", "!", "-L", "-d", "-O", "chmod", "-R", "go-w", "mv", "&&"};
  std::size_t at = start;
  std::size_t end = start;
  while (at < notice.size()) {
    std::size_t word_end = at;
    if (notice[at] == '\'') {
      while (word_end < notice.size() && notice[word_end] == '\'') {
        const std::size_t close = notice.find('\'', word_end + 1);
        if (close == std::string::npos) return notice.substr(start);
        word_end = close + 1;
        if (notice.compare(word_end, 2, "\\'") == 0) word_end += 2;
      }
    } else {
      word_end = std::min(notice.find(' ', at), notice.size());
      if (!bare.count(notice.substr(at, word_end - at))) break;
    }
    end = word_end;
    if (end >= notice.size() || notice[end] != ' ') break;
    at = end + 1;
  }
  return notice.substr(start, end - start);
}

// Runs what the notice prints, exactly as printed, with the real shell, as the player.
void run_as_printed(const std::string& notice) {
  const std::string line = printed_commands(notice);
  ASSERT_FALSE(line.empty()) << notice;
  std::string rest = notice;
  rest.erase(rest.find(line), line.size());
  EXPECT_EQ(rest.find("mv '"), std::string::npos) << "one command line: " << notice;
  EXPECT_EQ(rest.find("chmod "), std::string::npos) << "one command line: " << notice;
  EXPECT_EQ(rest.find("test "), std::string::npos) << "one command line: " << notice;
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
}

// A start of the launcher as far as its data folder goes: the settings read afresh.
void start() {
  store_reset_for_tests();
  reset_earlier_data_folder_notice_for_tests();
  take_over_earlier_data_folder();
  ASSERT_TRUE(prepare_data_folder());
  log_earlier_data_folder_outcome();
}

struct Upgrade {
  test::Sandbox sandbox;
  fs::path home = sandbox.root() / "home";
  // A quote and a space in a name the steps print.
  fs::path xdg = sandbox.root() / "player's xdg data";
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
    // What stands at the new place before the start: nothing, or what a start wrote by itself.
    std::function<void(const fs::path& data, const fs::path& root)> before;
  };
  const std::vector<Case> cases = {
      {"no data folder yet", [](const fs::path&, const fs::path&) {}},
      {"a first start of this build",
       [](const fs::path& data, const fs::path&) {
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
      {"an earlier build's first start",
       [](const fs::path& data, const fs::path& root) { make_first_start(data, "first-start", root); }},
      // The game folder that start found by itself is no choice of the player's.
      {"an earlier build's first start that found the game",
       [](const fs::path& data, const fs::path& root) {
         make_first_start(data, "first-start-found-game", root);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upgrade up;
    ASSERT_EQ(app_data_dir(), up.data);
    const fs::path earlier = make_earlier_folder(up.home);
    c.before(up.data, up.sandbox.root());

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

// An earlier folder of the player's that cannot simply be moved in: the notice says where it is
// and why, and prints one command line that, run as printed, leads to a start on its settings.
TEST(EarlierDataFolder, TheStepsPrintedRunAsPrintedAndTheNextStartUsesTheSettings) {
  struct Case {
    const char* what;
    // Makes the earlier folder where the earlier build looked; answers the folder that holds it.
    std::function<fs::path(const Upgrade&)> make;
    const char* why;  // part of the notice's reason
  };
  const std::vector<Case> cases = {
      {"open to others",
       [](const Upgrade& up) {
         const fs::path earlier = make_earlier_folder(up.home);
         ::chmod(earlier.c_str(), 0777);
         return earlier;
       },
       "other accounts may write in it"},
      // Kept in a synced folder: the steps move the folder the link leads to, not the link.
      {"a link to the player's folder",
       [](const Upgrade& up) {
         const fs::path synced = make_earlier_folder(up.sandbox.root() / "Synced 'cloud'");
         fs::create_directory_symlink(synced, up.home / "Tolvane Launcher");
         return synced;
       },
       "not through a link"},
      {"a link, beside a first start of this build",
       [](const Upgrade& up) {
         const fs::path synced = make_earlier_folder(up.sandbox.root() / "Synced");
         fs::create_directory_symlink(synced, up.home / "Tolvane Launcher");
         make_first_start(up.data, "first-start-found-game", up.sandbox.root());
         return synced;
       },
       "not through a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upgrade up;
    const fs::path earlier = c.make(up);
    const auto mode_before = fs::status(earlier).permissions();

    take_over_earlier_data_folder();
    const std::string notice = earlier_data_folder_notice();
    ASSERT_TRUE(prepare_data_folder());
    log_earlier_data_folder_outcome();
    EXPECT_EQ(earlier_data_folder_notice(), notice);

    EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG) << "left as it is";
    EXPECT_EQ(fs::status(earlier).permissions(), mode_before);
    EXPECT_NE(store_get_string("skyrimPath"), "/home/player/Games/Skyrim Special Edition");
    EXPECT_NE(notice.find(platform::utf8_of(earlier)), std::string::npos) << notice;
    EXPECT_NE(notice.find(c.why), std::string::npos) << notice;
    // The command printed is the one the page offers to copy, and the log keeps it.
    EXPECT_EQ(earlier_data_folder_command(), printed_commands(notice));
    EXPECT_NE(test::read_text(up.data / "install.log").find("was not taken over"), std::string::npos);
    EXPECT_NE(test::read_text(up.data / "install.log").find("run: " + earlier_data_folder_command() + "\n"),
              std::string::npos);

    // Said again at the next start, as long as the folder needs the command; the folder as it is.
    start();
    EXPECT_EQ(earlier_data_folder_notice(), notice);
    EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG);

    // The player follows the steps, then starts the launcher.
    run_as_printed(notice);
    start();
    EXPECT_EQ(store_get_string("skyrimPath"), "/home/player/Games/Skyrim Special Edition");
    EXPECT_EQ(store_get_string("baseDirPath"), "/home/player/Games/Tolvane");
    EXPECT_EQ(store_get_string("gameSession"), "session-token");
    EXPECT_TRUE(fs::exists(up.data / "own-downloads.json"));
    EXPECT_EQ(earlier_data_folder_notice(), "");
  }
}

// The earlier folder lies below a folder others may write in: whoever may change that folder can
// swap the earlier folder for a link or a folder of its own between any test a printed line makes
// and its move. No line is printed; the notice says where the folder is, which folder above is open
// and to move it out first, once, as other notices without a command are. Nothing is moved or read.
TEST(EarlierDataFolder, BelowAFolderOthersMayChangeNoCommandIsPrinted) {
  Upgrade up;
  const fs::path earlier = make_earlier_folder(up.home);
  ::chmod(up.home.c_str(), 0777);
  take_over_earlier_data_folder();
  const std::string notice = earlier_data_folder_notice();
  ASSERT_TRUE(prepare_data_folder());
  log_earlier_data_folder_outcome();

  EXPECT_NE(notice.find(platform::utf8_of(earlier)), std::string::npos) << notice;
  EXPECT_NE(notice.find("or in a folder above it"), std::string::npos) << notice;
  EXPECT_NE(notice.find("The folder above it, " + platform::utf8_of(up.home) + ", may be changed"), std::string::npos) << notice;
  EXPECT_EQ(printed_commands(notice), "") << notice;
  EXPECT_EQ(earlier_data_folder_command(), "");
  EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG);
  EXPECT_NE(store_get_string("skyrimPath"), "/home/player/Games/Skyrim Special Edition");
  const std::string log = test::read_text(up.data / "install.log");
  EXPECT_NE(log.find("was not taken over"), std::string::npos) << log;
  EXPECT_EQ(log.find("run: "), std::string::npos) << log;

  start();
  EXPECT_EQ(earlier_data_folder_notice(), "");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(earlier)));
  EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG);
}

// This build's data folder holds what the player made since: it is never advised out of the
// way. The notice names both folders and the one in use, prints no step, and moves nothing.
TEST(EarlierDataFolder, BesideADataFolderThePlayerMadeBothAreNamedAndNothingMoves) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> make;
  };
  const std::vector<Case> cases = {
      {"a setting the player chose",
       [](const fs::path& data) {
         json config = settings_defaults();
         config["skyrimPath"] = "/games/chosen since";
         write_bytes(data / "config.json", config.dump());
         ::chmod(data.c_str(), 0700);
       }},
      {"a game folder the player chose over the one found",
       [](const fs::path& data) {
         json config = settings_defaults();
         config["skyrimPath"] = "/games/chosen since";
         write_bytes(data / "config.json", config.dump());
         write_bytes(data / "install.log", "[detect] Skyrim path auto-detected: /games/found\n");
         ::chmod(data.c_str(), 0700);
       }},
      {"a record of its own downloads",
       [](const fs::path& data) {
         write_bytes(data / "own-downloads.json", "{}");
         ::chmod(data.c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upgrade up;
    const fs::path earlier = make_earlier_folder(up.home);
    c.make(up.data);
    const std::string config_before =
        fs::exists(up.data / "config.json") ? test::read_text(up.data / "config.json") : "";

    start();
    const std::string notice = earlier_data_folder_notice();
    EXPECT_NE(notice.find(platform::utf8_of(earlier)), std::string::npos) << notice;
    EXPECT_NE(notice.find(platform::utf8_of(up.data)), std::string::npos) << notice;
    EXPECT_NE(notice.find("uses that one"), std::string::npos) << notice;
    EXPECT_EQ(printed_commands(notice), "") << notice;
    EXPECT_EQ(test::read_text(earlier / "config.json"), EARLIER_CONFIG);
    EXPECT_FALSE(fs::exists(up.xdg / "Tolvane Launcher.unused"));
    if (!config_before.empty()) {
      EXPECT_EQ(store_get_string("skyrimPath"), "/games/chosen since");
    }
  }
}

// An earlier folder that holds only what one start wrote by itself (the defaults, the server
// list, a game folder it found) holds nothing of the player's: nothing is said of it, and this
// build's data folder with the player's settings stays in use.
TEST(EarlierDataFolder, OneWithOnlyAStartsOwnWritesIsNotSpokenOf) {
  for (const char* fixture : {"first-start", "first-start-found-game"}) {
    SCOPED_TRACE(fixture);
    Upgrade up;
    const fs::path earlier = up.home / "Tolvane Launcher";
    make_first_start(earlier, fixture, up.sandbox.root());
    const std::string earlier_config = test::read_text(earlier / "config.json");
    write_bytes(up.data / "config.json", EARLIER_CONFIG);
    ::chmod(up.data.c_str(), 0700);

    start();
    EXPECT_EQ(earlier_data_folder_notice(), "");
    EXPECT_EQ(test::read_text(earlier / "config.json"), earlier_config);
    EXPECT_EQ(store_get_string("skyrimPath"), "/home/player/Games/Skyrim Special Edition");
    EXPECT_EQ(store_get_string("gameSession"), "session-token");
  }
}

// A folder of that name another account keeps in a shared working folder (/tmp) is not the
// player's: nothing in it is read, nothing is said to the player of it, no step is printed, and
// the player's own settings stay in use.
TEST(EarlierDataFolder, OneOfAnotherAccountInTheWorkingFolderIsNeitherOfferedNorRead) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "a folder of another account needs root";
  Upgrade up;
  const fs::path shared = up.sandbox.root() / "tmp";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path planted = make_earlier_folder(shared);
  ASSERT_TRUE(test::give_to_another_user(planted));
  json mine = settings_defaults();
  mine["skyrimPath"] = "/games/mine";
  write_bytes(up.data / "config.json", mine.dump());
  ::chmod(up.data.c_str(), 0700);
  test::WorkingFolder working(shared);

  start();
  EXPECT_EQ(earlier_data_folder_notice(), "");
  EXPECT_EQ(store_get_string("skyrimPath"), "/games/mine");
  EXPECT_TRUE(fs::exists(planted / "config.json"));
  const std::string log = test::read_text(up.data / "install.log");
  EXPECT_NE(log.find(platform::utf8_of(planted) + " belongs to another account"), std::string::npos) << log;
  EXPECT_EQ(log.find("your settings"), std::string::npos) << log;

  // Its link in another shared folder, to a folder of the player's that it chose, is not offered
  // either.
  const fs::path shared2 = up.sandbox.root() / "tmp2";
  fs::create_directory(shared2);
  ::chmod(shared2.c_str(), 01777);
  const fs::path players = make_earlier_folder(up.sandbox.root() / "players");
  const fs::path link = shared2 / "Tolvane Launcher";
  fs::create_directory_symlink(players, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  test::WorkingFolder working2(shared2);
  const std::size_t logged = test::read_text(up.data / "install.log").size();
  start();
  EXPECT_EQ(earlier_data_folder_notice(), "");
  EXPECT_EQ(store_get_string("skyrimPath"), "/games/mine");
  EXPECT_TRUE(fs::exists(players / "config.json"));
  // Logged as the folder was (once for that place), never named as the player's.
  EXPECT_EQ(test::read_text(up.data / "install.log").find(platform::utf8_of(players), logged), std::string::npos);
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
