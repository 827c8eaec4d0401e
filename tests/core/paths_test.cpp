#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "core/messages.hpp"
#include "core/program_folders.hpp"
#include "core/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/path_grammar.hpp"
#include "platform/private_temp.hpp"
#include "platform/place_chain.hpp"
#include "platform/program_folder.hpp"
#include "platform/temp_sweep.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::EnvOverride;
using test::Sandbox;

// The game field's example: where the store installs the game, on this system.
std::string game_example() {
  if (test::kOnWindows) return "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition";
  return platform::utf8_of(default_base_dir().parent_path() / "Games" / "Skyrim Special Edition");
}

class FolderHandle : public AppHandle {
 public:
  explicit FolderHandle(std::optional<fs::path> dir) : dir_(std::move(dir)) {}
  void emit(const std::string&, const nlohmann::json&) override {}
  bool open_with_default(const std::string&) override { return false; }
  std::optional<fs::path> resource_dir() const override { return dir_; }
  void exit_process(int) override {}

 private:
  std::optional<fs::path> dir_;
};

// APPDATA names the data folder when it is an absolute folder; otherwise the system's folder for
// application data does (XDG on Linux), never the folder the launcher was started in.
TEST(Paths, AppDataDirFollowsAppdataElseTheSystemsDataFolder) {
  Sandbox sandbox;
  const fs::path home = sandbox.root() / "home";
  const fs::path xdg = sandbox.root() / "xdg-data";
  const fs::path roaming = sandbox.root() / "AppData" / "Roaming";
  struct Case {
    std::optional<std::string> appdata;
    std::optional<std::string> xdg_data_home;
    fs::path expected;  // empty: the system's own roaming folder (Windows)
  };
  const std::string xdg_text = platform::utf8_of(xdg);
  const fs::path by_home = test::kOnWindows ? fs::path() : home / ".local" / "share" / "Tolvane Launcher";
  const fs::path by_xdg = test::kOnWindows ? fs::path() : xdg / "Tolvane Launcher";
  const std::vector<Case> cases = {
      {platform::utf8_of(roaming), xdg_text, roaming / "Tolvane Launcher"},
      {std::nullopt, xdg_text, by_xdg},
      {std::nullopt, std::nullopt, by_home},
      // The XDG rules: a relative XDG_DATA_HOME is not used.
      {std::nullopt, "relative/data", by_home},
      // An empty or relative APPDATA would be the working folder.
      {"", std::nullopt, by_home},
      {"relative", std::nullopt, by_home},
  };
  for (const Case& c : cases) {
    EnvOverride env({{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg_data_home}});
    const fs::path dir = app_data_dir();
    const std::string label = c.appdata.value_or("<unset>") + " / " + c.xdg_data_home.value_or("<unset>");
    if (c.expected.empty()) {
      EXPECT_TRUE(platform::is_absolute_path(dir)) << label << ": " << dir;
      EXPECT_EQ(dir.filename(), "Tolvane Launcher") << label;
    } else {
      EXPECT_EQ(dir, c.expected) << label;
    }
  }
}

// Every entry below root with its permission bits: what a look must leave as it found it.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(platform::generic_utf8_of(it->path()) + " " + std::to_string(test::mode_of(it->path())));
  return out;
}

// A data-folder refusal as the system at hand words it (its Linux text where there is one). The
// sandbox names the data folder through APPDATA, the setting a refusal tells the player to change.
std::string data_folder_refusal(const std::string& key, MessageParams params) {
  const std::string linux_key = key + "Linux";
  const bool worded_for_linux = !test::kOnWindows && translate(linux_key) != linux_key;
  params.emplace_back("variable", "APPDATA");
  return translate(worded_for_linux ? linux_key : key, params);
}

#ifndef _WIN32
// The group named as this account, when there is one: the private group many systems give each
// account.
std::optional<gid_t> users_own_group() {
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = pw ? ::getgrnam(pw->pw_name) : nullptr;
  if (!gr) return std::nullopt;
  return gr->gr_gid;
}
#endif

// The start-up look at the data folder, by what stands at its place. A mode stands for "another
// account can write here"; with root's help (another_account) the folder is a real second
// account's, or its group one that holds another account. A refused folder gets nothing made or
// changed in it.
void expect_data_folder_looks(bool another_account) {
  Sandbox sandbox;
  const fs::path dir = sandbox.data_dir();
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  const auto folder_of_mode = [&](fs::perms mode) {
    return [&dir, mode] {
      fs::create_directory(dir);
      fs::permissions(dir, mode);
      return true;
    };
  };
  using P = fs::perms;
  const P group_writable = P::owner_all | P::group_all | P::others_read | P::others_exec;
  // The group-writable folder in a group of gid (a file's group changes only on Linux).
  const auto group_writable_in = [&](std::optional<unsigned> gid) {
    return [&dir, group_writable, gid] {
      if (!gid) return false;
      fs::create_directory(dir);
      fs::permissions(dir, group_writable);
#ifndef _WIN32
      return ::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid)) == 0;
#else
      return false;
#endif
    };
  };
#ifndef _WIN32
  const std::optional<unsigned> own_group = users_own_group();
#else
  const std::optional<unsigned> own_group;
#endif
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: the case cannot be set up here
    const char* refusal;         // nullptr: the folder is used
    bool posix_modes;            // the case needs POSIX permission bits
    unsigned mode_after = 0;     // checked when not 0
    bool needs_root = false;     // the case is another account's
  };
  const std::vector<Case> cases = {
      {"missing: made under umask 002", [] { return true; }, nullptr, false, 0700},
      {"an earlier version's 0755 folder", folder_of_mode(P::owner_all | P::group_read | P::group_exec |
                                                          P::others_read | P::others_exec),
       nullptr, true, 0755},
      // As umask 002 makes it on desktops that give each account a group of its own.
      {"group-writable in the user's own private group", group_writable_in(own_group), nullptr, true, 0775},
      {"group-writable in a group that holds another account", group_writable_in(65534u), "dataFolder.openToOthers",
       true, 0, true},
      {"anyone may write", folder_of_mode(P::all), "dataFolder.openToOthers", true},
      {"a link to a private folder",
       [&] {
         fs::create_directory(elsewhere);
         return test::make_folder_link(elsewhere, dir);
       },
       "dataFolder.link", false},
      {"a file",
       [&] {
         std::ofstream(dir) << "x";
         return true;
       },
       "dataFolder.notFolder", false},
      {"another account's",
       [&] {
         fs::create_directory(dir);
         fs::permissions(dir, P::owner_all);
         return test::give_to_another_user(dir);
       },
       "dataFolder.otherOwner", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root != another_account || (c.posix_modes && test::kOnWindows)) continue;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(elsewhere, ec);
    if (!c.make()) {
      std::printf("[ skipped  ] %s: cannot be set up here\n", c.what);
      continue;
    }
    const std::set<std::string> before = entries_below(sandbox.root());
#ifndef _WIN32
    const mode_t old_umask = ::umask(002);
#endif
    Status ready = prepare_data_folder();
#ifndef _WIN32
    ::umask(old_umask);
#endif
    if (!c.refusal) {
      EXPECT_TRUE(ready) << ready.error().message;
      if (!test::kOnWindows) {
        EXPECT_EQ(test::mode_of(dir) & 0777, c.mode_after);
      }
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().message, data_folder_refusal(c.refusal, {{"dir", platform::utf8_of(dir)}}));
      EXPECT_EQ(entries_below(sandbox.root()), before) << "nothing is made or changed";
    }
    test::take_back(dir);
  }
}

