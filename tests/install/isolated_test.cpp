#include "install/isolated.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <set>

#include "../game/gamecopy_fixtures.hpp"
#include "../game/pe_fixture.hpp"
#include "../mo2/mo2_test_util.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/fov.hpp"
#include "game/graphics.hpp"
#include "game/hotkeys.hpp"
#include "game/keymap.hpp"
#include "game/validate.hpp"
#include "install/pipeline_run.hpp"
#include "install/prepare.hpp"
#include "install/status.hpp"
#include "install/troubleshoot.hpp"
#include "game/settings_commands.hpp"
#include "mo2/downloads.hpp"
#include "mo2/install_only.hpp"
#include "platform/files.hpp"
#include "platform/program_folder.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(IsolatedCopy, BaseFolderChoice) {
  test::Sandbox sandbox;
  const fs::path root = sandbox.root();
  put(root / "marked/brisgard-instance.txt", "");
  struct Case {
    std::optional<std::string> given;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, default_base_dir()},
      {std::string("   "), default_base_dir()},
      {(root / "Games").string(), root / "Games" / "Tolvane"},
      {"  " + (root / "Games").string() + "  ", root / "Games" / "Tolvane"},
      {(root / "Games/TOLVANE").string(), root / "Games/TOLVANE"},
      {(root / "Games/tolvane/").string(), root / "Games/tolvane/"},
      {(root / "marked").string(), root / "marked"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_base_folder(c.given), c.want) << c.given.value_or("null");
}

class IsolatedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = test::record_events();
    game_ = sandbox_.root() / "Steam" / "Skyrim";
    put(game_ / "SkyrimSE.exe", test::build_pe());
    put(game_ / "steam_api64.dll", "steam");
    put(game_ / "Data/Skyrim.esm", "skyrim master");
    put(game_ / "Data/Update.esm", "update master");
    put(game_ / "Data/Skyrim - Textures0.bsa", "textures");
    put(sandbox_.root() / "home/Documents/My Games/Skyrim Special Edition/SkyrimPrefs.ini", "[Display]\n");
    accepted_exe_digests_reset_for_tests();
    set_accepted_exe_digests({file_sha256_hex(game_ / "SkyrimSE.exe").value()});
    EXPECT_TRUE(store_set("skyrimPath", game_.string()));
    EXPECT_TRUE(store_set("isolatedGame", false));
    base_ = sandbox_.root() / "Base" / "Tolvane";
    // Mod Organizer 2 counts as installed: no release is fetched.
    put(base_ / "ModOrganizer.exe", "mo2");
  }
  void TearDown() override {
    accepted_exe_digests_reset_for_tests();
    reset_global_app_handle_for_tests();
  }

  test::Sandbox sandbox_;
  std::shared_ptr<test::EventRecorder> recorder_;
  fs::path game_, base_;
};

TEST_F(IsolatedCommand, CopiesWithProgressAndTurnsTheCopyOn) {
  const json result = game_create_isolated(base_.string(), json::object());
  ASSERT_EQ(result, json({{"dir", base_.string()}, {"success", true}})) << result.dump();
  EXPECT_EQ(test::read_text(base_ / "skyrim/Data/Skyrim.esm"), "skyrim master");
  EXPECT_TRUE(fs::exists(base_ / "brisgard-instance.txt"));
  EXPECT_EQ(json::parse(test::read_text(base_ / "skyrim/vanilla-copy-complete.json"))["files"].is_number(), true);
  EXPECT_EQ(store_get("isolatedGame"), true);
  EXPECT_EQ(store_get_string("baseDirPath"), base_.string());
  std::vector<std::string> texts;
  for (const auto& [name, payload] : recorder_->events())
    if (name == "isolated:progress") texts.push_back(payload.get<std::string>());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), translate("mo2.installing"));
  bool copying_done = false;
  for (const auto& t : texts) copying_done = copying_done || t.find("100%") != std::string::npos;
  EXPECT_TRUE(copying_done);
  EXPECT_FALSE(INSTALL_BUSY.load());
  // A second run reuses the complete copy.
  EXPECT_EQ(game_create_isolated(base_.string(), json::object())["success"], true);
  EXPECT_NE(test::read_text(sandbox_.data_dir() / "install.log").find("[isolated] reusing existing game copy"),
            std::string::npos);
}

// Whether the copy counts as there (its executable present) at each file's progress.
class PresenceRecorder : public test::EventRecorder {
 public:
  void emit(const std::string& event, const json& payload) override {
    const std::string copying = translate("gamecopy.copying");
    if (event == "isolated:progress" &&
        payload.get<std::string>().starts_with(copying.substr(0, copying.find('{'))))
      present.push_back(isolated_game_present());
    EventRecorder::emit(event, payload);
  }
  std::vector<bool> present;
};

