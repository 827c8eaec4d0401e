// The demo's PLAY through the real headless program and the demo world's stand-ins, with a base
// folder whose name Mod Organizer 2's INI must quote and escape: the stand-in Mod Organizer 2 reads
// its ModOrganizer.ini as Qt does, so the stand-in game starts for every folder the launcher takes.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "platform/files.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

// The stand-ins are shell scripts: the demo runs on Linux.
#ifndef _WIN32
namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

TEST(DemoPlay, ABaseFolderWithAnAccentASemicolonAndACommaStartsTheGame) {
  test::TempDir temp;
  Machine m(temp.path() / "machine");
  const fs::path base = m.home() / platform::path_from_utf8("J\xC3\xB6rg; Mods, 2") / "Tolvane";
  Headless h(m, {"TOLVANE_DEMO_GAME_SECONDS=30"});
  ASSERT_TRUE(h.up()) << h.output();
  ASSERT_EQ(h.invoke("settings_load")["ok"], true);
  const json saved = h.invoke("settings_save", {{"data",
                                                 {{"skyrimPath", platform::utf8_of(m.game())},
                                                  {"baseDirPath", platform::utf8_of(base)},
                                                  {"mo2Enabled", true}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // The demo's PLAY makes the game's copy in the base folder first: the folder Mod Organizer 2's
  // INI names as the game's, and starts it from, holds the base folder's name.
  const json made = h.invoke("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}, 300);
  ASSERT_EQ(made["value"].value("success", false), true) << made.dump() << h.output();
  fs::create_directories(base / "downloads");
  for (const auto& e : fs::directory_iterator(world().dir / "manual"))
    fs::copy_file(e.path(), base / "downloads" / e.path().filename());
  fs::copy_file(world().dir / "backend" / "files" / "archives" / "Snowfall Weathers-4101-2-1.7z",
                base / "downloads" / "Snowfall Weathers-4101-2-1.7z");

  const std::size_t from = h.event_count();
  ASSERT_EQ(h.invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}})["ok"], true);
  const auto done = h.wait_event([](const Event& e) { return e.name == "install:complete"; }, 300s, from);
  ASSERT_TRUE(done) << h.output();
  ASSERT_EQ(done->payload.value("success", false), true) << done->payload.dump();

  // The demo backend approves the Discord sign-in after a few polls.
  const json login = h.invoke("discord_login", json::object(), 180);
  ASSERT_EQ(login["value"].value("success", false), true) << login.dump();
  const json launched = h.invoke("launch_skse");
  ASSERT_EQ(launched["value"], json({{"success", true}})) << launched.dump();
  const fs::path loader_log = base / "skyrim" / "loader-runs.log";
  const auto started = test::wait_for_line(
      loader_log, [](const std::string& line) { return line.find("loader started") != std::string::npos; }, 60s);
  std::ofstream(base / "skyrim" / "stop-game");
  EXPECT_TRUE(started) << test::read_text(base / "mo2-runs.log");
}

}  // namespace
}  // namespace tolvane::e2e
#endif
