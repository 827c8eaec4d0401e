#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "mo2/commands.hpp"
#include "mo2/install_only.hpp"
#include "mo2/instance.hpp"
#include "mo2/launch.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/release.hpp"
#include "mo2_test_util.hpp"
#include "support/own_current_user.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Mo2Sandbox;

// Waits for the record a started program writes (the program runs on its own and renames the
// finished record into place).
bool wait_for_file(const fs::path& p) {
  return test::eventually([&] { return fs::exists(p); });
}

TEST(Mo2Commands, TheThreeCommandsAreListed) {
  const auto commands = mo2_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].name, "mo2_status");
  EXPECT_EQ(commands[1].name, "mo2_open");
  EXPECT_EQ(commands[2].name, "install_mo2_only");
  EXPECT_EQ(commands[2].runs, RunKind::Task);
}

TEST(Mo2Commands, StatusCountsModFolders) {
  Mo2Sandbox box;
  EXPECT_EQ(mo2_status(), (json{{"installed", false}, {"modCount", 0}, {"root", box.base().string()}, {"version", "2.5.2"}}));
  Mo2Sandbox::put(mo2_mods_dir() / "A" / "meta.ini", "");
  Mo2Sandbox::put(mo2_mods_dir() / "B" / "meta.ini", "");
  Mo2Sandbox::put(mo2_mods_dir() / "stray.txt", "");
  Mo2Sandbox::put(mo2_exe_path(), "");
  EXPECT_EQ(mo2_status()["modCount"], 2);
  EXPECT_EQ(mo2_status()["installed"], true);
}

TEST(Mo2Commands, OpenAndLaunchStartTheProgramDetached) {
  TOLVANE_SKIP_ON_WINDOWS("its stand-in ModOrganizer.exe is a /bin/sh script");
  Mo2Sandbox box;
  EXPECT_EQ(mo2_open(), (json{{"error", "MO2 is not installed."}, {"success", false}}));
  EXPECT_EQ(launch_via_mo2(box.root() / "g"), "MO2 is not installed - run Install MO2 under Troubleshooting.");
  const fs::path record = box.root() / "argv.txt";
  test::make_script(mo2_exe_path(), "printf '%s|' \"$@\" > '" + record.string() + ".tmp'; pwd >> '" + record.string() +
                                        ".tmp'; mv '" + record.string() + ".tmp' '" + record.string() + "'");
  EXPECT_EQ(mo2_open(), (json{{"success", true}}));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(test::slurp(record), "-p|Tolvane|" + box.base().string() + "\n");
  fs::remove(record);

  // Without the SKSE entry and without a game folder: no shortcut.
  EXPECT_EQ(launch_via_mo2(""), "The MO2 SKSE shortcut is missing from ModOrganizer.ini - run Repair Modlist to repair it.");
  ASSERT_EQ(launch_via_mo2(box.root() / "g"), std::nullopt);
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(test::slurp(record), "-p|Tolvane|moshortcut://:SKSE|" + box.base().string() + "\n");
  EXPECT_TRUE(has_skse_executable(box.base() / "ModOrganizer.ini"));
}

using test::OwnCurrentUser;

// The handler's command line as the registry holds it: the stand-in file here, HKCU on Windows.
std::vector<std::string> registered_nxm_command() {
  const auto value = platform::registry_read("HKCU\\Software\\Classes\\nxm\\shell\\open\\command", "");
  return value ? value->strings : std::vector<std::string>{};
}

std::vector<std::string> nxm_command_for(const fs::path& base) {
  std::string handler = platform::utf8_of(base / "nxmhandler.exe");
  for (char& c : handler)
    if (c == '/') c = '\\';
  return {"\"" + handler + "\" \"%1\""};
}

