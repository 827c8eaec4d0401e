// Shared set-up of the launch-side tests: a sandboxed launcher, a stand-in game folder that passes
// the folder validation, whose SKSE loader is a small program that records its start, and waits
// for what a started process leaves behind.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../game/pe_fixture.hpp"
#include "core/files.hpp"
#include "core/launch_state.hpp"
#include "core/settings.hpp"
#include "game/validate.hpp"
#include "online/launch.hpp"
#include "online/preflight.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;

inline fs::path put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

// Waits for a file that another process writes; false when it never comes.
inline bool wait_for_file(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!fs::exists(p, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The files of a game folder ready to launch in direct mode; the loader writes "loader-ran" into
// its working folder.
inline void make_game_folder(const fs::path& dir) {
  const fs::path exe = put_file(dir / "SkyrimSE.exe", build_pe());
  put_file(dir / "steam_api64.dll", "steam");
  put_file(dir / "d3dx9_42.dll", "preloader");
  put_file(dir / "Data/Skyrim.esm", "m");
  put_file(dir / "Data/Update.esm", "m");
  put_file(dir / "Data/Platform/Plugins/tarvo5-client.js", "js");
  put_file(dir / "Data/SKSE/Plugins/Halmonde.dll", "dll");
  put_file(dir / "Data/SKSE/Plugins/Quessfin.dll", "dll");
  // The client's DLLs as the installer records them, so the unknown-DLL scan passes them.
  put_file(dir / "tolvane-installed.json",
           R"({"mods": {"client": {"files": ["Platform/Plugins/tarvo5-client.js", "SKSE/Plugins/Halmonde.dll",
                                              "SKSE/Plugins/Quessfin.dll"]}}})");
  fs::copy_file(built_program("tests/tolvane_test_loader"), dir / "skse64_loader.exe");
  set_accepted_exe_digests({file_sha256_hex(exe).value()});
}

class LaunchSandbox {
 public:
  explicit LaunchSandbox(std::optional<std::string> api_url = std::nullopt) : sandbox(std::move(api_url)) {
    fs::create_directories(sandbox.data_dir());
    platform::set_process_probe_for_tests([](const std::string&) { return false; });
    reset_launch_neighbours_for_tests();
    launch_guard_reset_for_tests();
    LAUNCHING.store(false);
    game = sandbox.root() / "game";
    make_game_folder(game);
    EXPECT_TRUE(store_set_many({{"skyrimPath", game.string()}, {"isolatedGame", false}, {"mo2Enabled", false}}));
  }
  ~LaunchSandbox() {
    platform::set_process_probe_for_tests(nullptr);
    reset_launch_neighbours_for_tests();
    launch_guard_reset_for_tests();
    accepted_exe_digests_reset_for_tests();
    exe_digest_cache_reset_for_tests();
  }

  fs::path local_app_data() const { return sandbox.root() / "AppData" / "Local"; }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(sandbox.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool logged(const std::string& line) const {
    for (const std::string& l : log_lines())
      if (l == line) return true;
    return false;
  }

  Sandbox sandbox;
  fs::path game;
};

}  // namespace tolvane::test
