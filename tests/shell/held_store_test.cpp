#include "shell/held_store_gate.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../game/gamecopy_fixtures.hpp"
#include "../game/pe_fixture.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "game/validate.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "shell/dispatcher.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The held config.json is a Linux stand-in's; the Windows build leaves these tests out.
#ifndef _WIN32
void put_fixture(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One call through the launcher's own command table, as the page makes it; its answer.
json invoke_command(const std::string& cmd, const json& args) {
  std::mutex mu;
  std::vector<json> answers;
  {
    Invoke invoke{cmd, args, nullptr, Resolver([&](bool ok, const json& v) {
                    std::lock_guard lock(mu);
                    answers.push_back(ok ? v : json{{"rejected", v}});
                  })};
    EXPECT_TRUE(dispatch_invoke(command_table(), invoke)) << cmd;
  }
  runtime_wait_idle();
  std::lock_guard lock(mu);
  EXPECT_EQ(answers.size(), 1u) << cmd;
  return answers.empty() ? json() : answers.front();
}

// config.json held by another program through the whole start: the stored settings name the
// player's game and base folder, the defaults a detected game and the default base folder.
class HeldStore : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = test::record_events();
    game_ = sandbox_.root() / "Steam" / "Skyrim";
    put_fixture(game_ / "SkyrimSE.exe", test::build_pe());
    put_fixture(game_ / "steam_api64.dll", "steam");
    put_fixture(game_ / "Data/Skyrim.esm", "skyrim master");
    put_fixture(game_ / "Data/Update.esm", "update master");
    put_fixture(sandbox_.root() / "home/Documents/My Games/Skyrim Special Edition/SkyrimPrefs.ini", "[Display]\n");
    accepted_exe_digests_reset_for_tests();
    set_accepted_exe_digests({file_sha256_hex(game_ / "SkyrimSE.exe").value()});
    // A game detection finds: what the defaults would run on.
    put_fixture(sandbox_.root() / "registry.json",
        json{{"HKLM\\SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
              {{"installed path", {{"type", "REG_SZ"}, {"data", platform::utf8_of(game_)}}}}}}
            .dump());
    config_ = sandbox_.data_dir() / "config.json";
    config_bytes_ = json{{"skyrimPath", platform::utf8_of(game_)},
                         {"baseDirPath", platform::utf8_of(sandbox_.root() / "Games" / "Tolvane")},
                         {"isolatedGame", true}}
                        .dump();
    put_fixture(config_, config_bytes_);
    platform::fail_looks_for_tests(config_, true);
    store_reset_for_tests();
  }
  void TearDown() override {
    platform::fail_looks_for_tests(config_, false);
    accepted_exe_digests_reset_for_tests();
    reset_global_app_handle_for_tests();
  }

  std::string notice() {
    return translate("settingsStore.actionHeldBack",
                     {{"path", platform::utf8_of(config_)}, {"error", std::make_error_code(std::errc::io_error).message()}});
  }
  std::vector<json> completions() {
    std::vector<json> out;
    for (const auto& [name, payload] : recorder_->events())
      if (name == "install:complete") out.push_back(payload);
    return out;
  }
  // Nothing the settings choose was made, registered or written on the defaults' word.
  void expect_nothing_made() {
    EXPECT_FALSE(fs::exists(default_base_dir())) << "no copy, no instance in the default base folder";
    EXPECT_FALSE(fs::exists(sandbox_.root() / "Games")) << "nor in the stored one";
    EXPECT_EQ(test::read_text(sandbox_.root() / "registry.json").find("nxm"), std::string::npos) << "no link handler";
    platform::fail_looks_for_tests(config_, false);
    EXPECT_EQ(test::read_text(config_), config_bytes_);
    platform::fail_looks_for_tests(config_, true);
  }

  test::Sandbox sandbox_{std::string("http://127.0.0.1:9")};
  test::EnvOverride offline_{{{"TOLVANE_MO2_URL", std::string("http://127.0.0.1:9/mo2.7z")}}};
  ClockOverride clock_{std::make_shared<FakeClock>()};
  std::shared_ptr<test::EventRecorder> recorder_;
  fs::path game_, config_;
  std::string config_bytes_;
};

// PLAY's calls in its order, the copy first because none is there: each refuses with the notice.
TEST_F(HeldStore, PlayMakesNoCopyInstanceOrHandlerAndSaysWhy) {
  const json settings = invoke_command("settings_load", json::object());
  EXPECT_NE(settings.value("settingsNotice", "").find(platform::utf8_of(config_)), std::string::npos) << settings;
  // The page holds what these commands would refuse, with their own reason.
  EXPECT_EQ(settings.value("actionsHeldBack", ""), notice()) << settings;

  EXPECT_EQ(invoke_command("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}),
            json({{"error", notice()}, {"success", false}}));
  EXPECT_TRUE(invoke_command("settings_save", {{"data", {{"isolatedGame", true}}}}).contains("error"));
  EXPECT_EQ(invoke_command("install_start", {{"mode", "auto"}, {"opts", json::object()}}), json());
  EXPECT_EQ(completions(), std::vector<json>{json({{"error", notice()}, {"success", false}})});
  EXPECT_EQ(invoke_command("launch_skse", json::object()), json({{"error", notice()}, {"success", false}}));
  expect_nothing_made();
}

// Every command that acts on what the settings choose, and every troubleshooting action: one row
// each, in the answer form the page reads for it.
TEST_F(HeldStore, EveryGatedCommandAnswersTheNotice) {
  struct Row {
    const char* cmd;
    json args;
    const char* flag;  // the answer's member that says it failed; "" for the install:complete event
  };
  const std::vector<Row> rows = {
      {"game_create_isolated", {{"baseDir", "/elsewhere"}, {"opts", {{"force", true}}}}, "success"},
      {"install_start", {{"mode", "modlist"}, {"opts", {{"force", true}}}}, ""},
      {"install_skse", {{"opts", {{"force", true}}}}, "success"},
      {"install_masters", {{"opts", json::object()}}, "success"},
      {"install_mo2_only", {{"opts", json::object()}}, "success"},
      {"mo2_open", json::object(), "success"},
      {"folder_open", {{"kind", "install"}}, "success"},
      {"launch_skse", json::object(), "success"},
      {"graphics_save", {{"g", {{"width", "2560"}}}}, "ok"},
      {"graphics_save_fov", {{"v", 95}}, "ok"},
      {"hotkeys_save", {{"h", {{"hideUi", 36}}}}, "ok"},
      {"game_hotkeys_save", {{"keys", {{"Jump", 57}}}}, "ok"},
  };
  std::vector<std::string> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd);
    covered.push_back(row.cmd);
    const json answer = invoke_command(row.cmd, row.args);
    if (std::string(row.flag).empty()) {
      EXPECT_EQ(answer, json());
      EXPECT_EQ(completions().back(), json({{"error", notice()}, {"success", false}}));
    } else {
      EXPECT_EQ(answer, json({{"error", notice()}, {row.flag, false}}));
    }
  }
  EXPECT_EQ(covered, held_store_gated_commands());
  expect_nothing_made();

  // Once a start reads the file, the same table runs the commands themselves.
  platform::fail_looks_for_tests(config_, false);
  store_reset_for_tests();
  EXPECT_TRUE(stored_settings_in_force());
  EXPECT_EQ(invoke_command("mo2_open", json::object()), json({{"error", translate("mo2.notInstalled")}, {"success", false}}));
}
#endif

}  // namespace
}  // namespace tolvane