TEST(Paths, DataFolderIsTheUsersOwnClosedToOthers) { expect_data_folder_looks(false); }

// Needs root's help (the test command's root pass).
TEST(Paths, ADataFolderOfAnotherAccountIsRefused) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a folder to another account needs root";
  expect_data_folder_looks(true);
}

// A data folder whose path runs through a file: the refusal names the file in the way, on every
// system, and nothing is made.
TEST(Paths, ADataFolderBehindAFileNamesTheFile) {
  Sandbox sandbox;
  const fs::path file = sandbox.root() / "settings backup";
  std::ofstream(file) << "x";
  EnvOverride env({{"APPDATA", platform::utf8_of(file / "AppData")}});
  const std::set<std::string> before = entries_below(sandbox.root());
  Status ready = prepare_data_folder();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message,
            data_folder_refusal("dataFolder.throughFile",
                                {{"dir", platform::utf8_of(app_data_dir())}, {"file", platform::utf8_of(file)}}));
  EXPECT_EQ(entries_below(sandbox.root()), before);
}

#ifndef _WIN32
// Every place the launcher finds again by its path is judged from the root down: the data folder
// (named by APPDATA or XDG_DATA_HOME, or through a link), and the temporary folder its private
// folders go in. A folder above that another account may change (here by its mode; with root's
// help, a real second account's) refuses the data folder, naming the folder and who may change
// it, and keeps the private folders out of the temporary folder; nothing is written there. The
// default places pass, also with ~/.local/share writable by the user's own private group.
void expect_places_judged_from_the_root_down(bool another_account) {
  Sandbox sandbox;
  const fs::path open = sandbox.root() / "shared";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  if (another_account) {
    ASSERT_TRUE(test::give_to_another_user(open));
  }
  const std::string who = another_account
                              ? translate("dataFolder.whoAccount", {{"name", ::getpwuid(65534)->pw_name}})
                              : translate("dataFolder.whoEveryone");
  const fs::path mine = sandbox.root() / "mine";
  fs::create_directory(mine);
  fs::create_directory(open / "AppData");
  ASSERT_TRUE(test::make_folder_link(mine, open / "to-mine"));
  ASSERT_TRUE(test::make_folder_link(mine, sandbox.root() / "link-to-mine"));
  const fs::path home = sandbox.root() / "home";
  const std::optional<gid_t> own_group = users_own_group();

  struct Case {
    const char* what;
    std::optional<std::string> appdata, xdg_data_home;
    std::string variable;  // empty: the data folder is used
  };
  const std::vector<Case> cases = {
      {"APPDATA below a folder others may change", platform::utf8_of(open / "AppData"), std::nullopt, "APPDATA"},
      {"XDG_DATA_HOME naming a folder others may change", std::nullopt, platform::utf8_of(open), "XDG_DATA_HOME"},
      {"a link on the way whose own folder others may change", platform::utf8_of(open / "to-mine"), std::nullopt,
       "APPDATA"},
      {"a link on the way in a folder of the user's", platform::utf8_of(sandbox.root() / "link-to-mine"),
       std::nullopt, ""},
      {"the default place", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvOverride env({{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg_data_home}});
    if (c.appdata || c.xdg_data_home) {
      ASSERT_TRUE(platform::utf8_of(app_data_dir()).starts_with(c.appdata.value_or(c.xdg_data_home.value_or(""))));
    } else {
      // As umask 002 leaves it on desktops that give each account a private group.
      const fs::path share = home / ".local" / "share";
      fs::create_directories(share);
      for (const fs::path& made : {home / ".local", share}) {
        fs::permissions(made, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                  fs::perms::others_exec);
        if (own_group) {
          ASSERT_EQ(::chown(made.c_str(), static_cast<uid_t>(-1), *own_group), 0);
        }
      }
      EnvOverride home_env({{"HOME", platform::utf8_of(home)}});
      ASSERT_EQ(app_data_dir(), share / "Tolvane Launcher");
    }
    EnvOverride home_env({{"HOME", platform::utf8_of(home)}});
    const std::set<std::string> before = entries_below(sandbox.root());
    Status ready = prepare_data_folder();
    if (c.variable.empty()) {
      EXPECT_TRUE(ready) << ready.error().message;
      EXPECT_TRUE(platform::seen_plain_folder(app_data_dir()));
      EXPECT_EQ(test::mode_of(app_data_dir()) & 0777, 0700u);
      continue;
    }
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message, translate("dataFolder.openAboveLinux", {{"dir", platform::utf8_of(app_data_dir())},
                                                                           {"above", platform::utf8_of(open)},
                                                                           {"who", who},
                                                                           {"variable", c.variable}}));
    EXPECT_EQ(entries_below(sandbox.root()), before) << "nothing is made or changed";
    // A later taker of the folder (a settings save) does not go through it either.
    std::error_code ec;
    EXPECT_FALSE(platform::make_private_folders(app_data_dir(), ec));
    EXPECT_EQ(entries_below(sandbox.root()), before) << "nothing is made or changed";
  }

  // The temporary folder: a sticky one below the open folder holds no private folder, and an ended
  // run's folder of the user's there (another account may have renamed any folder to its name) is
  // left alone. Once the folder above is closed to others, both happen there again.
  const fs::path tmp = open / "tmp";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  const fs::path ended = tmp / ("tolvane-update-" + std::to_string(test::dead_process_id()) + "-ended");
  ASSERT_TRUE(test::make_temp_folder(ended, false));
  std::ofstream(ended / "notes.txt") << "the player's";
  EnvOverride tmpdir({{"TMPDIR", platform::utf8_of(tmp)}});
  const fs::path data = sandbox.data_dir();
  fs::create_directories(data);
  EXPECT_FALSE(platform::temp_folder_keeps_names());
  auto made = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, data);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parent_path(), data);
  platform::sweep_dead_private_temp_dirs(data);
  EXPECT_TRUE(platform::seen_file(ended / "notes.txt"));

  if (another_account) {
    ASSERT_TRUE(test::take_back(open));
  }
  fs::permissions(open, fs::perms::owner_all);
  EXPECT_TRUE(platform::temp_folder_keeps_names());
  made = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, data);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parent_path(), tmp);
  platform::sweep_dead_private_temp_dirs(data);
  EXPECT_FALSE(platform::seen_entry(ended));
}

TEST(Paths, PlacesAreJudgedFromTheRootDown) { expect_places_judged_from_the_root_down(false); }

// Needs root's help (the test command's root pass).
TEST(Paths, PlacesBelowAFolderOfAnotherAccountAreRefused) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a folder to another account needs root";
  expect_places_judged_from_the_root_down(true);
}

// Sets entries of a path's access ACL with the system's own tool, as a player may on a folder of
// their own; an explicit mask entry among them is kept as given.
void set_acl(const fs::path& path, const std::string& entries, const fs::path& log) {
  test::ChildProcess tool("setfacl", {"-m", entries, "--", path.string()}, log, log);
  ASSERT_TRUE(tool.started());
  ASSERT_EQ(tool.wait_exit(std::chrono::seconds(60)), 0) << entries << ": " << test::read_text(log);
}