// What a run killed halfway leaves: the executable and a master cut short, no marker, and a
// temporary file of the dead writer. The next run makes the copy again, whole, and until its
// files are on the disk the copy counts as missing, so that a run cut short again (power lost
// before the disk had the files) is never taken for a copy.
TEST_F(IsolatedCommand, ACopyCutShortIsMadeAgainWholeAndCountsOnlyWhenWritten) {
  const fs::path copy = base_ / "skyrim";
  put(copy / "SkyrimSE.exe", "MZ");
  put(copy / "Data/Skyrim.esm", "skyrim");
  put(copy / "Data/Skyrim.esm.tolvane-99999999-0.tmp", "skyrim mas");
  auto recorder = std::make_shared<PresenceRecorder>();
  reset_global_app_handle_for_tests();
  set_global_app_handle(recorder);
  const json result = game_create_isolated(base_.string(), json::object());
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(recorder->present, std::vector<bool>(5, false)) << "one entry for each of the five plan files";
  for (const char* rel : {"SkyrimSE.exe", "steam_api64.dll", "Data/Skyrim.esm", "Data/Update.esm",
                          "Data/Skyrim - Textures0.bsa"})
    EXPECT_EQ(test::read_text(copy / rel), test::read_text(game_ / rel)) << rel;
  EXPECT_FALSE(fs::exists(copy / "Data/Skyrim.esm.tolvane-99999999-0.tmp"));
  EXPECT_TRUE(fs::exists(copy / "vanilla-copy-complete.json"));
  EXPECT_EQ(test::read_text(sandbox_.data_dir() / "install.log").find("reusing existing game copy"),
            std::string::npos);
}

TEST_F(IsolatedCommand, OverlapIsRefusedBeforeAnythingIsWritten) {
  // The base folder inside the game folder, the game folder itself, and a game folder inside the
  // base folder.
  const fs::path outer = sandbox_.root() / "Lib" / "tolvane";
  // Not "Skyrim": on Windows that would be the copy's own folder "skyrim", names differing only in case.
  const fs::path inner_game = outer / "Game";
  fs::create_directories(outer);
  fs::copy(game_, inner_game, fs::copy_options::recursive);
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {game_, game_ / "Tolvane"}, {game_, game_}, {inner_game, outer}};
  for (const auto& [skyrim, base] : cases) {
    EXPECT_TRUE(store_set("skyrimPath", skyrim.string()));
    const json result = game_create_isolated(base.string(), json::object());
    EXPECT_EQ(result, json({{"error", translate("gamecopy.insideSkyrim")}, {"success", false}})) << base;
    EXPECT_FALSE(fs::exists(game_ / "Tolvane"));
    EXPECT_FALSE(fs::exists(outer / "brisgard-instance.txt"));
    EXPECT_FALSE(fs::exists(outer / "skyrim"));
    EXPECT_EQ(store_get_string("baseDirPath"), "");
    EXPECT_FALSE(INSTALL_BUSY.load());
  }
}

// A relative folder (given, stored as the base folder, or stored as the game folder) would put the
// copy in, or take the game from, the launcher's working folder; on Windows a part its clean-up
// alters would spread the copy over two folders. Each is refused before anything is made.
TEST_F(IsolatedCommand, TypedFoldersThatAreNotKeptAsTypedAreRefusedBeforeAnythingIsMade) {
  // The working folder holds the game under the same relative name, so a relative game folder
  // would copy for real.
  const fs::path cwd = sandbox_.root();
  test::WorkingFolder working(cwd);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string game_rel = "Steam" + sep + "Skyrim";
  const std::string dotted = (sandbox_.root() / "Dotted").string() + sep + "Tolvane.";
  struct Case {
    std::optional<std::string> base_arg;
    std::string stored_base;
    std::string stored_game;
    std::string error;
  };
  const std::string example = platform::utf8_of(default_base_dir());
  const auto relative = [&](const std::string& dir) {
    return translate("folder.notAbsolute", {{"dir", dir}, {"example", example}});
  };
  // The game field's example is a game folder.
  const std::string game_example =
      test::kOnWindows ? std::string("C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition")
                       : platform::utf8_of(default_base_dir().parent_path() / "Games" / "Skyrim Special Edition");
  std::vector<Case> cases = {
      {std::string("Made"), "", game_.string(), relative("Made")},
      {std::string(" C:Made "), "", game_.string(), relative("C:Made")},
      {std::string("\\Made"), "", game_.string(), relative("\\Made")},
      {base_.string(), "", game_rel, translate("folder.notAbsolute", {{"dir", game_rel}, {"example", game_example}})},
  };
  // Windows cuts the dot; Linux keeps the name as it is.
  if (test::kOnWindows)
    cases.push_back({dotted, "", game_.string(), translate("folder.nameTrimmed", {{"dir", dotted}, {"name", "Tolvane."}})});
  const auto entries = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = entries(cwd);
  for (const Case& c : cases) {
    EXPECT_TRUE(store_set_many({{"baseDirPath", c.stored_base}, {"skyrimPath", c.stored_game}}));
    const json result = game_create_isolated(c.base_arg, json::object());
    EXPECT_EQ(result, json({{"error", c.error}, {"success", false}})) << c.base_arg.value_or("null");
    EXPECT_EQ(entries(cwd), before) << c.base_arg.value_or("null");
    EXPECT_FALSE(fs::exists(base_ / "skyrim")) << c.base_arg.value_or("null");
    EXPECT_FALSE(fs::exists(sandbox_.root() / "Dotted"));
    EXPECT_EQ(store_get_string("baseDirPath"), c.stored_base);
    EXPECT_EQ(store_get("isolatedGame"), false);
    EXPECT_FALSE(INSTALL_BUSY.load());
  }
}

