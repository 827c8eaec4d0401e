// Data folders as earlier builds wrote them (tests/upgrade: each one's config.json and record of its
// own downloads, made by that build's own flows; tests/upgrade/README.md names the build), each
// started by this build as a player starts it, and PLAY pressed: the demo world's Mod Organizer 2
// archive and mod archives are extracted for real by 7-Zip into the stored folder, so a change
// that breaks 7-Zip, the INI or the record on a stored form fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "harness.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

// The earlier builds' data folders here are the Linux builds'.
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

enum class Outcome {
  Installs,   // the stored folders are used: the earlier copy reused, the instance and mods installed there
  Refused,    // a stored folder this build does not use: shown with its reason, PLAY makes nothing
  PointedTo,  // an earlier data folder this build may not trust: left untouched, its place told
};

struct Row {
  std::string fixture;  // under tests/upgrade
  std::string data;     // the earlier data folder, below the machine's root
  fs::perms mode;       // the earlier data folder's mode, as the player's umask made it
  Outcome outcome;
  bool copied = true;  // the earlier build made its game copy (it made none where 7-Zip failed first)
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.fixture; }

constexpr fs::perms kClosed = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kGroupWritable = kClosed | fs::perms::group_write;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Every entry name under dir, one level.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(platform::utf8_of(e.path().filename()));
  return names;
}

bool install_ended(const Event& e) { return e.name == "install:complete"; }

// Whether the account's own group is its private one (named as the account, no other member), as
// desktops with umask 002 give it: a folder that group may write is the player's.
bool own_group_is_private() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  const struct group* gr = ::getgrgid(::getegid());
  return pw && gr && std::string(pw->pw_name) == gr->gr_name && (!gr->gr_mem || !gr->gr_mem[0]);
}

class Upgrade : public ::testing::TestWithParam<Row> {
 protected:
  test::TempDir temp_;
};