// A folder of the player's whose access ACL lets another account or group write (the mode's group
// bits then show the mask, and the folder's group is the player's private group) is open to them:
// the data folder below it is refused naming that account or group, and nothing is made there; the
// data folder itself with such an entry is refused; the temporary folder below it holds no private
// folder and the sweep leaves a folder of the player's there. Read-only entries, entries the mask
// leaves without write, and the player's own entries open nothing.
TEST(Paths, AclEntriesForAnotherAccountOpenAFolder) {
  Sandbox sandbox;
  const fs::path logs = sandbox.root() / "logs";
  fs::create_directory(logs);
  const std::string other = ::getpwuid(65534)->pw_name;
  const std::string other_group = ::getgrgid(65534)->gr_name;
  const std::string player = ::getpwuid(::geteuid())->pw_name;
  const std::optional<gid_t> own_group = users_own_group();
  struct Case {
    std::string entries;
    std::string who;  // empty: no other writer
  };
  std::vector<Case> cases = {
      {"u:" + other + ":rwx", translate("dataFolder.whoAccount", {{"name", other}})},
      {"u:" + other + ":-w-", translate("dataFolder.whoAccount", {{"name", other}})},
      {"g:" + other_group + ":rwx", translate("dataFolder.whoGroup", {{"name", other_group}})},
      {"u:" + other + ":r-x", ""},
      {"u:" + other + ":rwx,g:" + other_group + ":rwx,m::r-x", ""},
      {"u:" + player + ":rwx", ""},
  };
  if (own_group) cases.push_back({"g:" + std::to_string(*own_group) + ":rwx", ""});

  const fs::path above = sandbox.root() / "mine";
  const fs::path tmp = above / "tmp";
  const fs::path own_parent = sandbox.root() / "own";
  const fs::path own = own_parent / "Tolvane Launcher";
  const fs::path data = sandbox.data_dir();
  fs::create_directories(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    std::error_code ec;
    fs::remove_all(above, ec);
    fs::remove_all(own_parent, ec);
    for (const fs::path& folder : {above, tmp, own_parent, own}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    ASSERT_NO_FATAL_FAILURE(set_acl(above, c.entries, logs / "setfacl.txt"));
    ASSERT_NO_FATAL_FAILURE(set_acl(own, c.entries, logs / "setfacl.txt"));
    const fs::path ended = tmp / ("tolvane-update-" + std::to_string(test::dead_process_id()) + "-ended");
    ASSERT_TRUE(test::make_temp_folder(ended, false));
    std::ofstream(ended / "notes.txt") << "the player's";

    {
      // The data folder below the folder.
      EnvOverride env({{"APPDATA", platform::utf8_of(above / "AppData")}});
      const std::set<std::string> before = entries_below(sandbox.root());
      Status ready = prepare_data_folder();
      if (c.who.empty()) {
        EXPECT_TRUE(ready) << ready.error().message;
      } else {
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error().message,
                  translate("dataFolder.openAboveLinux", {{"dir", platform::utf8_of(app_data_dir())},
                                                          {"above", platform::utf8_of(above)},
                                                          {"who", c.who},
                                                          {"variable", "APPDATA"}}));
        EXPECT_EQ(entries_below(sandbox.root()), before) << "nothing is made or changed";
      }
    }
    {
      // The data folder itself.
      EnvOverride env({{"APPDATA", platform::utf8_of(own_parent)}});
      Status ready = prepare_data_folder();
      if (c.who.empty()) {
        EXPECT_TRUE(ready) << ready.error().message;
      } else {
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error().message, data_folder_refusal("dataFolder.openToOthers", {{"dir", platform::utf8_of(own)}}));
      }
    }
    {
      // The temporary folder below it, and the sweep there.
      EnvOverride env({{"TMPDIR", platform::utf8_of(tmp)}});
      EXPECT_EQ(platform::temp_folder_keeps_names(), c.who.empty());
      const auto made = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, data);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->parent_path(), c.who.empty() ? tmp : data);
      platform::sweep_dead_private_temp_dirs(data);
      EXPECT_EQ(platform::seen_entry(ended), !c.who.empty()) << "the sweep of a folder open to others";
      fs::remove_all(*made, ec);
    }
  }
}

// Whether an entry's ACL names anyone beyond its mode, as the system's own tool reads it.
std::string acl_of(const fs::path& path, const fs::path& log) {
  test::ChildProcess tool("getfacl", {"--omit-header", "--absolute-names", "--", path.string()}, log, log);
  EXPECT_TRUE(tool.started());
  EXPECT_EQ(tool.wait_exit(std::chrono::seconds(60)), 0);
  return test::read_text(log);
}

// Below a folder whose default ACL lets another account write, every folder the launcher makes,
// by each of its folder makers, is closed to that account, and so is what another program makes
// in one of them: the launcher's own check takes each (the copy it made is never refused).
TEST(Paths, FoldersTheLauncherMakesAreClosedWhateverTheFolderAboveHandsDown) {
  Sandbox sandbox;
  const fs::path logs = sandbox.root() / "logs";
  fs::create_directory(logs);
  const std::string other = ::getpwuid(65534)->pw_name;
  const fs::path above = sandbox.root() / "shared";
  fs::create_directory(above);
  fs::permissions(above, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(set_acl(above, "d:u:" + other + ":rwx,u:" + other + ":r-x", logs / "setfacl.txt"));

  std::vector<fs::path> made;
  std::error_code ec;
  const fs::path base = above / "Tolvane";
  ASSERT_TRUE(platform::make_player_folders(base, ec)) << ec.message();
  made.push_back(base);
  ASSERT_TRUE(platform::make_folders(base / "skyrim" / "Data", ec)) << ec.message();
  made.insert(made.end(), {base / "skyrim", base / "skyrim" / "Data"});
  ASSERT_TRUE(platform::make_folder(above / "mods", ec)) << ec.message();
  made.push_back(above / "mods");
  ASSERT_TRUE(platform::make_private_folders(above / "data" / "Tolvane Launcher", ec)) << ec.message();
  made.insert(made.end(), {above / "data", above / "data" / "Tolvane Launcher"});
  {
    EnvOverride env({{"TMPDIR", platform::utf8_of(above)}});
    const auto temp = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, sandbox.data_dir());
    ASSERT_TRUE(temp);
    ASSERT_EQ(temp->parent_path(), above);
    made.push_back(*temp);
  }
  for (const fs::path& folder : made) {
    SCOPED_TRACE(folder.string());
    // Another program (7-Zip, Mod Organizer 2) makes a folder inside with every bit asked for.
    const fs::path inner = folder / "inner";
    ASSERT_EQ(::mkdir(inner.c_str(), 0777), 0);
    for (const fs::path& judged : {folder, inner}) {
      const std::string acl = acl_of(judged, logs / "getfacl.txt");
      EXPECT_EQ(acl.find(other), std::string::npos) << judged << ":\n" << acl;
      EXPECT_TRUE(check_program_folder(judged)) << judged;
    }
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
}

// The files the launcher writes into a folder it did not make (the base folder the player chose,
// the game's own folders), when that folder's default ACL lets another account write: by each
// writer, a file of the launcher's is changed by the player alone, and so is its copy of a file
// whose mode lets everyone write (a game folder on a drive mounted 0777). The later judgement of
// what the launcher made takes each.
TEST(Paths, FilesTheLauncherWritesAreClosedWhateverTheFolderHandsDown) {
  Sandbox sandbox;
  const fs::path logs = sandbox.root() / "logs";
  fs::create_directory(logs);
  const std::string other = ::getpwuid(65534)->pw_name;
  const fs::path folder = sandbox.root() / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(set_acl(folder, "d:u:" + other + ":rwx,d:o::rwx", logs / "setfacl.txt"));
  const fs::path open_source = sandbox.root() / "open source.exe";
  std::ofstream(open_source) << "MZ";
  fs::permissions(open_source, fs::perms::all);
  const fs::path kept = folder / "kept.ini";
  std::ofstream(kept) << "[General]\n";
  fs::permissions(kept, fs::perms(0664));

  struct Writer {
    const char* what;
    std::function<bool(const fs::path&)> write;
  };
  const std::vector<Writer> writers = {
      {"a whole file, new", [](const fs::path& to) { return bool(write_file_atomic(to, "x")); }},
      {"a whole file, owner only", [](const fs::path& to) { return bool(write_file_atomic(to, "x", true)); }},
      {"a file rewritten in place of the player's",
       [&](const fs::path&) { return bool(rewrite_file_keeping(kept, "[General]\na=1\n", {folder})); }},
      {"a file made by the rewrite", [&](const fs::path& to) { return bool(rewrite_file_keeping(to, "a", {folder})); }},
      {"a copy, swapped in", [&](const fs::path& to) { return bool(copy_file_atomic(open_source, to)); }},
      {"a copy, in place", [&](const fs::path& to) { return bool(copy_file_in_place(open_source, to)); }},
      {"a temporary file",
       [](const fs::path& to) {
         auto temp = create_temp_beside(to, 0666);
         if (!temp) return false;
         fs::rename(temp.value().path, to);
         return true;
       }},
      {"the log, appended to",
       [](const fs::path& to) {
         std::error_code ec;
         return platform::open_for_append(to, ec).write_all("x", 1);
       }},
  };
  int n = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    const fs::path to = folder / ("written " + std::to_string(++n));
    ASSERT_TRUE(w.write(to));
    const fs::path written = fs::exists(to) ? to : kept;
    std::error_code ec;
    const auto judged = platform::judge_entry(written, ec);
    ASSERT_TRUE(judged) << ec.message();
    EXPECT_EQ(judged->hold, platform::EntryHold::Players) << acl_of(written, logs / "getfacl.txt");
    EXPECT_EQ(test::mode_of(written) & 022, 0u);
  }
}

