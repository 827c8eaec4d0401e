// Game files that are not what they claim (a FIFO, a folder, a link to a device), game folders
// stored as relative paths, and rewrites of files that are links or read-only.
#include <gtest/gtest.h>

#include <functional>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/files.hpp"
#include "game/fov.hpp"
#include "game/hotkeys.hpp"
#include "game/ini.hpp"
#include "game/keymap.hpp"
#include "game/validate.hpp"
#include "game_test_util.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

using test::mode_of;

class HostileGameFiles : public ::testing::Test, public test::GameSandbox {};

// Each file the short commands read on the main loop, made into something that is not a regular
// file: every reader answers at once (a FIFO would block forever, /dev/zero read without end).
TEST_F(HostileGameFiles, NonRegularFilesAreTreatedAsUnreadable) {
  const fs::path dir = game();
  const std::vector<fs::path> files = {
      dir / "Data/Platform/Plugins/tarvo5-client-settings.txt",
      dir / "Data/Platform/PluginsNoLoad/chat-settings-no-load.js",
      dir / "Data/Interface/Controls/PC/controlmap.txt",
      dir / "ControlMap_Custom.txt",
      my_games() / "SkyrimPrefs.ini",
      my_games() / "Skyrim.ini",
  };
  std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
  };
  if (!test::kOnWindows) {  // FIFOs and /dev/zero are POSIX's
    kinds.push_back({"fifo", [](const fs::path& p) { ASSERT_TRUE(test::make_fifo(p)); }});
    kinds.push_back({"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }});
  }
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    for (const auto& f : files) {
      fs::remove_all(f);
      fs::create_directories(f.parent_path());
      make(f);
    }
    // The client's file and the key map that are there and cannot be read are named, never shown
    // as defaults or every key unbound.
    EXPECT_EQ(hotkeys_load()["ok"], false);
    // A key map that is there and cannot be read is named, never shown as every key unbound.
    EXPECT_EQ(game_hotkeys_load()["ok"], false);
    EXPECT_TRUE(ini_read(my_games() / "SkyrimPrefs.ini").sections.empty());
    (void)read_fov();
    EXPECT_EQ(hotkeys_save(json{{"hideUi", 36}})["ok"], false) << "an unreadable file is never replaced";
    EXPECT_EQ(store_get("pendingClientHotkeys"), nullptr) << "nor laid over later";
    EXPECT_EQ(game_hotkeys_save(json{{"Jump", 57}})["ok"], false);
  }
}

// A device named SkyrimSE.exe is refused at once, and a good folder checked afterwards still answers.
TEST_F(HostileGameFiles, CheckingAFolderWhoseProgramIsADeviceEnds) {
  TOLVANE_SKIP_ON_WINDOWS("/dev/zero and FIFOs are POSIX's");
  const fs::path bad = root() / "bad";
  fs::create_directories(bad);
  fs::create_symlink("/dev/zero", bad / "SkyrimSE.exe");
  EXPECT_TRUE(validate_game_dir(bad.string()).has_value());
  const fs::path fifo = root() / "fifo";
  fs::create_directories(fifo);
  ASSERT_TRUE(test::make_fifo(fifo / "SkyrimSE.exe"));
  EXPECT_TRUE(validate_game_dir(fifo.string()).has_value());
  EXPECT_FALSE(read_exe_file_version(bad / "SkyrimSE.exe"));
  const fs::path good = game("good");
  (void)validate_game_dir(good.string());  // answers (whatever its verdict on a stand-in)
}

// A game folder stored as a relative path is no game folder: nothing is written beside the
// working folder and the save says so.
TEST_F(HostileGameFiles, RelativeGameFoldersCountAsAbsent) {
  test::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  // A drive letter makes a path absolute on Windows, a leading separator elsewhere.
  const char* driveless = test::kOnWindows ? "\\Games\\Skyrim" : "C:\\Games\\Skyrim";
  for (const char* stored : {"relative/game", "-e", driveless, "."}) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(store_set_many({{"skyrimPath", stored}, {"isolatedGame", false}}));
    EXPECT_TRUE(effective_game_dir().empty());
    EXPECT_EQ(hotkeys_save(json{{"hideUi", 36}})["ok"], false);
    EXPECT_EQ(game_hotkeys_save(json{{"Jump", 57}})["ok"], false);
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "written under the working folder";
  }
  fs::current_path(before);
}

