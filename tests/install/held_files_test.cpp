// A file another program holds open (Mod Organizer 2 its profile lists and its program, a backup
// or sync tool the settings): every failure on it names the file and says what to do, and an
// install that leaves a profile list as it was says so in its warning line.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../mo2/mo2_test_util.hpp"
#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/settings_commands.hpp"
#include "install/pipeline_run.hpp"
#include "install/profile_apply.hpp"
#include "mo2/release.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;

// The file open in this process as another program keeps it: read and written by others, never
// deleted or renamed over (no delete sharing), until released.
class HeldOpen {
 public:
  explicit HeldOpen(const fs::path& file)
      : handle_(CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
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