// The player's private group is theirs alone only while no second group entry shares its id
// (groupadd -o): whoever is in that entry has the group as surely. Root's pass, where the player
// is root and root's group the private one: the second entry, made without members, is refused by
// its name, and the folder is the player's again once it is gone.
TEST(Paths, ASecondGroupEntryWithThePlayersIdIsAnotherWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding a group entry needs root";
  Sandbox sandbox;
  const fs::path logs = sandbox.root() / "logs";
  fs::create_directory(logs);
  const std::optional<gid_t> own_group = users_own_group();
  if (!own_group) GTEST_SKIP() << "the player has no group named as the account";
  const fs::path above = sandbox.root() / "mine";
  fs::create_directory(above);
  fs::permissions(above, fs::perms::owner_all | fs::perms::group_all);
  ASSERT_EQ(::chown(above.c_str(), static_cast<uid_t>(-1), *own_group), 0);
  const fs::path place = above / "Tolvane Launcher";
  ASSERT_EQ(platform::judge_place_chain(place).verdict, platform::ChainVerdict::Safe);

  const std::string second = "tvsecond" + std::to_string(::getpid());
  const auto run = [&](const char* program, std::vector<std::string> args) {
    test::ChildProcess tool(program, args, logs / "tool.txt", logs / "tool.txt");
    return tool.started() && tool.wait_exit(std::chrono::seconds(60)) == 0;
  };
  ASSERT_TRUE(run("groupadd", {"-o", "-g", std::to_string(*own_group), second})) << test::read_text(logs / "tool.txt");
  const platform::PlaceChain shared = platform::judge_place_chain(place);
  // Forced: the id is root's own group's, which groupdel otherwise keeps for its account.
  const bool removed = run("groupdel", {"-f", second});
  EXPECT_EQ(shared.verdict, platform::ChainVerdict::OpenAbove);
  EXPECT_EQ(shared.blocking, above);
  EXPECT_EQ(shared.open_to, platform::OpenTo::Group);
  EXPECT_EQ(shared.who, second);
  ASSERT_TRUE(removed) << test::read_text(logs / "tool.txt");
  EXPECT_EQ(platform::judge_place_chain(place).verdict, platform::ChainVerdict::Safe);
}
#endif

// A player named with letters outside the ANSI code page: the data folder, its settings and its
// log follow APPDATA there, and the base folder's home default follows HOME (Windows has a fixed
// default instead).
TEST(Paths, DataFolderUnderANonAsciiAccount) {
  Sandbox sandbox;
  const fs::path account = sandbox.root() / platform::path_from_utf8("Пётр Jörg");
  const fs::path roaming = account / "AppData" / "Roaming";
  fs::create_directories(roaming);
  EnvOverride env({{"APPDATA", platform::utf8_of(roaming)}, {"HOME", platform::utf8_of(account)}});

  EXPECT_EQ(app_data_dir(), roaming / "Tolvane Launcher");
  EXPECT_TRUE(store_set("language", "ru"));
  log_line("data folder check");
  EXPECT_TRUE(fs::is_regular_file(roaming / "Tolvane Launcher" / "config.json"));
  EXPECT_TRUE(fs::is_regular_file(roaming / "Tolvane Launcher" / "install.log"));
  EXPECT_FALSE(fs::exists(sandbox.data_dir()));
  if (!test::kOnWindows) {
    EXPECT_EQ(default_base_dir(), account / "Tolvane");
  }
}

