// A file the player marked read-only keeps its mark, here as on Windows: the launcher's own
// settings file is theirs to unmark (a save is refused, saying so), and a profile INI the player
// marked so the game cannot change it takes the launcher's edits with the mark put back.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../mo2/mo2_test_util.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/graphics.hpp"
#include "game/profile_ini.hpp"
#include "game/settings_commands.hpp"
#include "install/pipeline_run.hpp"
#include "install/profile_apply.hpp"
#include "platform/disk.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;

// Marked as a player marks it: no write bits here, the read-only mark on Windows.
void mark_read_only(const fs::path& file) {
  const std::string content = test::slurp(file);
  fs::remove(file);
  test::put_read_only_file(file, content);
}

void unmark(const fs::path& file) {
  std::error_code ec;
  platform::add_permissions(file, 0200, ec);
}

TEST(ReadOnlyMarks, TheSettingsFileIsRefusedWithTheReasonAndKeepsItsMark) {
  test::Mo2Sandbox box;
  ASSERT_EQ(settings_save({{"mo2Enabled", true}}), nullptr);
  const fs::path config = box.sandbox.data_dir() / "config.json";
  mark_read_only(config);
  const std::string before = test::slurp(config);

  const json answer = settings_save({{"mo2Enabled", false}});
  const std::string error = answer.is_object() ? answer.value("error", std::string()) : std::string();
  EXPECT_NE(error.find(platform::utf8_of(config) + " is marked read-only"), std::string::npos) << answer;
  EXPECT_EQ(test::slurp(config), before);
  EXPECT_EQ(test::mode_of(config) & 0222, 0u);
  EXPECT_EQ(store_get("mo2Enabled"), true) << "the refused value is taken back";
  unmark(config);
}

// The graphics save edits the player's prefs; an install writes the server's settings.ini whole.
TEST(ReadOnlyMarks, AProfileIniIsWrittenWithTheMarkPutBack) {
  struct Case {
    const char* file;
    std::function<void()> write;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"skyrimprefs.ini",
       [] {
         EXPECT_EQ(graphics_save({{"width", "1280"}})["ok"], true);
       },
       "iSize W=1280"},
      {"settings.ini",
       [] {
         PipelineRun run;
         run.plan.settings = "[General]\nsLanguage=FRENCH\n";
         apply_plan_to_profile(run);
       },
       "sLanguage=FRENCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::Mo2Sandbox box;
    const fs::path file = test::Mo2Sandbox::put(mo2_profile_dir() / c.file, "[Display]\r\niSize W=1920\r\n");
    mark_read_only(file);
    c.write();
    EXPECT_NE(test::slurp(file).find(c.written), std::string::npos) << test::slurp(file);
    EXPECT_EQ(test::mode_of(file) & 0222, 0u);
    unmark(file);
  }
}

}  // namespace
}  // namespace tolvane
