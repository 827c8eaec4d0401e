// Shared set-up for the game-file tests: a sandboxed launcher with a player's documents folder,
// a game folder and the install log.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"
#include "platform/files.hpp"

namespace tolvane::test {

class GameSandbox {
 public:
  // No game process is seen unless a test asks for the real process list: another test binary may
  // be running a stand-in game at the same moment.
  GameSandbox() {
    fs::create_directories(sandbox.data_dir());
    platform::set_process_probe_for_tests([](const std::string&) { return false; });
  }
  ~GameSandbox() { platform::set_process_probe_for_tests(nullptr); }

  fs::path root() const { return sandbox.root(); }
  fs::path my_games(const std::string& folder = "Skyrim Special Edition") const {
    return platform::documents_dir() / "My Games" / folder;
  }
  fs::path profile() const { return mo2_profile_dir(); }

  // Writes a file (parents created) and returns its path.
  static fs::path put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  // A game folder stored as skyrimPath (the isolated copy is off).
  fs::path game(const std::string& name = "game") {
    fs::path dir = root() / name;
    put(dir / "SkyrimSE.exe", "exe");
    EXPECT_TRUE(store_set_many({{"skyrimPath", platform::utf8_of(dir)}, {"isolatedGame", false}}));
    return dir;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(sandbox.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Sandbox sandbox;
};

}  // namespace tolvane::test