// A base folder nothing could be started from (past CreateProcessW's limits), or one another
// account may change, is refused before anything is stored, made, copied or installed: typed, as
// the folder the copy would take (the typed one with Tolvane below it), or stored.
TEST_F(IsolatedCommand, ABaseFolderNoProgramCouldStartFromOrOthersMayChangeIsRefusedFirst) {
  const platform::LaunchLimits limits = platform::launch_limits();
  const auto loader = [](const fs::path& base) { return base / "skyrim" / "skse64_loader.exe"; };
  const fs::path parent = sandbox_.root() / "Long";
  const std::size_t room = limits.program - platform::launch_path_length(loader(parent / "Tolvane"));
  // A folder whose Tolvane is the longest base folder that fits, and one whose Tolvane is one
  // letter longer.
  const fs::path fits = parent / std::string(room - 1, 'x');
  const fs::path typed_long = parent / std::string(room, 'x') / "Tolvane";
  ASSERT_EQ(platform::launch_path_length(loader(fits / "Tolvane")), limits.program);
  struct Case {
    const char* what;
    std::optional<std::string> base_arg;
    std::string stored_base;
    fs::path refused;  // the folder the refusal names: the one the player typed
    fs::path base;     // the base folder the copy would take
  };
  const fs::path chosen = fits / "x" / "Tolvane";  // the typed folder fits, the one below it not
  const std::vector<Case> cases = {
      {"typed", platform::utf8_of(typed_long), "", typed_long, typed_long},
      {"typed, with Tolvane below it", platform::utf8_of(fits / "x"), "", fits / "x", chosen},
      {"stored", std::nullopt, platform::utf8_of(typed_long), typed_long, typed_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_set_many({{"baseDirPath", c.stored_base}, {"isolatedGame", false}}));
    const json result = game_create_isolated(c.base_arg, json::object());
    ASSERT_EQ(result["success"], false) << result.dump();
    const std::string error = result["error"].get<std::string>();
    EXPECT_EQ(error.rfind(platform::utf8_of(c.refused) + " cannot be used", 0), 0u) << error;
    EXPECT_NE(error.find(platform::utf8_of(loader(c.base))), std::string::npos) << error;
    EXPECT_NE(error.find(std::to_string(limits.program)), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(parent)) << "made or copied into";
    EXPECT_EQ(store_get_string("baseDirPath"), c.stored_base);
    EXPECT_EQ(store_get("isolatedGame"), false);
  }

  if (!test::kOnWindows) {
    // The player's base folder, open to every account.
    ASSERT_TRUE(store_set_many({{"baseDirPath", ""}, {"isolatedGame", false}}));
    fs::permissions(base_, fs::perms::all);
    const json result = game_create_isolated(platform::utf8_of(base_), json::object());
    EXPECT_EQ(result, json({{"error", translate("programFolder.openToOthersLinux", {{"dir", platform::utf8_of(base_)}})},
                            {"success", false}}));
    EXPECT_FALSE(fs::exists(base_ / "skyrim"));
    EXPECT_FALSE(fs::exists(base_ / ".mo2-integrity.json"));
    EXPECT_EQ(store_get_string("baseDirPath"), "");
  }
}