TEST(Paths, BackendAddressAndServerInfoUrl) {
  struct Case {
    std::optional<std::string> api_url;
    std::string base;
    std::string serverinfo;
    bool checked_ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.tolvane.gg", "https://api.tolvane.gg/api/serverinfo", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/serverinfo", true},
      {"http://localhost:9/", "http://localhost:9/", "http://localhost:9//api/serverinfo", true},
      {"https://example.org", "https://example.org", "https://example.org/api/serverinfo", true},
      test::kOnWindows ? Case{"", "https://api.tolvane.gg", "https://api.tolvane.gg/api/serverinfo", true}
                       : Case{"", "", "/api/serverinfo", false},
      {"http://example.org", "http://example.org", "http://example.org/api/serverinfo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url.value_or("<unset>"));
    Sandbox sandbox;
    EnvOverride env({{"API_URL", c.api_url}});
    EXPECT_EQ(api_base_url(), c.base);
    EXPECT_EQ(serverinfo_url(), c.serverinfo);
    Result<std::string> checked = checked_api_base_url();
    EXPECT_EQ(checked.ok(), c.checked_ok);
    if (checked.ok()) {
      EXPECT_EQ(checked.value(), c.base);
    } else {
      EXPECT_FALSE(checked.error().message.empty());
    }
  }
}

TEST(Paths, BaseDirAndTheFoldersUnderIt) {
  Sandbox sandbox;
  // Windows' fixed default lies in the sandbox's home folder too while tests redirect it.
  const fs::path fallback = platform::path_from_utf8(std::getenv("HOME")) / "Tolvane";
  EXPECT_EQ(default_base_dir(), fallback);

  const std::vector<std::pair<json, fs::path>> cases = {
      {"", fallback},
      {nullptr, fallback},
      {42, fallback},
      {platform::utf8_of(sandbox.root() / "srv" / "games"), sandbox.root() / "srv" / "games"},
      {" " + platform::utf8_of(sandbox.root() / "srv" / "games"), fallback},  // not absolute: not trimmed
  };
  for (const auto& [setting, base] : cases) {
    SCOPED_TRACE(setting.dump());
    EXPECT_TRUE(store_set("baseDirPath", setting));
    EXPECT_EQ(base_dir(), base);
    EXPECT_EQ(isolated_game_dir(), base / "skyrim");
    EXPECT_EQ(mo2_profile_dir(), base / "profiles" / "Tolvane");
    EXPECT_EQ(mo2_downloads_dir(), base / "downloads");
  }
}

// The base folder is where Mod Organizer 2 and the game are started from: one whose longest
// program path (the copy's loader) is past what CreateProcessW takes is refused where it is typed,
// and a stored one is not used (the refused-stored-folder road), while the longest that fits is
// taken. The copy goes into the typed folder's "Tolvane" unless it already is one: that is the
// folder measured, and the refusal tells the longest folder the player may type. A game folder of
// any length is not started from as such.
TEST(Paths, ABaseFolderNoProgramCouldStartFromIsRefused) {
  Sandbox sandbox;
  const platform::LaunchLimits limits = platform::launch_limits();
  const auto loader = [](const fs::path& base) { return base / "Tolvane" / "skyrim" / "skse64_loader.exe"; };
  const std::size_t shortest = platform::launch_path_length(loader(sandbox.root() / "x"));
  ASSERT_LT(shortest, limits.program);
  const fs::path fits = sandbox.root() / std::string(limits.program - shortest + 1, 'x');
  const fs::path too_long = sandbox.root() / std::string(limits.program - shortest + 2, 'x');
  ASSERT_EQ(platform::launch_path_length(loader(fits)), limits.program);

  EXPECT_TRUE(check_typed_folder(platform::utf8_of(fits), "baseDirPath"));
  EXPECT_TRUE(check_typed_folder(platform::utf8_of(too_long), "skyrimPath"));
  const std::string reason =
      translate("folder.tooLongProgram", {{"dir", platform::utf8_of(too_long)},
                                          {"path", platform::utf8_of(loader(too_long))},
                                          {"length", std::to_string(limits.program + 1)},
                                          {"limit", std::to_string(limits.program)},
                                          {"most", std::to_string(platform::launch_path_length(fits))}});
  const Status typed = check_typed_folder(platform::utf8_of(too_long), "baseDirPath");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, reason);

  EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(too_long)));
  EXPECT_EQ(base_dir(), default_base_dir());
  const std::optional<RefusedFolder> refused = refused_stored_folder();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->key, "baseDirPath");
  EXPECT_EQ(refused->reason, reason);
  EXPECT_EQ(stored_folder_warnings()["baseDirPath"], translate("folder.storedRefused", {{"reason", reason}}));
  EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(fits)));
  EXPECT_EQ(base_dir(), fits);

  // Typed ending in Tolvane, the folder is the copy's base as it is: as long as the one above
  // with its Tolvane, it is taken; a letter longer, it is refused in its own lengths.
  EXPECT_TRUE(check_typed_folder(platform::utf8_of(fits / "Tolvane"), "baseDirPath"));
  const Status named = check_typed_folder(platform::utf8_of(too_long / "Tolvane"), "baseDirPath");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message,
            translate("folder.tooLongProgram", {{"dir", platform::utf8_of(too_long / "Tolvane")},
                                                {"path", platform::utf8_of(loader(too_long))},
                                                {"length", std::to_string(limits.program + 1)},
                                                {"limit", std::to_string(limits.program)},
                                                {"most", std::to_string(platform::launch_path_length(fits / "Tolvane"))}}));
}

// A folder setting stored by an earlier version, which checked nothing, is checked wherever it is
// read: one that fails is not used (nor is the working folder); one the system itself reads as a
// sound folder (Windows drops a dot or a space at a name's end, and folds "..") is stored as that
// folder once, since that is where the earlier version kept the player's instance. Both are noted
// for the settings dialog. Linux takes a name ending in a dot or a space as it is.
TEST(Paths, StoredFoldersAreCheckedWhereTheyAreRead) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    const char* what;
    std::string stored;      // below the sandbox's root when it starts with the separator
    std::string on_windows;  // the folder used, below the root ("" for unset)
    std::string on_linux;
    std::string refusal;  // check_typed_folder's message key where this system refuses it
    std::string name;     // the part it names
    std::string fold;     // what the moved-folder note says Windows did
  };
  const bool win = test::kOnWindows;
  const std::string games = sep + "Games" + sep;
  const std::vector<Case> cases = {
      {"sound", games + "Tolvane", games + "Tolvane", games + "Tolvane", "", "", ""},
      {"relative", "Made", "", "", "folder.notAbsolute", "", ""},
      {"relative below", "relative" + sep + "base", "", "", "folder.notAbsolute", "", ""},
      {"drive-relative", "C:Made", "", "", "folder.notAbsolute", "", ""},
      {"a dot at the end", games + "Tolvane.", games + "Tolvane", games + "Tolvane.", "", "Tolvane.",
       translate("folder.foldTrimmed", {{"name", "Tolvane."}})},
      {"dots and a space, mid-path", sep + "Games." + sep + "Tolvane. .", games + "Tolvane",
       sep + "Games." + sep + "Tolvane. .", "", "Games.", translate("folder.foldTrimmed", {{"name", "Games."}})},
      {"a step up", games + ".." + sep + "Tolvane", sep + "Tolvane", "", win ? "" : "folder.nameDottedLinux",
       "..", translate("folder.foldUp")},
      {"a device name", games + "CON" + sep + "Tolvane", "", games + "CON" + sep + "Tolvane",
       win ? "folder.nameAltered" : "", "CON", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const fs::path root = sandbox.root();
    const auto below_root = [&](const std::string& text) {
      return text.empty() || text.front() != sep.front() ? text : platform::utf8_of(root) + text;
    };
    const std::string stored = below_root(c.stored);
    const std::string used = below_root(win ? c.on_windows : c.on_linux);
    // As the earlier version left it: only the file, read at the first use.
    fs::create_directories(sandbox.data_dir());
    std::ofstream(sandbox.data_dir() / "config.json", std::ios::binary)
        << json{{"baseDirPath", stored}, {"skyrimPath", stored}}.dump();
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(base_dir(), used.empty() ? default_base_dir() : platform::path_from_utf8(used));
      EXPECT_EQ(player_game_dir(), platform::path_from_utf8(used));
      EXPECT_EQ(isolated_game_dir(), base_dir() / "skyrim");
    }
    json want = json::object();
    if (!c.refusal.empty()) {
      // Each field's example is a folder of its own kind.
      for (const auto& [key, example] : {std::pair{"baseDirPath", platform::utf8_of(default_base_dir())},
                                         std::pair{"skyrimPath", game_example()}}) {
        MessageParams params{{"dir", stored}};
        if (c.refusal == "folder.notAbsolute")
          params.emplace_back("example", example);
        else
          params.emplace_back("name", c.name);
        want[key] = translate("folder.storedRefused", {{"reason", translate(c.refusal, params)}});
      }
    } else if (used != stored) {
      const std::string why = translate("folder.storedMoved", {{"dir", stored}, {"kept", used}, {"fold", c.fold}});
      want = {{"baseDirPath", why}, {"skyrimPath", why}};
    }
    EXPECT_EQ(stored_folder_warnings(), want);
    // A moved folder is stored once; a refused one stays for the player to see and mend.
    const json file = json::parse(test::read_text(sandbox.data_dir() / "config.json"));
    const std::string kept = c.refusal.empty() ? used : stored;
    EXPECT_EQ(file.value("baseDirPath", ""), kept);
    EXPECT_EQ(file.value("skyrimPath", ""), kept);
    // Said once in the log, however often the folder is read.
    const std::string log = fs::exists(sandbox.data_dir() / "install.log")
                                ? test::read_text(sandbox.data_dir() / "install.log")
                                : std::string();
    std::size_t lines = 0;
    for (std::size_t at = log.find("[settings] baseDirPath"); at != std::string::npos;
         at = log.find("[settings] baseDirPath", at + 1))
      ++lines;
    EXPECT_EQ(lines, want.empty() ? 0u : 1u) << log;
    forget_stored_folder_warning("baseDirPath");
    EXPECT_EQ(stored_folder_warnings().contains("baseDirPath"), false);
  }
}

