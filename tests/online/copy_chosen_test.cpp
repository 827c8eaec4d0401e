// With the game copy chosen, the player's own game folder is only read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../game/gamecopy_fixtures.hpp"
#include "../game/pe_fixture.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/hotkeys.hpp"
#include "game/keymap.hpp"
#include "game/validate.hpp"
#include "install/isolated.hpp"
#include "install/pipeline.hpp"
#include "install/troubleshoot.hpp"
#include "launch_fixture.hpp"
#include "mo2/install_only.hpp"
#include "online/launch.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Every entry below dir, folders too, with each file's bytes.
std::map<std::string, std::string> everything_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    out[rel] = e.is_regular_file() ? test::read_text(e.path()) : std::string("<folder>");
  }
  return out;
}

// The copy is chosen and was made, then a re-copy cut short (a held file, a full disk, a kill) left
// it without its executable: the game folder a read falls back to is the player's own. Every
// action that writes into a game folder or starts the game refuses, naming what it would have
// written, and the player's folder keeps every entry and byte, nothing added or removed.
TEST(CopyChosen, WhileTheCopyIsNotWholeNothingWritesIntoThePlayersGameFolder) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  auto recorder = test::record_events();
  struct NoGameRuns {
    NoGameRuns() {
      platform::set_process_probe_for_tests([](const std::string&) { return false; });
    }
    ~NoGameRuns() { platform::set_process_probe_for_tests(nullptr); }
  } no_game_runs;
  const fs::path game = sandbox.root() / "Steam" / "Skyrim";
  test::put_file(game / "SkyrimSE.exe", test::build_pe());
  test::put_file(game / "steam_api64.dll", "steam");
  test::put_file(game / "Data/Skyrim.esm", "skyrim master");
  test::put_file(game / "Data/Update.esm", "update master");
  test::put_file(game / "Data/ccBGSSSE001-Fish.esm", "a creation");
  test::put_file(game / "ControlMap_Custom.txt", "");
  test::put_file(game / "Data/Platform/Plugins/tarvo5-client-settings.txt", "{\"hideUiKeyCode\": 35}\n");
  test::put_file(sandbox.root() / "home/Documents/My Games/Skyrim Special Edition/SkyrimPrefs.ini", "[Display]\n");
  accepted_exe_digests_reset_for_tests();
  set_accepted_exe_digests({file_sha256_hex(game / "SkyrimSE.exe").value()});
  const fs::path base = sandbox.root() / "Base" / "Tolvane";
  test::put_file(base / "ModOrganizer.exe", "mo2");  // counts as installed: no release is fetched
  ASSERT_TRUE(store_set_many({{"skyrimPath", platform::utf8_of(game)}, {"isolatedGame", false}}));
  const json made = game_create_isolated(platform::utf8_of(base), json::object());
  ASSERT_EQ(made["success"], true) << made.dump();
  ASSERT_EQ(store_get("isolatedGame"), true);
  fs::remove(base / "skyrim" / "SkyrimSE.exe");
  ASSERT_EQ(effective_game_dir(), game) << "a read falls back to the player's folder";
  const auto player = everything_in(game);

  const auto copy_first = [](const char* what) {
    return translate("installer.copyFirst", {{"what", translate(what)}});
  };
  const auto refused = [](const std::string& error) { return json{{"error", error}, {"success", false}}; };
  const auto not_saved = [](const std::string& error) { return json{{"error", error}, {"ok", false}}; };
  struct Case {
    const char* what;
    std::function<json()> act;
    json answer;
  };
  const std::vector<Case> cases = {
      {"the install and its repairs",
       [] {
         const PipelineOutcome outcome = run_install_pipeline(true);
         return outcome ? json("installed") : json(outcome.error().message);
       },
       json(copy_first("installer.whatModpack"))},
      {"the script extender", [] { return install_skse_command(json{{"force", true}}); },
       refused(copy_first("installer.whatSkse"))},
      {"the masters", [] { return install_masters_command(json{{"force", true}}); },
       refused(copy_first("installer.whatMasters"))},
      {"the key map", [] { return game_hotkeys_save(json{{"Jump", 57}}); },
       not_saved(copy_first("installer.whatKeymap"))},
      {"the client's hotkeys", [] { return hotkeys_save(json{{"hideUi", 36}}); },
       not_saved(copy_first("installer.whatHotkeys"))},
      {"the launch (creations, client files, Mod Organizer 2's instance)", [] { return launch_skse(); },
       refused(copy_first("installer.whatPlay"))},
      // Mod Organizer 2 itself is the base folder's; its instance waits for the copy.
      {"Mod Organizer 2's instance", [] { return install_mo2_only(json::object()); }, json{{"success", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), c.answer);
    EXPECT_EQ(everything_in(game), player);
  }
  EXPECT_EQ(everything_in(game), player);

  // Made whole again, the copy takes the writes.
  ASSERT_EQ(game_create_isolated(std::nullopt, json::object())["success"], true);
  const json saved = game_hotkeys_save(json{{"Jump", 57}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(fs::exists(base / "skyrim/Data/Interface/Controls/PC/controlmap.txt"));
  EXPECT_EQ(everything_in(game), player);
  accepted_exe_digests_reset_for_tests();
}

}  // namespace
}  // namespace tolvane