// Data folders as earlier versions left them (tests/upgrade: config.json with every folder form an
// earlier version took, some with its record of its own downloads), each loaded by this build as
// a player's start, settings and PLAY would: no folder is dropped silently, nothing is copied
// again, no setting is overwritten, and every folder this build refuses is shown with its reason,
// and stops the copy, the install, Mod Organizer 2 and the repairs, which make nothing at the
// default in its stead. A later refusal or limit adds its rows here. On Linux the folders this
// build uses are installed into for real (Mod Organizer 2 and the mods extracted by 7-Zip) by the
// whole-program table, tests/e2e/upgrade_test.cpp; here they are only loaded.
TEST_F(IsolatedCommand, DataFoldersOfEarlierVersionsLoadWithNothingDroppedCopiedOrOverwritten) {
  struct Row {
    std::string fixture;  // under tests/upgrade
    bool linux, windows;  // where an earlier version could have left it
    // The folder each setting names on this system, below the row's root: "" where it is refused
    std::string base_linux, base_windows;
    std::string game_linux, game_windows;
  };
  const std::vector<Row> rows = {
      // Whole configs and records as the earlier Linux builds wrote them at the default base folder
      // (and typed with doubled separators: one folder under two spellings in the record).
      {"installed", true, false, "home/Tolvane", "", "Steam/Skyrim", ""},
      {"interrupted-one-folder-record", true, false, "home/Tolvane", "", "Steam/Skyrim", ""},
      {"two-spellings", true, false, "home/Tolvane", "", "Steam/Skyrim", ""},
      // Legal Linux names, used by every earlier version on Linux.
      {"colon-on-linux", true, false, "Games:old/Tolvane", "", "Skyrim: SE", ""},
      {"windows-characters-on-linux", true, false, "Mods <?*\"|>/Tolvane", "", "Steam/Skyrim", ""},
      // Windows cuts the dots: the earlier version's files are where Windows put them.
      {"trailing-dots", true, true, "Games./Tolvane", "Games/Tolvane", "Skyrim SE. ", "Skyrim SE"},
      {"step-up", true, true, "", "Tolvane", "Steam/Skyrim", "Steam/Skyrim"},
      // Stored unchecked once; never a folder of its own.
      {"relative", true, true, "", "", "", ""},
      {"share", true, false, "", "", "Steam/Skyrim", ""},
      // Typed on Windows by an earlier version, which could never make it.
      {"colon-on-windows", false, true, "", "", "", "Steam/Skyrim"},
  };
  test::EnvOverride offline({{"API_URL", std::string("http://127.0.0.1:9")}});
  const std::string earlier_archive = "mod archive, left by an earlier run";
  test::LoopbackServer host;
  host.server().Get("/mod.7z", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("the modpack's new build", "application/octet-stream");
  });
  host.start();
  // A game detection could find: it never takes a stored folder's place.
  put(sandbox_.root() / "registry.json",
      json{{"HKLM\\SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
            {{"installed path", {{"type", "REG_SZ"}, {"data", platform::utf8_of(game_)}}}}}}
          .dump());
  const auto copy_game_to = [&](const fs::path& dir) {
    for (const std::string rel : {"SkyrimSE.exe", "steam_api64.dll", "Data/Skyrim.esm", "Data/Update.esm"}) {
      fs::create_directories((dir / rel).parent_path());
      fs::copy_file(game_ / rel, dir / rel, fs::copy_options::overwrite_existing);
    }
  };
  for (const Row& row : rows) {
    if (!(test::kOnWindows ? row.windows : row.linux)) continue;
    SCOPED_TRACE(row.fixture);
    const fs::path root = sandbox_.root() / row.fixture;
    const fs::path fixture = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "upgrade" / row.fixture;
    const auto in_root = [&](json value) {
      if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (const auto at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, platform::utf8_of(root));
        return json(text);
      }
      return value;
    };
    const auto below = [&](const std::string& rel) {
      return rel.empty() ? fs::path() : (root / platform::path_from_utf8(rel)).make_preferred();
    };
    const fs::path base = below(test::kOnWindows ? row.base_windows : row.base_linux);
    const fs::path game = below(test::kOnWindows ? row.game_windows : row.game_linux);

    // What the earlier version left: its settings, its record, its copy, its instance and its game.
    json config = json::parse(test::read_text(fixture / "config.json"));
    for (auto& [key, value] : config.items()) value = in_root(value);
    fs::create_directories(sandbox_.data_dir());
    std::ofstream(sandbox_.data_dir() / "config.json", std::ios::binary) << config.dump(2);
    fs::remove(sandbox_.data_dir() / "own-downloads.json");
    if (fs::exists(fixture / "own-downloads.json")) {
      json record = json::parse(test::read_text(fixture / "own-downloads.json"));
      if (record.contains("folder")) record["folder"] = in_root(record["folder"]);
      if (record.contains("folders")) {
        json folders = json::object();
        for (auto& [folder, files] : record["folders"].items()) folders[in_root(folder).get<std::string>()] = files;
        record["folders"] = folders;
      }
      std::ofstream(sandbox_.data_dir() / "own-downloads.json", std::ios::binary) << record.dump();
      put(base / "downloads" / "mod.7z", earlier_archive);
    }
    if (!base.empty()) {
      // Under Wine the earlier Windows build's instance stands in; on Linux no install runs here.
      if (test::kOnWindows) put(base / "ModOrganizer.exe", "mo2");
      put(base / "brisgard-instance.txt", "");
      copy_game_to(base / "skyrim");
      put(base / "skyrim" / "Data" / "Skyrim.esm", "copied by an earlier version");
      put(base / "skyrim" / "vanilla-copy-complete.json", "{\"files\":4}\n");
    }
    if (!game.empty()) copy_game_to(game);
    store_reset_for_tests();
    reset_stored_folder_warnings_for_tests();

    // Start and the settings dialog: each refused folder is shown as stored, with its reason.
    // Each setting's text from now on: as stored, or (Windows) the same folder as Windows reads it,
    // where the earlier version's files are.
    std::map<std::string, std::string> kept;
    for (const char* key : {"skyrimPath", "baseDirPath"}) {
      const std::string stored = config[key].get<std::string>();
      const fs::path used = std::string(key) == "skyrimPath" ? game : base;
      kept[key] = used.empty() || check_typed_folder(stored, key) ? stored : platform::utf8_of(used);
      if (!used.empty()) {
        EXPECT_EQ(platform::path_from_utf8(kept[key]).make_preferred(), used) << key;
      }
    }
    const json settings = settings_load();
    json refused = json::object();
    json warnings = json::object();
    for (const char* key : {"skyrimPath", "baseDirPath"}) {
      const std::string stored = config[key].get<std::string>();
      const fs::path used = std::string(key) == "skyrimPath" ? game : base;
      if (used.empty()) {
        const Status typed = check_typed_folder(stored, key);
        ASSERT_FALSE(typed) << key;
        refused[key] = typed.error().message;
        warnings[key] = translate("folder.storedRefused", {{"reason", typed.error().message}});
        EXPECT_EQ(settings[key], stored) << key;
      } else {
        EXPECT_EQ(settings[key], kept[key]) << key;
        if (kept[key] != stored) {
          // The fixtures' folds: a step up, or the first name Windows cuts.
          std::string fold = translate("folder.foldUp");
          if (stored.find("..") == std::string::npos) {
            std::string part;
            for (const char ch : stored + "/") {
              if (ch != '/' && ch != '\\') {
                part += ch;
              } else if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
                break;
              } else {
                part.clear();
              }
            }
            fold = translate("folder.foldTrimmed", {{"name", part}});
          }
          warnings[key] = translate("folder.storedMoved", {{"dir", stored}, {"kept", kept[key]}, {"fold", fold}});
        }
      }
    }
    EXPECT_EQ(settings["folderRefused"], refused);
    EXPECT_EQ(settings["folderWarnings"], warnings);

    // PLAY without a typed folder, the install, Mod Organizer 2 and the repairs.
    if (!refused.empty() || test::kOnWindows) {
      const json made = game_create_isolated(std::nullopt, json::object());
      if (refused.empty()) {
        ASSERT_EQ(made, json({{"dir", kept["baseDirPath"]}, {"success", true}}));
        EXPECT_EQ(test::read_text(base / "skyrim" / "Data" / "Skyrim.esm"), "copied by an earlier version");
        // The earlier version's own download is still known as its own.
        if (fs::exists(fixture / "own-downloads.json")) {
          const ArchiveDownload got = download_to_downloads(host.url("/mod.7z"), "mod.7z", {}, nullptr,
                                                            sha256_hex("the modpack's new build"), NO_DOWNLOAD_LIMIT);
          ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << got.error;
          EXPECT_EQ(got.notice, std::nullopt);
          EXPECT_EQ(list_files_relative(base / "downloads"), std::vector<std::string>{"mod.7z"});
        }
      } else {
        const std::string reason = (refused.contains("skyrimPath") ? refused["skyrimPath"] : refused["baseDirPath"]);
        const json stopped = json({{"error", reason}, {"success", false}});
        EXPECT_EQ(made, stopped);
        EXPECT_EQ(install_mo2_only(json::object()), stopped);
        EXPECT_EQ(install_skse_command(json::object()), stopped);
        EXPECT_EQ(install_masters_command(json::object()), stopped);
        PipelineRun run;
        const StageEnd checked = stage_checks(run);
        ASSERT_TRUE(checked && !*checked);
        EXPECT_EQ(checked->error().message, reason);
      }
    }
    EXPECT_FALSE(fs::exists(default_base_dir())) << "nothing made at the default";
    EXPECT_FALSE(INSTALL_BUSY.load());
    // No setting overwritten.
    const json after = json::parse(test::read_text(sandbox_.data_dir() / "config.json"));
    for (const char* key : {"skyrimPath", "baseDirPath"}) EXPECT_EQ(after[key], kept[key]) << key;
    EXPECT_EQ(after["gameStore"], "Steam");
    EXPECT_EQ(after["isolatedGame"], true);
  }
}