// Worded for the system at hand: a relative folder is answered with a full one of this system (no
// drive letter on Linux), and on Windows a name ending in a dot or a space says what Windows does
// with it; Linux keeps such a name as it is.
TEST(Paths, RefusalsAreWordedForTheSystemAtHand) {
  Sandbox sandbox;
  const Status relative = check_typed_folder("Tolvane");
  ASSERT_FALSE(relative);
  const std::string text = relative.error().message;
  EXPECT_NE(text.find(platform::utf8_of(default_base_dir())), std::string::npos) << text;
  if (!test::kOnWindows) {
    EXPECT_EQ(text.find("C:"), std::string::npos) << text;
    EXPECT_EQ(text.find("drive"), std::string::npos) << text;
  }
  // A refusal's example is a folder of the field's own kind, a game folder for the game field,
  // and names only what this system has: no Explorer where there is none.
  const std::string base = platform::utf8_of(default_base_dir());
  const std::string trimmed = platform::utf8_of(sandbox.root() / "Games.");
  struct Case {
    std::string text;
    std::string field;
    std::string key;
    MessageParams params;
  };
  // Linux keeps a name ending in a dot or a space as it is.
  EXPECT_EQ(static_cast<bool>(check_typed_folder(trimmed)), !test::kOnWindows);
  const std::string device = test::kOnWindows ? "folder.deviceForm" : "folder.deviceFormLinux";
  std::vector<Case> cases = {
      {"Games", "skyrimPath", "folder.notAbsolute", {{"dir", "Games"}, {"example", game_example()}}},
      {"Games", "baseDirPath", "folder.notAbsolute", {{"dir", "Games"}, {"example", base}}},
      {"\\\\?\\C:\\Games", "skyrimPath", device, {{"dir", "\\\\?\\C:\\Games"}, {"example", game_example()}}},
      {"\\\\.\\C:\\Tolvane", "baseDirPath", device, {{"dir", "\\\\.\\C:\\Tolvane"}, {"example", base}}},
  };
  const std::string stepped = platform::utf8_of(sandbox.root()) + "/../Games";
  if (test::kOnWindows)
    cases.push_back({trimmed, "skyrimPath", "folder.nameTrimmed", {{"dir", trimmed}, {"name", "Games."}}});
  else
    cases.push_back({stepped, "skyrimPath", "folder.nameDottedLinux", {{"dir", stepped}, {"name", ".."}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.text);
    const Status checked = check_typed_folder(c.text, c.field);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, translate(c.key, c.params));
    EXPECT_EQ(checked.error().message.find("Explorer") != std::string::npos, test::kOnWindows && c.key != "folder.notAbsolute");
  }
  EXPECT_NE(game_example(), base);
}

// Windows' shell reads "%1", "%U" and the like in the command it runs for a Nexus link as values of
// its own, and that command names the base folder: on Windows a base folder holding "%" is
// refused with that reason, typed or stored by an earlier version, while a game folder may hold
// one. Linux's own folders hold it (nothing there runs the command).
TEST(Paths, ABaseFolderHoldingAPercentSignIsRefusedOnWindows) {
  Sandbox sandbox;
  const std::string root = platform::utf8_of(sandbox.root());
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  for (const std::string name : {"T 50%2x", "T 100%", "T%USERNAME%z"}) {
    SCOPED_TRACE(name);
    const std::string base = root + sep + name + sep + "Tolvane";
    EXPECT_TRUE(check_typed_folder(root + sep + name, "skyrimPath"));
    const Status typed = check_typed_folder(base, "baseDirPath");
    EXPECT_EQ(static_cast<bool>(typed), !test::kOnWindows);
    if (!test::kOnWindows) continue;
    const std::string reason = translate("folder.namePercent", {{"dir", base}, {"name", name}});
    EXPECT_EQ(typed.error().message, reason);
    EXPECT_TRUE(store_set("baseDirPath", base));
    EXPECT_EQ(base_dir(), default_base_dir());
    const std::optional<RefusedFolder> refused = refused_stored_folder();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, reason);
  }
}

// Windows' own reading of how a path begins, which the C++ library on Windows does not share
// (it takes \\server\share\… for a folder of the current drive): asked on every system.
TEST(PathGrammar, WindowsReadsDrivesSharesAndDevices) {
  using platform::PathForm;
  struct Case {
    std::string text;
    PathForm form;
    std::size_t name_length;
  };
  const std::vector<Case> cases = {
      {"C:\\Tolvane", PathForm::Drive, 2},
      {"c:/Tolvane", PathForm::Drive, 2},
      {"C:\\", PathForm::Drive, 2},
      {"C:Tolvane", PathForm::Relative, 2},  // the drive's current folder
      {"C:", PathForm::Relative, 2},
      {"\\Tolvane", PathForm::Relative, 0},  // the current drive's top
      {"/Tolvane", PathForm::Relative, 0},
      {"Tolvane", PathForm::Relative, 0},
      {"", PathForm::Relative, 0},
      {"\\\\server\\share\\Tolvane", PathForm::Share, 14},
      {"\\\\server\\share", PathForm::Share, 14},
      {"//server/share/Tolvane", PathForm::Share, 14},
      {"\\\\server/share\\", PathForm::Share, 14},
      {"\\\\.server\\share", PathForm::Share, 15},  // a dot that starts a name is a server's
      {"\\\\server", PathForm::Relative, 0},       // no share: no folder
      {"\\\\server\\", PathForm::Relative, 0},
      {"\\\\server\\\\share", PathForm::Relative, 0},
      {"\\\\\\share", PathForm::Relative, 0},
      {"\\\\?\\C:\\Tolvane", PathForm::Device, 0},
      {"\\\\?\\UNC\\server\\share\\Tolvane", PathForm::Device, 0},
      {"\\\\.\\C:\\Tolvane", PathForm::Device, 0},
      {"//?/C:/Tolvane", PathForm::Device, 0},
      {"\\\\?", PathForm::Device, 0},
      {"\\\\.", PathForm::Device, 0},
  };
  for (const Case& c : cases) {
    const platform::PathRoot root = platform::windows_path_root(c.text);
    EXPECT_EQ(root.form, c.form) << c.text;
    EXPECT_EQ(root.name_length, c.name_length) << c.text;
    const std::wstring wide(c.text.begin(), c.text.end());
    EXPECT_EQ(platform::windows_path_root(wide).form, c.form) << c.text;
    EXPECT_EQ(platform::windows_path_root(wide).name_length, c.name_length) << c.text;
    // This system reads a path by the same rules on Windows, by POSIX's here.
    const platform::PathRoot here = platform::path_root(platform::path_from_utf8(c.text));
    if (test::kOnWindows) {
      EXPECT_EQ(here.form, c.form) << c.text;
      EXPECT_EQ(platform::path_root_name(platform::path_from_utf8(c.text)),
                platform::path_from_utf8(c.text.substr(0, c.name_length)));
    } else {
      EXPECT_EQ(here.form, c.text.starts_with("/") ? PathForm::Posix : PathForm::Relative) << c.text;
    }
  }
}