TEST(Mo2Commands, NxmHandlerGoesToTheRegistry) {
  OwnCurrentUser own_registry;
  Mo2Sandbox box;
  test::EnvOverride env({{"TOLVANE_REGISTRY", platform::utf8_of(box.root() / "registry.json")}});
  register_nxm_handler();
  EXPECT_EQ(test::slurp(box.base() / "nxmhandler.ini"),
            "[handlers]\r\nsize=1\r\n1\\games=skyrimse\r\n1\\executable=" + platform::generic_utf8_of(box.base()) +
                "/ModOrganizer.exe\r\n1\\arguments=\r\n");
  EXPECT_EQ(registered_nxm_command(), nxm_command_for(box.base()));
  const auto protocol = platform::registry_read("HKCU\\Software\\Classes\\nxm", "URL Protocol");
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->strings, std::vector<std::string>{""});
}

// A command line split as CommandLineToArgvW splits it: the program's path, when quoted, runs to
// the next quote with every backslash kept; after it, 2n backslashes and a quote give n and open
// or close a quoted part, 2n+1 and a quote give n and the quote itself, "" inside quotes a quote.
std::vector<std::string> windows_split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const std::size_t end = line.find('"', 1);
    program = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

// The registered command read back as Windows splits it gives the handler's path and the link,
// whatever the base folder holds; a folder whose name the command cannot say (a quote, or a "%"
// the shell takes for its own value) registers nothing and says why.
TEST(Mo2Commands, NxmCommandSplitsAsWindowsSplitsIt) {
  TOLVANE_SKIP_ON_WINDOWS("a quote and a percent in a base folder are names Linux holds; Windows refuses them");
  OwnCurrentUser own_registry;
  Mo2Sandbox box;
  test::EnvOverride env({{"TOLVANE_REGISTRY", platform::utf8_of(box.root() / "registry.json")}});
  struct Case {
    std::string folder;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"T 50 x", true},       {"J\xC3\xB6rg; Mods, 2", true}, {"a\\b\\", true}, {" lead", true},
      {"T 50%2x", false},     {"T 100%", false},              {"T%USERNAME%z", false}, {"Say \"hi\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove(box.root() / "registry.json");
    const fs::path base = box.root() / platform::path_from_utf8(c.folder) / "Tolvane";
    fs::create_directories(base);
    ASSERT_TRUE(store_set("baseDirPath", platform::utf8_of(base)));
    ASSERT_EQ(base_dir(), base);
    register_nxm_handler();
    std::string handler = platform::utf8_of(base / "nxmhandler.exe");
    for (char& ch : handler)
      if (ch == '/') ch = '\\';
    const std::vector<std::string> command = registered_nxm_command();
    if (!c.registered) {
      EXPECT_TRUE(command.empty());
      const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
      EXPECT_NE(log.find("[mo2] nxm handler not registered: " + handler + " holds"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(windows_split(command[0]), (std::vector<std::string>{handler, "%1"})) << command[0];
  }
}

TEST(Mo2Commands, NxmRegistrationFailureLogsTheSystemsReason) {
  TOLVANE_SKIP_ON_WINDOWS("Windows writes the real registry, not the TOLVANE_REGISTRY stand-in");
  Mo2Sandbox box;
  // The stand-in's file lies below a plain file: no write can succeed.
  Mo2Sandbox::put(box.root() / "plain", "x");
  test::EnvOverride env({{"TOLVANE_REGISTRY", (box.root() / "plain" / "registry.json").string()}});
  register_nxm_handler();
  const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("[mo2] nxm handler registration failed: " + std::string(std::strerror(ENOTDIR)) + "\n"),
            std::string::npos)
      << log;
}

class InstallOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    INSTALL_BUSY = false;
    server.server().Get("/mo2.7z", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::slurp(archive), "application/octet-stream");
    });
    server.start();
    archive = test::make_archive(box.root() / "fixtures" / "mo2.7z", {{"ModOrganizer.exe", "new exe"},
                                                                       {"uibase.dll", "new dll"},
                                                                       {"plugins/new.dll", "n"},
                                                                       {"mods/readme.txt", "r"},
                                                                       {".mo2-integrity.json", "{}"}});
    env = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_MO2_URL", server.url("/mo2.7z")},
        {"TOLVANE_MO2_SHA256", test::sha256_of_file(archive)},
        {"API_URL", server.url("")},
        {"TOLVANE_REGISTRY", (box.root() / "registry.json").string()}});
  }
  void TearDown() override { INSTALL_BUSY = false; }
  Mo2Sandbox box;
  test::LoopbackServer server;
  fs::path archive;
  std::unique_ptr<test::EnvOverride> env;
};