// A copy whose executable (or marker) cannot be removed, held by the copy's running game or a
// scanner, would count as there while it is made again: nothing is written then. A copy cut
// short is made again; a repair (force) takes nothing else down either.
TEST_F(IsolatedCommand, AHeldExecutableOrMarkerStopsTheCopyBeforeAnythingIsWritten) {
  const fs::path copy = base_ / "skyrim";
  ASSERT_EQ(game_create_isolated(base_.string(), json::object())["success"], true);
  put(game_ / "Data/Skyrim.esm", "a newer master");
  const std::vector<std::string> made = list_files_relative(copy);
  struct Case {
    const char* what;
    bool cut_short;  // the marker removed first, as a killed run leaves the copy
    bool force;
    const char* held;
    std::string named;  // what the failure names: the held file, or the copy it keeps in place
  };
  const std::string copy_text = platform::utf8_of(copy);
  const Case cases[] = {
      {"a copy cut short, its executable held", true, false, "SkyrimSE.exe", "SkyrimSE.exe"},
      {"a repair, the executable held", false, true, "SkyrimSE.exe", copy_text},
      {"a repair, the marker held", false, true, "vanilla-copy-complete.json", copy_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A repair builds beside the copy and swaps it in, which only Windows refuses while a file in
    // the copy is held: Wine renames such a folder.
    if (c.force && test::under_wine()) continue;
    if (c.cut_short) fs::remove(copy / "vanilla-copy-complete.json");
    std::vector<std::string> before = list_files_relative(copy);
    {
      test::HeldFile held(copy / c.held);
      ASSERT_TRUE(held.held());
      const json result = game_create_isolated(base_.string(), json{{"force", c.force}});
      EXPECT_EQ(result["success"], false) << result.dump();
      EXPECT_NE(result.value("error", "").find(c.named), std::string::npos) << result.dump();
    }
    EXPECT_EQ(test::read_text(copy / "Data/Skyrim.esm"), "skyrim master");
    EXPECT_EQ(test::read_text(copy / "steam_api64.dll"), "steam");
    EXPECT_TRUE(fs::exists(copy / c.held));
    // Only what makes the copy count may have gone.
    std::erase_if(before, [](const std::string& f) { return f == "vanilla-copy-complete.json"; });
    std::vector<std::string> after = list_files_relative(copy);
    std::erase_if(after, [](const std::string& f) { return f == "vanilla-copy-complete.json"; });
    EXPECT_EQ(after, before);
    EXPECT_FALSE(INSTALL_BUSY.load());
    if (!c.cut_short) put(copy / "vanilla-copy-complete.json", "{\"files\":5}\n");
  }
  // Let go, the copy is made again whole.
  const json result = game_create_isolated(base_.string(), json{{"force", true}});
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(test::read_text(copy / "Data/Skyrim.esm"), "a newer master");
  EXPECT_EQ(list_files_relative(copy), made);
}

// The player's game folder as it stands: each file's path and content digest.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& rel : list_files_relative(dir))
    out[rel] = sha256_hex(test::read_text(dir / platform::path_from_utf8(rel)));
  return out;
}

