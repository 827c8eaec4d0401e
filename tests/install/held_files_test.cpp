// A file another program holds open (Mod Organizer 2 its profile lists and its program, a backup
// or sync tool the settings): every failure on it names the file and says what to do, and an
// install that leaves a profile list as it was says so in its warning line.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../mo2/mo2_test_util.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/graphics.hpp"
#include "game/keymap.hpp"
#include "game/profile_ini.hpp"
#include "game/settings_commands.hpp"
#include "install/pipeline_run.hpp"
#include "install/profile_apply.hpp"
#include "mo2/mod_install.hpp"
#include "mo2/release.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;

// The file open in this process as another program keeps it: read and written by others, never
// deleted or renamed over (no delete sharing), until released. With no sharing at all, as the
// game and some editors hold a file, it cannot even be read.
constexpr DWORD kNoDeleteSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kNoSharing = 0;
class HeldOpen {
 public:
  explicit HeldOpen(const fs::path& file, DWORD share = kNoDeleteSharing)
      : handle_(CreateFileW(file.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}  // a folder too
  ~HeldOpen() { release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (held()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// Names the file and tells the player to close what holds it and press again.
void expect_named_and_told(const std::string& message, const fs::path& file) {
  EXPECT_NE(message.find(platform::utf8_of(file)), std::string::npos) << message;
  EXPECT_NE(message.find("then press again"), std::string::npos) << message;
}

TEST(HeldFiles, ASettingsSaveNamesTheHeldFileAndWhatToDo) {
  test::Mo2Sandbox box;
  store_reset_for_tests();
  ASSERT_EQ(settings_save({{"mo2Enabled", false}}), nullptr);
  const fs::path config = box.sandbox.data_dir() / "config.json";
  HeldOpen held(config);
  ASSERT_TRUE(held.held());

  const json answer = settings_save({{"mo2Enabled", true}});
  ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
  expect_named_and_told(answer["error"].get<std::string>(), config);

  held.release();
  EXPECT_EQ(settings_save({{"mo2Enabled", true}}), nullptr);
  store_reset_for_tests();
  EXPECT_EQ(store_get("mo2Enabled"), true);
}

// PLAY's repair of Mod Organizer 2 puts each new file in place of the old one.
TEST(HeldFiles, AModOrganizerRepairNamesTheHeldProgram) {
  test::Mo2Sandbox box;
  const fs::path archive = test::make_archive(box.root() / "fixtures" / "mo2.7z",
                                              {{"ModOrganizer.exe", "new exe"}, {"uibase.dll", "u"}});
  ASSERT_FALSE(archive.empty());
  test::Mo2Sandbox::put(mo2_exe_path(), "old exe");
  HeldOpen held(mo2_exe_path());
  ASSERT_TRUE(held.held());

  const Status repaired = extract_mo2(archive, nullptr);
  ASSERT_FALSE(repaired);
  expect_named_and_told(repaired.error().message, mo2_exe_path());
  held.release();
  EXPECT_EQ(test::slurp(mo2_exe_path()), "old exe");
}

// A forced copy puts each game file in place of the copy's own.
TEST(HeldFiles, ACopyOverAHeldFileNamesIt) {
  test::Mo2Sandbox box;
  const fs::path from = test::Mo2Sandbox::put(box.root() / "game" / "Data" / "Skyrim.esm", "master");
  const fs::path to = test::Mo2Sandbox::put(box.root() / "copy" / "Data" / "Skyrim.esm", "copied");
  HeldOpen held(to);
  ASSERT_TRUE(held.held());
  const Status copied = copy_file_in_place(from, to);
  ASSERT_FALSE(copied);
  expect_named_and_told(copied.error().message, to);
}

// The graphics save, the key map save (the game's map and the launcher's share a name, so the
// whole path tells them apart) and the move of a mod folder aside for its update.
TEST(HeldFiles, ASaveOrMoveOfAHeldFileNamesItAndWhatToDo) {
  struct Case {
    const char* what;
    std::function<fs::path()> arrange;  // gives what to hold: a file, or a folder
    DWORD share;
    std::function<std::string()> act;  // the answer's message
    std::function<fs::path()> named;
  };
  const auto game_dir = []() { return base_dir().parent_path() / "game"; };
  const std::vector<Case> cases = {
      {"graphics save, prefs held with no sharing",
       [] { return test::Mo2Sandbox::put(profile_prefs_path(), "[Display]\r\niSize W=1920\r\n"); },
       kNoSharing,
       [] {
         return graphics_save({{"width", "1280"}}).value("error", std::string());
       },
       [] { return profile_prefs_path(); }},
      {"graphics save, prefs held without delete sharing",
       [] { return test::Mo2Sandbox::put(profile_prefs_path(), "[Display]\r\niSize W=1920\r\n"); },
       kNoDeleteSharing,
       [] {
         return graphics_save({{"width", "1280"}}).value("error", std::string());
       },
       [] { return profile_prefs_path(); }},
      {"key map save, the game's map held with no sharing",
       [&] {
         test::Mo2Sandbox::put(game_dir() / "SkyrimSE.exe", "MZ");
         EXPECT_TRUE(
             store_set_many({{"skyrimPath", platform::utf8_of(game_dir())}, {"isolatedGame", false}}));
         return test::Mo2Sandbox::put(game_dir() / "Data/Interface/Controls/PC/controlmap.txt",
                                      "Forward\t0x11\t0xff\t0xff\t0xff\t0x1\t0x0\n");
       },
       kNoSharing, [] { return game_hotkeys_save(nlohmann::json::object()).value("error", std::string()); },
       [&] { return game_dir() / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt"; }},
      {"a mod folder moved aside for its update",
       [] {
         test::Mo2Sandbox::put(mo2_mods_dir() / "Alpha/alpha.esp", "old");
         return test::Mo2Sandbox::put(mo2_mods_dir() / "Alpha/meta.ini",
                                      "[General]\r\nbrisgardManaged=true\r\n")
             .parent_path();
       },
       kNoDeleteSharing,
       [] {
         const fs::path built = test::Mo2Sandbox::put(base_dir() / "built/alpha.esp", "new").parent_path();
         std::vector<std::string> warnings;
         const Status swapped = swap_into_mods(built, "Alpha", warnings);
         return swapped ? std::string() : swapped.error().message;
       },
       [] { return mo2_mods_dir() / "Alpha"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Mo2Sandbox box;
    const fs::path held_path = c.arrange();
    const fs::path kept = fs::is_directory(held_path) ? held_path / "alpha.esp" : held_path;
    const std::string before = test::slurp(kept);
    HeldOpen held(held_path, c.share);
    ASSERT_TRUE(held.held());
    const std::string message = c.act();
    held.release();
    expect_named_and_told(message, c.named());
    EXPECT_EQ(test::slurp(kept), before);
  }
}

TEST(HeldFiles, AProfileListLeftUnwrittenIsInTheInstallsWarnings) {
  for (const char* list : {"modlist.txt", "plugins.txt"}) {
    SCOPED_TRACE(list);
    test::Mo2Sandbox box;
    const fs::path file = test::Mo2Sandbox::put(mo2_profile_dir() / list, "# the player's\r\n");
    HeldOpen held(file);
    ASSERT_TRUE(held.held());
    PipelineRun run;
    run.plan.order = {"Server Mod"};
    run.plan.plugins = {"*ServerMod.esp"};

    apply_plan_to_profile(run);
    held.release();
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_NE(run.warnings[0].find(std::string("The profile's ") + list + " was left as it was"),
              std::string::npos)
        << run.warnings[0];
    expect_named_and_told(run.warnings[0], file);
    EXPECT_EQ(test::slurp(file), "# the player's\r\n");
  }
}

}  // namespace
}  // namespace tolvane

#endif