TEST_P(Upgrade, AnEarlierDataFolderStartsWithNothingDroppedCopiedOrOverwritten) {
  const Row& row = GetParam();
  // A group-writable earlier folder is taken over when the group is the player's private one.
  const Outcome outcome =
      row.mode == kGroupWritable && own_group_is_private() ? Outcome::Installs : row.outcome;
  const fs::path fixture = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "upgrade" / row.fixture;
  Machine m(temp_.path() / "machine");
  const std::string root_text = platform::utf8_of(m.root);
  const auto in_root = [&](const std::string& text) { return replaced(text, "{root}", root_text); };

  // What the earlier build left: its settings and record, its game copy (marked as copied), the
  // archives its run left in the downloads folder, and the game where its settings name it.
  const std::string config_text = in_root(test::read_text(fixture / "config.json"));
  const json config = json::parse(config_text);
  const fs::path earlier = m.root / row.data;
  fs::create_directories(earlier);
  std::ofstream(earlier / "config.json", std::ios::binary) << config_text;
  fs::permissions(earlier / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  if (fs::exists(fixture / "own-downloads.json"))
    std::ofstream(earlier / "own-downloads.json", std::ios::binary)
        << in_root(test::read_text(fixture / "own-downloads.json"));
  fs::permissions(earlier, row.mode);
  const std::string stored_game = config["skyrimPath"].get<std::string>();
  const std::string stored_base = config["baseDirPath"].get<std::string>();
  const fs::path game = platform::path_from_utf8(stored_game);
  const fs::path base = platform::path_from_utf8(stored_base);
  if (game.is_absolute() && !fs::exists(game / "SkyrimSE.exe")) copy_folder(m.game(), game);
  if (base.is_absolute() && row.copied) {
    copy_folder(m.game(), base / "skyrim");
    std::ofstream(base / "skyrim" / "Data" / "Skyrim.esm", std::ios::binary)
        << "copied by an earlier version";
    std::ofstream(base / "skyrim" / "vanilla-copy-complete.json", std::ios::binary) << json{
        {"files",
         std::count_if(fs::recursive_directory_iterator(m.game()), fs::recursive_directory_iterator(),
                       [](const fs::directory_entry& e) { return e.is_regular_file(); })}}.dump();
  }
  if (base.is_absolute()) {
    std::ofstream(base / "brisgard-instance.txt", std::ios::binary);
    fs::create_directories(base / "downloads");
    if (fs::exists(fixture / "downloads"))
      for (const auto& e : fs::directory_iterator(fixture / "downloads"))
        fs::copy_file(e.path(), base / "downloads" / e.path().filename());
  }
  const Listing earlier_listing = list_tree(earlier);
  const Listing base_listing = base.is_absolute() ? list_tree(base) : Listing();
  const std::set<std::string> beside_base =
      base.is_absolute() ? names_in(base.parent_path()) : std::set<std::string>();

  // The earlier Linux builds kept the data folder in the working folder when APPDATA was not set
  // (the home folder on a desktop start): those rows start from there, without APPDATA.
  const bool in_appdata = row.data == "appdata/Tolvane Launcher";
  std::unique_ptr<Headless> started;
  {
    test::WorkingFolder working(m.home());
    started = std::make_unique<Headless>(
        m, in_appdata ? std::vector<std::string>{} : std::vector<std::string>{"APPDATA"});
  }
  Headless& h = *started;
  ASSERT_TRUE(h.up()) << h.output();
  // The address comes first, before what the start logs of the earlier folder.
  EXPECT_EQ(h.output().rfind("http://127.0.0.1:", 0), 0u) << h.output();
  const json loaded = h.invoke("settings_load");
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  const json& settings = loaded["value"];

  if (outcome == Outcome::PointedTo) {
    // Not opened, not moved, not written: the player is told where it is and why.
    EXPECT_EQ(diff_listing(earlier_listing, list_tree(earlier)), "");
    EXPECT_NE(settings.value("skyrimPath", ""), stored_game);
    const fs::path log = m.home() / ".local" / "share" / "Tolvane Launcher" / "install.log";
    EXPECT_NE(test::read_text(log).find(platform::utf8_of(earlier)), std::string::npos)
        << test::read_text(log);
    EXPECT_EQ(diff_listing(base_listing, list_tree(base)), "") << "the earlier base folder untouched";
    return;
  }

  if (outcome == Outcome::Refused) {
    // Shown as stored with its reason; PLAY stops with it and makes nothing at the default.
    ASSERT_TRUE(settings["folderRefused"].is_object() && !settings["folderRefused"].empty())
        << settings.dump();
    const std::string key = settings["folderRefused"].contains("skyrimPath") ? "skyrimPath" : "baseDirPath";
    EXPECT_EQ(settings[key], config[key]);
    const json made = h.invoke("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}});
    EXPECT_EQ(made["value"], json({{"error", settings["folderRefused"][key]}, {"success", false}}))
        << made.dump();
    EXPECT_FALSE(fs::exists(m.base())) << "nothing made at the default";
    const json after = json::parse(test::read_text(earlier / "config.json"));
    for (const char* k : {"skyrimPath", "baseDirPath", "gameSession", "gameStore", "isolatedGame"})
      EXPECT_EQ(after.value(k, json()), config.value(k, json())) << k;
    return;
  }

  // Installs: every setting there, the stored folders used as the system reads them.
  EXPECT_EQ(settings.value("folderRefused", json::object()), json::object()) << settings.dump();
  for (const char* k :
       {"skyrimPath", "baseDirPath", "discordUser", "isolatedGame", "mo2Enabled", "activeServerId"})
    EXPECT_EQ(settings.value(k, json()), config.value(k, json())) << k;
  if (!in_appdata) {
    EXPECT_FALSE(fs::exists(earlier / "config.json")) << "the earlier data folder is taken over";
  }

  // PLAY: the earlier copy reused, Mod Organizer 2 and the modpack installed for real into the
  // stored base folder, the archives the player put there by hand taken from it.
  for (const auto& e : fs::directory_iterator(world().dir / "manual"))
    fs::copy_file(e.path(), base / "downloads" / e.path().filename(), fs::copy_options::overwrite_existing);
  const std::string snowfall = "Snowfall Weathers-4101-2-1.7z";
  fs::copy_file(world().dir / "backend" / "files" / "archives" / snowfall, base / "downloads" / snowfall,
                fs::copy_options::overwrite_existing);
  const std::set<std::string> downloads_before = names_in(base / "downloads");
  const json made = h.invoke("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}});
  ASSERT_EQ(made["value"], json({{"dir", stored_base}, {"success", true}})) << made.dump() << h.output();
  if (row.copied) {
    EXPECT_EQ(test::read_text(base / "skyrim" / "Data" / "Skyrim.esm"), "copied by an earlier version");
  }
  const std::size_t from = h.event_count();
  const json start = h.invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}});
  ASSERT_EQ(start["ok"], true) << start.dump();
  const auto done = h.wait_event(install_ended, 300s, from);
  ASSERT_TRUE(done) << h.output();
  EXPECT_EQ(done->payload.value("success", false), true) << done->payload.dump();
  EXPECT_EQ(done->payload.value("warning", json()), json())
      << "no file of the launcher's own taken for the player's";

  // What 7-Zip extracted, inside the base folder and nowhere beside it.
  EXPECT_TRUE(fs::is_regular_file(base / "ModOrganizer.exe"));
  EXPECT_TRUE(fs::is_regular_file(base / "mods" / "Tolvane Client" / "Tolvane.esp"));
  EXPECT_TRUE(fs::is_regular_file(base / "mods" / "Whiterun Market Stalls" / "meta.ini"));
  std::set<std::string> expected_beside = beside_base;
  if (!in_appdata) expected_beside.erase(platform::utf8_of(earlier.filename()));  // taken over
  EXPECT_EQ(names_in(base.parent_path()), expected_beside) << "nothing written beside the base folder";
  // Mod Organizer 2 reads the base folder from its INI, through Qt's settings class, as the
  // launcher uses it.
  const auto judged = platform::run_process(test::built_program("tests/tolvane_qt_judge"),
                                            {"read", platform::utf8_of(base / "ModOrganizer.ini"),
                                             "Settings/base_directory"});
  ASSERT_TRUE(judged && judged->exit_code == 0) << (judged ? judged->err : "not started");
  EXPECT_EQ(json::parse(judged->out)["Settings/base_directory"],
            json({{"type", "text"}, {"text", platform::generic_utf8_of(base.lexically_normal())}}))
      << test::read_text(base / "ModOrganizer.ini");
  // No download of the launcher's own moved aside: only what the player had is set apart.
  for (const std::string& name : names_in(base / "downloads"))
    if (name.find("(player's copy") != std::string::npos) {
      EXPECT_TRUE(downloads_before.count(name)) << name;
    }

  // The record names each folder once; no setting overwritten.
  if (in_appdata && fs::exists(earlier / "own-downloads.json")) {
    const json record = json::parse(test::read_text(earlier / "own-downloads.json"));
    std::set<std::string> folders;
    for (const auto& [folder, files] : record.value("folders", json::object()).items())
      EXPECT_TRUE(
          folders.insert(platform::utf8_of(platform::path_from_utf8(folder).lexically_normal())).second)
          << record.dump();
  }
  const json again = h.invoke("settings_load")["value"];
  for (const char* k : {"skyrimPath", "baseDirPath", "discordUser", "isolatedGame"})
    EXPECT_EQ(again.value(k, json()), config.value(k, json())) << k;
  if (in_appdata) {
    const json after = json::parse(test::read_text(earlier / "config.json"));
    // (The server list is the backend's, refreshed at each start; the script extender is installed anew.)
    for (const char* k : {"gameSession", "gameStore", "gameProfileId"})
      EXPECT_EQ(after.value(k, json()), config.value(k, json())) << k;
  }
}

// Each row's fixture, the earlier build that wrote it and its flow: tests/upgrade/README.md.
INSTANTIATE_TEST_SUITE_P(
    EarlierBuilds, Upgrade,
    ::testing::Values(
        Row{"installed", "appdata/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"interrupted-one-folder-record", "appdata/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"two-spellings", "appdata/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"working-folder", "home/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"working-folder-group-writable", "home/Tolvane Launcher", kGroupWritable, Outcome::PointedTo},  // taken over in a private group
        Row{"colon-on-linux", "appdata/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"windows-characters-on-linux", "appdata/Tolvane Launcher", kClosed, Outcome::Installs, false},
        Row{"trailing-dots", "appdata/Tolvane Launcher", kClosed, Outcome::Installs},
        Row{"step-up", "appdata/Tolvane Launcher", kClosed, Outcome::Refused},
        Row{"relative", "appdata/Tolvane Launcher", kClosed, Outcome::Refused},
        Row{"share", "appdata/Tolvane Launcher", kClosed, Outcome::Refused}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name;
      for (const char c : info.param.fixture) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace tolvane::e2e
#endif