TEST(IniRewrite, KeepsTheModeAndWritesThroughLinksInsideItsFolder) {
  test::TempDir dir;
  const fs::path ini = dir.write("Skyrim.ini", "[A]\nx=1\n");
  fs::permissions(ini, fs::perms(0444));
  ASSERT_TRUE(ini_write_values(ini, {{"A", {{"x", "2"}}}}));
  EXPECT_EQ(read_text(ini), "[A]\nx=2\n");
  EXPECT_EQ(mode_of(ini), 0444u);

  if (!test::links_possible()) return;
  const fs::path real = dir.write("real/SkyrimPrefs.ini", "[A]\nx=1\n");
  fs::create_symlink(real, dir / "SkyrimPrefs.ini");
  ASSERT_TRUE(ini_write_values(dir / "SkyrimPrefs.ini", {{"A", {{"x", "3"}}}}));
  EXPECT_TRUE(fs::is_symlink(dir / "SkyrimPrefs.ini"));
  EXPECT_EQ(read_text(real), "[A]\nx=3\n");

  test::TempDir elsewhere;
  const fs::path outside = elsewhere.write("Outside.ini", "[A]\nx=1\n");
  fs::create_symlink(outside, dir / "Outside.ini");
  EXPECT_FALSE(ini_write_values(dir / "Outside.ini", {{"A", {{"x", "4"}}}}));
  EXPECT_EQ(read_text(outside), "[A]\nx=1\n");
}

TEST_F(HostileGameFiles, KeyMapRewriteKeepsModeAndLink) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  const fs::path dir = game();
  const fs::path real = put(dir / "Data/Interface/Controls/PC/real-controlmap.txt", "Jump\t0x39\t0xff\t0xff\t1\n");
  fs::permissions(real, fs::perms(0440));
  fs::create_symlink(real, dir / "Data/Interface/Controls/PC/controlmap.txt");
  const json saved = game_hotkeys_save(json{{"Jump", 57}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(fs::is_symlink(dir / "Data/Interface/Controls/PC/controlmap.txt"));
  EXPECT_EQ(mode_of(real), 0440u);
}

// The player's link to a key map that is gone stays as it is: the save fails rather than leave a
// plain file in its place.
TEST_F(HostileGameFiles, KeyMapSaveKeepsALinkLeadingNowhere) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  const fs::path map = game() / "Data/Interface/Controls/PC/controlmap.txt";
  fs::create_directories(map.parent_path());
  fs::create_symlink(root() / "moved/controlmap.txt", map);
  const json saved = game_hotkeys_save(json{{"Jump", 30}});
  EXPECT_EQ(saved["ok"], false) << saved.dump();
  EXPECT_NE(saved.value("error", "").find("leads nowhere"), std::string::npos) << saved.dump();
  EXPECT_TRUE(fs::is_symlink(map));
  EXPECT_FALSE(fs::exists(root() / "moved"));
}

// A linked folder below the game's Data folder may lead anywhere: the save neither replaces the
// file it leads to nor makes the file's folders there.
TEST_F(HostileGameFiles, KeyMapSaveNeverFollowsALinkedFolderOutOfTheGame) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path dir = game();
  const std::string map = "Jump\t0x39\t0xff\t0xff\t1\n";
  const fs::path outside = put(root() / "outside/Controls/PC/controlmap.txt", map);
  fs::create_directories(dir / "Data");
  ASSERT_TRUE(test::make_folder_link(root() / "outside", dir / "Data/Interface"));

  json saved = game_hotkeys_save(json{{"Jump", 30}});
  EXPECT_EQ(saved["ok"], false) << saved.dump();
  EXPECT_NE(saved.value("error", "").find("outside the game folder"), std::string::npos) << saved.dump();
  EXPECT_EQ(read_text(outside), map);

  fs::remove_all(root() / "outside/Controls");
  saved = game_hotkeys_save(json{{"Jump", 30}});
  EXPECT_EQ(saved["ok"], false) << saved.dump();
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