// A whole copy made again is made beside it and takes its place only once whole: a run that fails
// on a game file it cannot read, or on the copy held so that it cannot be moved, leaves the copy as
// it was (every file, its marker and executable) and nothing beside it. Let go, the copy is made
// again with what was installed into it since.
TEST_F(IsolatedCommand, AFailedRecopyLeavesTheCopyAsItWas) {
  const fs::path copy = base_ / "skyrim";
  ASSERT_EQ(game_create_isolated(base_.string(), json::object())["success"], true);
  put(copy / "skse64_loader.exe", "loader");
  put(copy / "Data/Platform/Plugins/tarvo5-client-settings.txt", "{}");
  put(game_ / "Data/Skyrim.esm", "a newer master");
  const auto before = folder_contents(copy);
  struct Case {
    const char* what;
    fs::path held;
    fs::path unreadable;
    std::string named;
  };
  std::vector<Case> cases = {
      {"the copy's master held", copy / "Data/Skyrim.esm", {}, platform::utf8_of(copy)},
  };
  // Windows has no mode that keeps the owner from reading.
  if (!test::kOnWindows) cases.push_back({"a game file that cannot be read", {}, game_ / "Data/Update.esm", "Data/Update.esm"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wine renames a folder that holds a held file, which Windows refuses.
    if (!c.held.empty() && test::under_wine()) continue;
    std::optional<test::HeldFile> held;
    if (!c.held.empty()) held.emplace(c.held);
    if (!c.unreadable.empty()) fs::permissions(c.unreadable, fs::perms::none);
    const json result = game_create_isolated(base_.string(), json{{"force", true}});
    if (!c.unreadable.empty()) fs::permissions(c.unreadable, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(result["success"], false) << result.dump();
    EXPECT_NE(result.value("error", "").find(c.named), std::string::npos) << result.dump();
    EXPECT_EQ(folder_contents(copy), before);
    EXPECT_FALSE(fs::exists(base_ / "skyrim.tolvane-new"));
    EXPECT_FALSE(fs::exists(base_ / "skyrim.tolvane-old"));
    EXPECT_TRUE(isolated_game_present());
    EXPECT_FALSE(INSTALL_BUSY.load());
  }
  const json result = game_create_isolated(base_.string(), json{{"force", true}});
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(test::read_text(copy / "Data/Skyrim.esm"), "a newer master");
  EXPECT_EQ(test::read_text(copy / "skse64_loader.exe"), "loader");
  EXPECT_EQ(test::read_text(copy / "Data/Platform/Plugins/tarvo5-client-settings.txt"), "{}");
  EXPECT_FALSE(fs::exists(copy / "tolvane-copy-work.txt"));
  EXPECT_FALSE(fs::exists(base_ / "skyrim.tolvane-new"));
  EXPECT_FALSE(fs::exists(base_ / "skyrim.tolvane-old"));
}

// What a re-copy killed between its two renames leaves: the old copy aside under our mark, the new
// one half made. The next run puts the old copy back and removes the rest; a folder under the new
// copy's name that is not ours is never removed, and the re-copy stops on it.
TEST_F(IsolatedCommand, ALeftoverOfAKilledRecopyIsSettledOnlyWhenItIsOurs) {
  const fs::path copy = base_ / "skyrim";
  const fs::path built = base_ / "skyrim.tolvane-new";
  const fs::path aside = base_ / "skyrim.tolvane-old";
  ASSERT_EQ(game_create_isolated(base_.string(), json::object())["success"], true);
  const auto whole = folder_contents(copy);
  put(copy / "tolvane-copy-work.txt", "");
  fs::rename(copy, aside);
  put(built / "tolvane-copy-work.txt", "");
  put(built / "Data/Skyrim.esm", "half");
  ASSERT_FALSE(isolated_game_present());

  const json settled = game_create_isolated(base_.string(), json::object());
  ASSERT_EQ(settled["success"], true) << settled.dump();
  EXPECT_EQ(folder_contents(copy), whole);
  EXPECT_FALSE(fs::exists(built));
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_NE(test::read_text(sandbox_.data_dir() / "install.log").find("reusing existing game copy"), std::string::npos);

  put(built / "notes.txt", "the player's");
  const json refused = game_create_isolated(base_.string(), json{{"force", true}});
  EXPECT_EQ(refused, json({{"error", translate("gamecopy.notOurs", {{"dir", platform::utf8_of(built)}})},
                           {"success", false}}));
  EXPECT_EQ(test::read_text(built / "notes.txt"), "the player's");
  EXPECT_EQ(folder_contents(copy), whole);
}

// Calls the saves into the game folder at the first file's progress of the copy.
class SavesDuringTheCopy : public test::EventRecorder {
 public:
  void emit(const std::string& event, const json& payload) override {
    const std::string copying = translate("gamecopy.copying");
    if (event == "isolated:progress" && answers.empty() &&
        payload.get<std::string>().starts_with(copying.substr(0, copying.find('{')))) {
      answers.push_back(game_hotkeys_save(json{{"Jump", 57}}));
      answers.push_back(hotkeys_save(json{{"hideUi", 36}}));
      answers.push_back(graphics_save(json{{"windowMode", "windowed"}}));
      answers.push_back(graphics_save_fov(100));
    }
    EventRecorder::emit(event, payload);
  }
  std::vector<json> answers;
};

// While the copy is made again it holds no SkyrimSE.exe, and the game folder in use is the
// player's own: the saves into the game folder answer busy then, rather than change the player's
// files and be missing from the copy. Once it is made, they go into the copy again. The graphics
// and field-of-view saves write only the profile's INI files and the settings: they go through.
TEST_F(IsolatedCommand, SavesIntoTheGameFolderAnswerBusyWhileTheCopyIsWritten) {
  // No game runs: another test program's stand-in game would keep the hotkeys pending.
  struct NoGameRuns {
    NoGameRuns() {
      platform::set_process_probe_for_tests([](const std::string&) { return false; });
    }
    ~NoGameRuns() { platform::set_process_probe_for_tests(nullptr); }
  } no_game_runs;
  ASSERT_EQ(game_create_isolated(base_.string(), json::object())["success"], true);
  ASSERT_EQ(store_get("isolatedGame"), true);
  put(mo2_profile_dir() / "skyrimprefs.ini", "[Display]\n");
  const auto player = folder_contents(game_);
  const json fov = store_get("fov");

  auto recorder = std::make_shared<SavesDuringTheCopy>();
  reset_global_app_handle_for_tests();
  set_global_app_handle(recorder);
  const json repaired = game_create_isolated(base_.string(), json{{"force", true}});
  ASSERT_EQ(repaired["success"], true) << repaired.dump();
  const json busy{{"ok", false}, {"error", translate("installer.busyWait")}};
  EXPECT_EQ(
      recorder->answers,
      (std::vector<json>{busy,
                         busy,
                         {{"ok", true}, {"path", platform::utf8_of(mo2_profile_dir() / "skyrimprefs.ini")}},
                         {{"ok", true}}}));
  EXPECT_EQ(folder_contents(game_), player);
  EXPECT_NE(fov, json(100));
  EXPECT_EQ(store_get("fov"), 100);
  EXPECT_NE(test::read_text(mo2_profile_dir() / "skyrimprefs.ini").find("bFull Screen=0"), std::string::npos);

  EXPECT_EQ(game_hotkeys_save(json{{"Jump", 57}})["ok"], true);
  EXPECT_TRUE(fs::exists(base_ / "skyrim/Data/Interface/Controls/PC/controlmap.txt"));
  EXPECT_EQ(folder_contents(game_), player);
}

TEST_F(IsolatedCommand, ACopyErrorLeavesNoMarkerAndTheFlagClear) {
  TOLVANE_SKIP_ON_WINDOWS("it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  // The copy's Data folder is a link to the player's own files: nothing is written through it.
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  put(elsewhere / "Skyrim.esm", "player's own");
  fs::create_directories(base_ / "skyrim");
  fs::create_directory_symlink(elsewhere, base_ / "skyrim/Data");
  const json result = game_create_isolated(base_.string(), json::object());
  EXPECT_EQ(result["success"], false);
  EXPECT_NE(result["error"].get<std::string>().find("Data/Skyrim.esm"), std::string::npos) << result.dump();
  EXPECT_NE(result["error"].get<std::string>().find("is a link"), std::string::npos) << result.dump();
  EXPECT_EQ(test::read_text(elsewhere / "Skyrim.esm"), "player's own");
  EXPECT_EQ(list_files_relative(elsewhere), std::vector<std::string>{"Skyrim.esm"});
  EXPECT_FALSE(fs::exists(base_ / "skyrim/vanilla-copy-complete.json"));
  EXPECT_FALSE(INSTALL_BUSY.load());
  EXPECT_EQ(store_get("isolatedGame"), false);
}

// Players keep big files, or the whole Data folder, on another drive behind a link: the copy
// reads through it and holds real files.
TEST_F(IsolatedCommand, LinkedGameFilesAreCopiedAsTheirContent) {
  TOLVANE_SKIP_ON_WINDOWS("it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  const fs::path drive = sandbox_.root() / "OtherDrive";
  put(drive / "Skyrim - Textures1.bsa", "linked textures");
  fs::create_symlink(drive / "Skyrim - Textures1.bsa", game_ / "Data/Skyrim - Textures1.bsa");
  const json first = game_create_isolated(base_.string(), json::object());
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_FALSE(fs::is_symlink(base_ / "skyrim/Data/Skyrim - Textures1.bsa"));
  EXPECT_EQ(test::read_text(base_ / "skyrim/Data/Skyrim - Textures1.bsa"), "linked textures");

  // The whole Data folder moved behind a link, then a repair.
  fs::rename(game_ / "Data", drive / "Data");
  fs::create_directory_symlink(drive / "Data", game_ / "Data");
  const json repaired = game_create_isolated(base_.string(), json{{"force", true}});
  ASSERT_EQ(repaired["success"], true) << repaired.dump();
  for (const char* rel : {"Data", "Data/Skyrim.esm", "Data/Skyrim - Textures1.bsa"})
    EXPECT_FALSE(fs::is_symlink(base_ / "skyrim" / rel)) << rel;
  EXPECT_EQ(test::read_text(base_ / "skyrim/Data/Skyrim.esm"), "skyrim master");
  EXPECT_EQ(test::read_text(drive / "Data/Skyrim.esm"), "skyrim master");
}

TEST_F(IsolatedCommand, BusyInstallerRefuses) {
  INSTALL_BUSY.store(true);
  EXPECT_EQ(game_create_isolated(base_.string(), json::object()),
            json({{"error", translate("installer.busyFirst")}, {"success", false}}));
  EXPECT_TRUE(INSTALL_BUSY.load());
  INSTALL_BUSY.store(false);
  EXPECT_FALSE(fs::exists(base_ / "skyrim"));
}

TEST_F(IsolatedCommand, InstallStatus) {
  EXPECT_EQ(install_status(), json({{"filesVersion", ""}, {"masters", false}, {"modlist", false}, {"skse", false}}));
  EXPECT_TRUE(store_set("skyrimPath", ""));
  EXPECT_EQ(install_status(), json({{"masters", false}, {"modlist", false}, {"skse", false}}));
  EXPECT_EQ(files_update_check_with(std::string("1.2.0")),
            json({{"ok", true}, {"serverVersion", "1.2.0"}, {"updateAvailable", true}}));
  EXPECT_TRUE(store_set("skyrimPath", game_.string()));
  EXPECT_TRUE(store_set("filesVersion", "1.2.0"));
  for (const char* f : {"Data/Platform/Plugins/tarvo5-client.js", "Data/SKSE/Plugins/Halmonde.dll",
                        "Data/SKSE/Plugins/Quessfin.dll", "winhttp.dll", "skse64_loader.exe"})
    put(game_ / f, "x");
  EXPECT_EQ(install_status(), json({{"filesVersion", "1.2.0"}, {"masters", false}, {"modlist", true}, {"skse", true}}));
  EXPECT_EQ(files_update_check_with(std::string("1.2.0"))["updateAvailable"], false);
  EXPECT_TRUE(store_set("modpackState", "failed"));
  EXPECT_TRUE(store_set("mo2Enabled", false));
  EXPECT_EQ(files_update_check_with(std::string("1.2.0"))["updateAvailable"], false);  // direct mode
  EXPECT_TRUE(store_set("mo2Enabled", true));
  EXPECT_EQ(files_update_check_with(std::string("1.2.0"))["updateAvailable"], true);
  EXPECT_EQ(install_status()["modlist"], false);
}

}  // namespace
}  // namespace tolvane
