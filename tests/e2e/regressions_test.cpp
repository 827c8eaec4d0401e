// Small, fast checks of the faults the crash and disk-full runs found, one per fix.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/settings_commands.hpp"
#include "mo2/seven_zip.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The first write into a folder sweeps what killed writers left there, for any target.
TEST(KillRegressions, ATempFileOfAKilledWriterIsSweptByTheNextWriteInItsFolder) {
  test::TempDir dir;
  const test::WaitingCommand waiting = test::waiting_command();
  test::ChildProcess writer(waiting.program, waiting.args, dir / "writer.out", dir / "writer.out");
  ASSERT_TRUE(writer.started());
  const std::string dead = std::to_string(test::dead_process_id());
  const std::string alive = std::to_string(writer.id());
  const std::vector<std::string> stale = {"Dragonborn.esm.tolvane-" + dead + "-30.tmp",
                                          "Other.esm.tolvane-" + dead + "-1.tmp"};
  const std::vector<std::string> kept = {
      "Dragonborn.esm.tolvane-" + alive + "-3.tmp",  // its writer still runs
      "Dragonborn.esm.tolvane-" + dead + "-x.tmp",   // not a temp name
      "Dragonborn.esm." + dead + "-30.tmp",          // no mark: the player's
      "Dragonborn.esm.tmp"};
  for (const auto& n : stale) dir.write(n, "half");
  for (const auto& n : kept) dir.write(n, "keep");
  ASSERT_TRUE(write_file_atomic(dir / "Dragonborn.esm", "whole"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_EQ(test::read_text(dir / "Dragonborn.esm"), "whole");
}

TEST(KillRegressions, ASettingsSaveTheDiskRefusesAnswersWithTheReason) {
  test::Sandbox sandbox;
  // The data folder's place is taken by a file: the save cannot happen.
  fs::create_directories(sandbox.data_dir().parent_path());
  std::ofstream(sandbox.data_dir()) << "not a folder";
  const json answer = settings_save(json{{"voiceGainDb", 3}});
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_FALSE(answer.value("error", "").empty());
  // The memory stays as the file is: the page reads the stored value back, never one a restart loses.
  EXPECT_EQ(store_get("voiceGainDb"), json());
  fs::remove(sandbox.data_dir());
  EXPECT_TRUE(settings_save(json{{"voiceGainDb", 4}}).is_null());
  EXPECT_EQ(json::parse(test::read_text(sandbox.data_dir() / "config.json"))["voiceGainDb"], 4);
}

TEST(KillRegressions, SevenZipsSystemErrorIsReadFromItsStandardError) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\n\nSystem ERROR:\nerrno=28 : No space left on device\n", "No space left on device"},
      {"System ERROR:\r\nerrno=13 : Permission denied\r\n", "Permission denied"},
      {"ERROR: Data Error : a.esp\n", std::nullopt},
      {"errno=28\n : on the next line\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(seven_zip_system_error(err), want) << err;
}

}  // namespace
}  // namespace tolvane