// The game folder and its Data folder are often links themselves (kept on another drive): the
// game files written below them are saved there.
TEST_F(HostileGameFiles, GameFileSavesFollowALinkedGameOrDataFolder) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path real_game = game("real-game");
  const fs::path linked_game = root() / "game";
  ASSERT_TRUE(test::make_folder_link(real_game, linked_game));
  fs::create_directories(root() / "drive/Data");
  ASSERT_TRUE(test::make_folder_link(root() / "drive/Data", real_game / "Data"));
  EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(linked_game)));

  const json keys = game_hotkeys_save(json{{"Jump", 30}});
  EXPECT_EQ(keys["ok"], true) << keys.dump();
  EXPECT_TRUE(fs::exists(root() / "drive/Data/Interface/Controls/PC/controlmap.txt"));
  const json hotkeys = hotkeys_save(json{{"hideUi", 36}});
  EXPECT_EQ(hotkeys["ok"], true) << hotkeys.dump();
  EXPECT_TRUE(fs::exists(root() / "drive/Data/Platform/Plugins/tarvo5-client-settings.txt"));
}

// Each writer of the player's game files (a game INI, the key map, the client settings, a profile
// file) meets a link another account may have put in its place, leading to the script extender's
// loader: a link in a folder others may write in (the ordinary pass), or another account's own
// link in a closed folder (root's pass). Nothing is written into the loader, and each answer says
// why.
void expect_no_write_through_another_accounts_link(bool links_of_another_account) {
  struct Writer {
    std::string name;
    std::function<fs::path(test::GameSandbox&)> place;  // where the link goes; the game folder is set
    std::function<std::string(const fs::path&)> write;  // "" when written, else the refusal
  };
  const auto status_text = [](const Status& done) { return done ? std::string() : done.error().message; };
  const auto answer_text = [](const json& answer) {
    return answer.value("ok", false) ? std::string() : answer.value("error", std::string("refused"));
  };
  const std::vector<Writer> writers = {
      {"graphics INI in the profile",
       [](test::GameSandbox& s) { return s.profile() / "skyrimprefs.ini"; },
       [&](const fs::path& at) { return status_text(ini_write_values(at, {{"Display", {{"iSize W", "1920"}}}})); }},
      {"key map",
       [](test::GameSandbox& s) { return s.root() / "game/Data/Interface/Controls/PC/controlmap.txt"; },
       [&](const fs::path&) { return answer_text(game_hotkeys_save(json{{"Jump", 30}})); }},
      {"client settings",
       [](test::GameSandbox& s) { return s.root() / "game/Data/Platform/Plugins/tarvo5-client-settings.txt"; },
       [&](const fs::path&) { return answer_text(hotkeys_save(json{{"hideUi", 36}})); }},
      // The writers that replace the file whole (the client settings with the server's values, the
      // profile files) meet the link as the folder they write in.
      {"file written whole, through a linked folder",
       [](test::GameSandbox& s) { return s.profile() / "linked"; },
       [&](const fs::path& at) { return status_text(write_file_atomic(at / "skse64_loader.exe", "[General]\n")); }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    test::GameSandbox s;
    const fs::path game = s.game();
    // Bytes every writer reads as a file of its own (the client settings' reader takes JSON only),
    // so that each would write where the link leads.
    const fs::path loader = s.put(game / "skse64_loader.exe", "{}");
    const fs::path link = writer.place(s);
    fs::create_directories(link.parent_path());
    const bool folder_link = writer.name.find("linked folder") != std::string::npos;
    fs::path linked = folder_link ? game : loader;
    if (folder_link)
      fs::create_directory_symlink(linked, link);
    else
      fs::create_symlink(linked, link);
    if (links_of_another_account) {
#ifndef _WIN32
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
#endif
    } else {
      fs::permissions(link.parent_path(), fs::perms::all);
    }
    const std::string refused = writer.write(link);
    EXPECT_EQ(read_text(loader), "{}");
    EXPECT_NE(refused.find("nothing was written through it"), std::string::npos) << refused;
    EXPECT_NE(refused.find(platform::utf8_of(link)), std::string::npos) << refused;
    fs::permissions(link.parent_path(), fs::perms::owner_all);
  }
}

TEST(GameFileWriters, NeverWriteThroughALinkInAFolderOthersMayWriteIn) {
  TOLVANE_SKIP_ON_WINDOWS("the folder's mode opens it to others here");
  expect_no_write_through_another_accounts_link(false);
}

// Needs root's help (the test command's root pass).
TEST(GameFileWriters, NeverWriteThroughALinkOfAnotherAccount) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a link to another account needs root";
  expect_no_write_through_another_accounts_link(true);
}

}  // namespace
}  // namespace tolvane
