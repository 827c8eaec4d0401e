#include "game/commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/files.hpp"
#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "game/validate.hpp"
#include "game_test_util.hpp"
#include "pe_fixture.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;

std::map<std::string, CommandSpec> specs() {
  std::map<std::string, CommandSpec> out;
  for (CommandSpec& s : game_commands()) out.emplace(s.name, std::move(s));
  return out;
}

json run(const std::string& name, json args = json::object()) {
  return specs().at(name).body(CommandArgs(std::move(args), nullptr));
}

TEST(GameCommands, TableShape) {
  struct Row {
    RunKind runs;
    std::vector<std::pair<std::string, ArgKind>> args;
  };
  const std::map<std::string, Row> expected = {
      {"settings_load", {RunKind::Task, {}}},
      {"settings_save", {RunKind::Main, {{"data", ArgKind::JsonValue}}}},
      {"game_detect_path", {RunKind::Main, {}}},
      {"game_check_path", {RunKind::Task, {{"dir", ArgKind::Text}}}},
      {"graphics_load", {RunKind::Main, {}}},
      {"graphics_save", {RunKind::Main, {{"g", ArgKind::JsonValue}}}},
      {"graphics_save_fov", {RunKind::Main, {{"v", ArgKind::JsonValue}}}},
      {"hotkeys_load", {RunKind::Main, {}}},
      {"hotkeys_save", {RunKind::Task, {{"h", ArgKind::JsonValue}}}},
      {"game_hotkeys_load", {RunKind::Main, {}}},
      {"game_hotkeys_save", {RunKind::Main, {{"keys", ArgKind::JsonObject}}}},
  };
  auto table = specs();
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [name, row] : expected) {
    ASSERT_TRUE(table.count(name)) << name;
    const CommandSpec& cmd_spec = table.at(name);
    EXPECT_EQ(cmd_spec.runs, row.runs) << name;
    ASSERT_EQ(cmd_spec.args.size(), row.args.size()) << name;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      EXPECT_EQ(cmd_spec.args[i].name, row.args[i].first) << name;
      EXPECT_EQ(cmd_spec.args[i].kind, row.args[i].second) << name;
    }
  }
}

class GameCommandsTest : public ::testing::Test, public test::GameSandbox {
 protected:
  void SetUp() override {
    accepted_exe_digests_reset_for_tests();
    exe_digest_cache_reset_for_tests();
  }
  void TearDown() override {
    accepted_exe_digests_reset_for_tests();
    LAST_LAUNCH_MS.store(0);
  }
};

TEST_F(GameCommandsTest, EachCommandOnce) {
  fs::path dir = root() / "steam";
  put(dir / "SkyrimSE.exe", test::build_pe());
  put(dir / "steam_api64.dll", "");
  json registry{{"HKLM\\SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
                 {{"installed path", {{"type", "REG_SZ"}, {"data", dir.string()}}}}}};
  put(root() / "registry.json", registry.dump());

  // The Windows build reads the real registry, not the stand-in file.
  if (!test::kOnWindows) {
    EXPECT_EQ(run("game_detect_path"), json({{"path", dir.string()}}));
  }
  EXPECT_EQ(run("settings_save", {{"data", {{"skyrimPath", dir.string()}, {"isolatedGame", false}}}}),
            nullptr);
  EXPECT_EQ(store_get("gameStore"), "Steam");

  test::EnvOverride offline(
      std::map<std::string, std::optional<std::string>>{{"API_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(run("settings_load")["skyrimPath"], dir.string());

  EXPECT_EQ(run("game_check_path", {{"dir", dir.string()}})["warning"], translate("game.unknownVersion"));
  set_accepted_exe_digests({file_sha256_hex(dir / "SkyrimSE.exe").value()});
  EXPECT_EQ(run("game_check_path", {{"dir", dir.string()}}), json({{"warning", nullptr}}));

  put(profile() / "skyrimprefs.ini", "[Display]\n");
  EXPECT_EQ(run("graphics_save", {{"g", {{"windowMode", "windowed"}}}})["ok"], true);
  EXPECT_EQ(run("graphics_load")["windowMode"], "windowed");
  EXPECT_EQ(run("graphics_save_fov", {{"v", 100}}), json({{"ok", true}}));
  EXPECT_EQ(run("graphics_load")["fov"], 100);

  // Just after a launch, so the save is kept pending whatever else runs on the machine.
  LAST_LAUNCH_MS.store(now_millis());
  json saved = run("hotkeys_save", {{"h", {{"hideUi", 36}}}});
  EXPECT_EQ(saved["deferred"], true);
  EXPECT_EQ(run("hotkeys_load")["hideUi"], 36);

  EXPECT_EQ(run("game_hotkeys_save", {{"keys", {{"Jump", 30}}}})["ok"], true);
  EXPECT_EQ(run("game_hotkeys_load")["keys"]["Jump"], 30);
}

// A save of the game's settings with a stored folder this build refuses writes nowhere: not into
// the default's Mod Organizer 2 profile nor into the player's own game in the copy's stead. It
// answers the folder's reason, and the game's files stay as they were.
TEST_F(GameCommandsTest, SavesStopOnARefusedStoredFolder) {
  fs::path dir = root() / "steam";
  put(dir / "SkyrimSE.exe", test::build_pe());
  put(dir / "Data/Platform/Plugins/tarvo5-client-settings.txt", "{}");
  put(dir / "SkyrimPrefs.ini", "[Display]\n");
  const std::map<std::string, json> saves = {
      {"graphics_save", {{"g", {{"windowMode", "windowed"}}}}},
      {"graphics_save_fov", {{"v", 100}}},
      {"hotkeys_save", {{"h", {{"hideUi", 36}}}}},
      {"game_hotkeys_save", {{"keys", {{"Jump", 30}}}}},
  };
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(store_set_many({{"skyrimPath", platform::utf8_of(dir)}, {"baseDirPath", ""}, {"isolatedGame", true}}));
    EXPECT_TRUE(store_set(key, "Tolvane"));
    const std::string reason =
        check_typed_folder("Tolvane", key).error().message;
    const auto before = list_files_relative(dir);
    for (const auto& [name, args] : saves) EXPECT_EQ(run(name, args), json({{"error", reason}, {"ok", false}})) << name;
    EXPECT_EQ(list_files_relative(dir), before);
    EXPECT_EQ(test::read_text(dir / "SkyrimPrefs.ini"), "[Display]\n");
    EXPECT_FALSE(fs::exists(default_base_dir()));
  }
}

}  // namespace
}  // namespace tolvane