// A folder on a network share is a whole path: typed, it is stored; stored by an earlier version,
// it is used as it is, for the copy and the Mod Organizer 2 instance below it. Linux has no such
// path, so there it is a relative name and refused. Windows' device forms are refused there with
// their own reason; on Linux "//?/…" is a folder from the top like any other.
TEST(Paths, FoldersOnANetworkShareAreWholeAndDeviceFormsAreRefused) {
  const std::string share = "\\\\server\\share\\Tolvane";
  const std::string game = share + "\\Skyrim Special Edition";
  Sandbox sandbox;
  const std::string example = platform::utf8_of(default_base_dir());
  for (const std::string& typed : {share, game, std::string("//server/share/Tolvane")}) {
    const Status checked = check_typed_folder(typed);
    // "//server/share" is a folder from the top here as well.
    if (test::kOnWindows || typed.starts_with("/")) {
      EXPECT_TRUE(checked) << typed << ": " << (checked ? "" : checked.error().message);
    } else {
      ASSERT_FALSE(checked) << typed;
      EXPECT_EQ(checked.error().message, translate("folder.notAbsolute", {{"dir", typed}, {"example", example}}));
    }
  }
  fs::create_directories(sandbox.data_dir());
  std::ofstream(sandbox.data_dir() / "config.json", std::ios::binary)
      << json{{"baseDirPath", share}, {"skyrimPath", game}}.dump();
  if (test::kOnWindows) {
    // Completed and folded as the system does, never put on the current drive.
    std::error_code ec;
    EXPECT_EQ(platform::absolute_path(platform::path_from_utf8(share), ec), platform::path_from_utf8(share));
    EXPECT_EQ(platform::normal_path(platform::path_from_utf8(share + "\\.\\skyrim\\..\\..\\..\\x")),
              platform::path_from_utf8("\\\\server\\share\\x"));
    const fs::path base = platform::path_from_utf8(share);
    EXPECT_EQ(base_dir(), base);
    EXPECT_EQ(isolated_game_dir(), platform::path_from_utf8(share + "\\skyrim"));
    EXPECT_EQ(mo2_profile_dir(), platform::path_from_utf8(share + "\\profiles\\Tolvane"));
    EXPECT_EQ(mo2_downloads_dir(), platform::path_from_utf8(share + "\\downloads"));
    EXPECT_EQ(player_game_dir(), platform::path_from_utf8(game));
    EXPECT_EQ(stored_folder_warnings(), json::object());
  } else {
    EXPECT_EQ(base_dir(), default_base_dir());
    EXPECT_EQ(player_game_dir(), fs::path());
  }
  const json file = json::parse(test::read_text(sandbox.data_dir() / "config.json"));
  EXPECT_EQ(file["baseDirPath"], share);
  EXPECT_EQ(file["skyrimPath"], game);

  for (const std::string device :
       {"\\\\?\\C:\\Tolvane", "\\\\.\\C:\\Tolvane", "\\\\?\\UNC\\server\\share\\Tolvane", "//?/C:/Tolvane"}) {
    const Status checked = check_typed_folder(device);
    if (!test::kOnWindows && device.starts_with("/")) {
      EXPECT_TRUE(checked) << device;
      continue;
    }
    ASSERT_FALSE(checked) << device;
    EXPECT_EQ(checked.error().message,
              translate(test::kOnWindows ? "folder.deviceForm" : "folder.deviceFormLinux",
                        {{"dir", device}, {"example", example}}));
    reset_stored_folder_warnings_for_tests();
    EXPECT_TRUE(store_set("baseDirPath", device));
    EXPECT_EQ(base_dir(), default_base_dir()) << device;
    EXPECT_EQ(stored_folder_warnings()["baseDirPath"],
              translate("folder.storedRefused", {{"reason", checked.error().message}}));
  }
}

// On Windows the characters Windows takes in no name are refused where the folder is typed and
// where a stored one is read, naming the character: the copy would fail on them later with
// "Invalid name". A colon is the drive's alone. Linux takes them all in a name, and a folder an
// earlier version used with them stays in use.
TEST(Paths, NamesWindowsNeverTakesAreRefusedOnWindows) {
  Sandbox sandbox;
  const std::string games = platform::utf8_of(sandbox.root() / "Games");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    std::string name;
    std::string shown;  // the character as the message names it
  };
  const std::vector<Case> cases = {
      {"Tol?vane", "?"}, {"Tol*vane", "*"}, {"<Tolvane", "<"},      {"Tolvane>", ">"},
      {"Tol|vane", "|"}, {"\"Tolvane\"", "\""}, {"Tol:vane", ":"}, {"Tolvane:x", ":"},
  };
  for (const Case& c : cases) {
    for (const std::string& dir : {games + sep + c.name, games + sep + c.name + sep + "Mods"}) {
      SCOPED_TRACE(dir);
      const Status checked = check_typed_folder(dir);
      reset_stored_folder_warnings_for_tests();
      if (!test::kOnWindows) {
        EXPECT_TRUE(checked);
        EXPECT_TRUE(store_set("baseDirPath", dir));
        EXPECT_EQ(base_dir(), platform::path_from_utf8(dir));
        EXPECT_EQ(stored_folder_warnings(), json::object());
        continue;
      }
      ASSERT_FALSE(checked);
      const std::string why =
          c.shown == ":" ? translate("folder.nameColon", {{"dir", dir}, {"name", c.name}})
                         : translate("folder.nameInvalid", {{"dir", dir}, {"name", c.name}, {"char", c.shown}});
      EXPECT_EQ(checked.error().message, why);
      reset_stored_folder_warnings_for_tests();
      EXPECT_TRUE(store_set("baseDirPath", dir));
      EXPECT_EQ(base_dir(), default_base_dir());
      EXPECT_EQ(stored_folder_warnings()["baseDirPath"], translate("folder.storedRefused", {{"reason", why}}));
    }
  }
  // The drive's own colon is no part of a name; every other character is a name's.
  for (const std::string& dir : {games, games + sep + "Tolvane's #1 (x64) & more", games + sep + "Пётр+éß"}) {
    EXPECT_TRUE(check_typed_folder(dir)) << dir;
  }
}