TEST_F(InstallOnly, BusyAndPlacementChecksComeFirst) {
  INSTALL_BUSY = true;
  EXPECT_EQ(install_mo2_only(json::object()),
            (json{{"error", "An install is already running - cancel it first."}, {"success", false}}));
  EXPECT_TRUE(INSTALL_BUSY.load());
  INSTALL_BUSY = false;

  EXPECT_TRUE(store_set("skyrimPath", box.root().string()));
  EXPECT_EQ(install_mo2_only(json::object())["error"],
            "The install location is inside your Skyrim folder - pick one outside it in Settings before repairing MO2.");
  EXPECT_FALSE(INSTALL_BUSY.load());
  EXPECT_TRUE(store_set("skyrimPath", ""));
  platform::set_process_probe_for_tests([](const std::string& n) { return n == "ModOrganizer.exe"; });
  EXPECT_EQ(install_mo2_only(json::object())["error"], "Mod Organizer 2 is running - close it before repairing.");
  platform::set_process_probe_for_tests([](const std::string&) { return false; });
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(INSTALL_BUSY.load());
}

TEST_F(InstallOnly, IsolatedWithoutCopyInstallsOnly) {
  EXPECT_TRUE(store_set("isolatedGame", true));
  EXPECT_EQ(install_mo2_only(json{{"force", "yes"}}), (json{{"success", true}}));
  EXPECT_TRUE(mo2_exe_exists());
  EXPECT_FALSE(fs::exists(box.base() / "ModOrganizer.ini"));
  EXPECT_FALSE(INSTALL_BUSY.load());
}

TEST_F(InstallOnly, ForcedRepairReplacesOnlyTheProgramsOwnEntries) {
  OwnCurrentUser own_registry;
  EXPECT_TRUE(store_set("isolatedGame", false));
  const fs::path game = box.root() / "game";
  Mo2Sandbox::put(game / "SkyrimSE.exe", "game");
  EXPECT_TRUE(store_set("skyrimPath", game.string()));
  const fs::path b = box.base();
  Mo2Sandbox::put(b / "ModOrganizer.exe", "old exe");
  Mo2Sandbox::put(b / "portable.txt", "");
  Mo2Sandbox::put(b / "plugins" / "old.dll", "o");
  Mo2Sandbox::put(b / "mods" / "Mine" / "a.esp", "mine");
  Mo2Sandbox::put(b / "player-notes.txt", "notes");
  Mo2Sandbox::put(b / ".mo2-integrity.json", "old stamp");
  EXPECT_EQ(install_mo2_only(json{{"force", true}}), (json{{"success", true}}));
  EXPECT_FALSE(fs::exists(b / "plugins" / "old.dll"));
  EXPECT_EQ(test::slurp(b / "plugins" / "new.dll"), "n");
  EXPECT_EQ(test::slurp(b / "mods" / "Mine" / "a.esp"), "mine");
  EXPECT_EQ(test::slurp(b / "player-notes.txt"), "notes");
  EXPECT_EQ(test::slurp(b / "ModOrganizer.exe"), "new exe");
  EXPECT_EQ((*read_mo2_stamp())["version"], "2.5.2");
  // The instance is set up without a load order (the backend had none).
  EXPECT_TRUE(has_skse_executable(b / "ModOrganizer.ini"));
  EXPECT_TRUE(fs::exists(b / "nxmhandler.ini"));
  EXPECT_EQ(registered_nxm_command(), nxm_command_for(b));
  EXPECT_FALSE(INSTALL_BUSY.load());
}


// What another account could do to the programs the launcher starts as the player: change the
// base folder they are in (its mode, its owner) or put another program in ModOrganizer.exe's
// place. None of it ever gets a program started, or Mod Organizer 2 installed, or the Nexus
// handler registered there.
#ifndef _WIN32
namespace {

struct StartRecord {
  fs::path file;
  // A ModOrganizer.exe stand-in that leaves the record when started; `extra` changes its size.
  void put_program(const std::string& extra = "") const {
    test::make_script(mo2_exe_path(), "touch '" + file.string() + "'" + extra);
  }
};

void expect_nothing_started_or_installed(const StartRecord& record, const std::string& reason) {
  EXPECT_EQ(mo2_open(), (json{{"error", reason}, {"success", false}}));
  EXPECT_EQ(launch_via_mo2(""), std::optional<std::string>(reason));
  EXPECT_EQ(ensure_mo2(nullptr).error().message, reason);
  EXPECT_FALSE(platform::seen_entry(base_dir() / MO2_STAMP_FILE)) << "a stamp made from what is there";
  register_nxm_handler();
  EXPECT_TRUE(registered_nxm_command().empty());
  EXPECT_FALSE(platform::seen_entry(base_dir() / "nxmhandler.ini"));
  EXPECT_FALSE(platform::seen_entry(record.file)) << "a program was started";
}

}  // namespace

TEST(Mo2Programs, AreStartedOnlyFromThePlayersOwnFolderAndAsStamped) {
  Mo2Sandbox box;
  test::EnvOverride env({{"TOLVANE_REGISTRY", platform::utf8_of(box.root() / "registry.json")},
                         {"TOLVANE_MO2_URL", "http://127.0.0.1:9/never-fetched.7z"}});
  const StartRecord record{box.root() / "started"};
  record.put_program();
  Mo2Sandbox::put(base_dir() / "ModOrganizer.ini", "");
  write_mo2_stamp();
  // The installed program starts.
  ASSERT_EQ(mo2_open(), (json{{"success", true}}));
  ASSERT_TRUE(wait_for_file(record.file));
  fs::remove(record.file);

  // Another program in its place: never started, whatever starts it.
  record.put_program("; echo replaced");
  const std::string changed = translate("mo2.programsChanged", {{"dir", platform::utf8_of(base_dir())}});
  EXPECT_EQ(mo2_open(), (json{{"error", changed}, {"success", false}}));
  EXPECT_EQ(launch_via_mo2(""), std::optional<std::string>(changed));
  EXPECT_FALSE(platform::seen_entry(record.file));

  // The installed program again, in a folder every account may write in.
  record.put_program();
  fs::permissions(base_dir(), fs::perms::all);
  fs::remove(base_dir() / MO2_STAMP_FILE);
  expect_nothing_started_or_installed(
      record, translate("programFolder.openToOthersLinux", {{"dir", platform::utf8_of(base_dir())}}));
}

// Needs root's help (the test command's root pass): the base folder made by another account,
// open to every account.
TEST(Mo2Programs, ABaseFolderOfAnotherAccountIsNeverStartedFromOrInstalledInto) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a folder to another account needs root";
  Mo2Sandbox box;
  test::EnvOverride env({{"TOLVANE_REGISTRY", platform::utf8_of(box.root() / "registry.json")},
                         {"TOLVANE_MO2_URL", "http://127.0.0.1:9/never-fetched.7z"}});
  const StartRecord record{box.root() / "started"};
  record.put_program();
  Mo2Sandbox::put(base_dir() / "ModOrganizer.ini", "");
  fs::permissions(base_dir(), fs::perms::all);
  ASSERT_TRUE(test::give_to_another_user(base_dir()));
  expect_nothing_started_or_installed(
      record, translate("programFolder.otherOwnerLinux", {{"dir", platform::utf8_of(base_dir())}}));
}
#endif

}  // namespace
}  // namespace tolvane