// A folder is written into ModOrganizer.ini, the profile files and the game's INI files, one line
// each: a line feed, a carriage return or another control character in its name is refused on
// every system, typed or stored, with the character and what to type instead. A stored one is
// not used and stays stored for the player to mend. DEL and the controls past U+007F are text to
// Windows and reach Mod Organizer 2 as they are: a folder holding them stays in use.
TEST(Paths, AControlCharacterInAFolderNameIsRefusedOnEverySystem) {
  Sandbox sandbox;
  const std::string games = platform::utf8_of(sandbox.root() / "Games");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    std::string name;
    std::string code;   // as the message names it
    std::string shown;  // the name as the Linux message shows it
  };
  const std::vector<Case> cases = {
      {"Tol\nvane", "U+000A", "Tol\u240Avane"},
      {"Tol\rvane", "U+000D", "Tol\u240Dvane"},
      {"Tolvane\r\n", "U+000D", "Tolvane\u240D\u240A"},
      {"Tol\tvane", "U+0009", "Tol\u2409vane"},
      {"\x1b[0mTolvane", "U+001B", "\u241B[0mTolvane"},
      {"Tol\x01vane", "U+0001", "Tol\u2401vane"},
  };
  for (const Case& c : cases) {
    for (const char* key : {"baseDirPath", "skyrimPath"}) {
      for (const std::string& below : {std::string(), sep + "Mods"}) {
        const std::string dir = games + sep + c.name + below;
        SCOPED_TRACE(std::string(key) + " " + c.shown + below);
        const std::string why =
            test::kOnWindows
                ? translate("folder.nameInvalid", {{"dir", games + sep + c.shown + below}, {"name", c.shown}, {"char", c.code}})
                : translate("folder.nameControlLinux",
                            {{"dir", games + sep + c.shown + below},
                             {"name", c.shown},
                             {"char", c.code},
                             {"example", std::string(key) == "skyrimPath" ? game_example()
                                                                          : platform::utf8_of(default_base_dir())}});
        const Status checked = check_typed_folder(dir, key);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, why);
        EXPECT_EQ(checked.error().message.find_first_of("\r\n"), std::string::npos) << "the reason is one line";
        reset_stored_folder_warnings_for_tests();
        EXPECT_TRUE(store_set(key, dir));
        EXPECT_EQ(stored_folder(key), "");
        EXPECT_EQ(stored_folder_refusal(key), why);
        EXPECT_EQ(stored_folder_warnings()[key], translate("folder.storedRefused", {{"reason", why}}));
        EXPECT_EQ(store_get_string(key), dir) << "a refused folder stays stored for the player to mend";
        EXPECT_TRUE(store_set(key, ""));
      }
    }
  }
  reset_stored_folder_warnings_for_tests();
  for (const std::string& name : {std::string("Tol\x7Fvane"), std::string("Tol\xC2\x85vane"), std::string("Tol\xC2\x9Fvane")}) {
    const std::string dir = games + sep + name;
    EXPECT_TRUE(check_typed_folder(dir)) << dir;
    EXPECT_TRUE(store_set("baseDirPath", dir));
    EXPECT_EQ(base_dir(), platform::path_from_utf8(dir));
  }
  EXPECT_EQ(stored_folder_warnings(), json::object());
}

TEST(Paths, EffectiveGameDir) {
  struct Case {
    const char* name;
    json isolated;
    bool exe_present;
    json skyrim_path;
    bool expect_isolated;  // else skyrim_path as text
  };
  const std::vector<Case> cases = {
      {"copy in use", true, true, "/games/sse", true},
      {"copy missing its exe", true, false, "/games/sse", false},
      {"text true does not count", "true", true, "/games/sse", false},
      {"isolation off", false, true, "/games/sse", false},
      {"nothing known", true, false, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // A player's folder is absolute on the system at hand ("/games/sse" has no drive on Windows).
    const json skyrim_path =
        c.skyrim_path == "/games/sse" ? json(platform::utf8_of(sandbox.root() / "games" / "sse")) : c.skyrim_path;
    EXPECT_TRUE(store_set_many({{"baseDirPath", platform::utf8_of(sandbox.root() / "base")},
                    {"isolatedGame", c.isolated},
                    {"skyrimPath", skyrim_path}}));
    fs::create_directories(isolated_game_dir());
    if (c.exe_present) std::ofstream(isolated_game_dir() / "SkyrimSE.exe") << "MZ";
    EXPECT_EQ(isolated_game_present(), c.exe_present);
    fs::path expected = c.expect_isolated ? isolated_game_dir()
                                          : platform::path_from_utf8(skyrim_path.is_string() ? skyrim_path.get<std::string>() : "");
    EXPECT_EQ(effective_game_dir(), expected);
  }
}

TEST(Paths, ActiveServerAndQuery) {
  struct Case {
    const char* name;
    json servers;
    json active_id;
    std::optional<json> expect_active_id;
    std::string query;
  };
  const json ab = json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}});
  const std::vector<Case> cases = {
      {"empty list", json::array(), "a", std::nullopt, ""},
      {"no list", nullptr, "a", std::nullopt, ""},
      {"list is an object", json{{"id", "a"}}, "a", std::nullopt, ""},
      {"second server", ab, "b", "b", "?server=b"},
      {"first server", ab, "a", "a", ""},
      {"unknown id", ab, "zzz", "a", ""},
      {"empty id", ab, "", "a", ""},
      {"id not text", ab, 2, "a", ""},
      {"form encoding", json::array({{{"id", "a"}}, {{"id", "my server/2"}}}), "my server/2", "my server/2",
       "?server=my+server%2F2"},
      {"unreserved and utf-8", json::array({{{"id", "a"}}, {{"id", "\xC3\xA9*-._~&="}}}), "\xC3\xA9*-._~&=",
       "\xC3\xA9*-._~&=", "?server=%C3%A9*-._%7E%26%3D"},
      {"first id not text", json::array({{{"id", 1}}, {{"id", "b"}}}), "b", "b", ""},
      {"matching entry after odd ones", json::array({5, {{"id", 3}}, {{"id", "c"}}}), "c", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    EXPECT_TRUE(store_set_many({{"cachedServers", c.servers}, {"activeServerId", c.active_id}}));
    std::optional<ServerEntry> active = active_server();
    ASSERT_EQ(active.has_value(), c.expect_active_id.has_value());
    if (active) {
      EXPECT_EQ((*active)["id"], *c.expect_active_id);
    }
    EXPECT_EQ(server_query(), c.query);
  }

  Sandbox sandbox;
  EXPECT_TRUE(store_set_many({{"cachedServers", ab}, {"activeServerId", "b"}}));
  EXPECT_EQ(active_server(), ab[1]) << "the whole stored entry comes back";
}

TEST(Paths, ReadLoadOrder) {
  using Order = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::optional<json>, Order>> cases = {
      {std::nullopt, std::nullopt},
      {json{{"name", "x"}}, std::nullopt},
      {json{{"loadOrder", "Skyrim.esm"}}, std::nullopt},
      {json::array({"Skyrim.esm"}), std::nullopt},
      {json{{"loadOrder", json::array()}}, std::vector<std::string>{}},
      {json{{"loadOrder", {"Skyrim.esm", 5, nullptr, "Update.esm"}}},
       std::vector<std::string>{"Skyrim.esm", "Update.esm"}},
  };
  for (const auto& [info, expected] : cases) {
    EXPECT_EQ(read_load_order(info), expected) << (info ? info->dump() : "<none>");
  }
}

TEST(Paths, ResourcesDirPrefersTheProgramFolderWithAKeyMap) {
  Sandbox sandbox;
  const fs::path build_tree = fs::path(TOLVANE_SOURCE_DIR) / "resources";
  EXPECT_EQ(resources_dir(), build_tree) << "no application handle";

  fs::path beside = sandbox.root() / "program";
  fs::create_directories(beside);
  set_global_app_handle(std::make_shared<FolderHandle>(beside));
  EXPECT_EQ(resources_dir(), build_tree) << "no controlmap.txt beside the program";

  std::ofstream(beside / "controlmap.txt") << "";
  EXPECT_EQ(resources_dir(), beside);

  reset_global_app_handle_for_tests();
  set_global_app_handle(std::make_shared<FolderHandle>(std::nullopt));
  EXPECT_EQ(resources_dir(), build_tree) << "the shell cannot name its folder";
}

}  // namespace
}  // namespace tolvane
