// A window backend's shell services for tests of the window logic: records what the opener was
// asked to open; the folder picker is always cancelled.
#pragma once
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tolvane::test {

class RecordingShell final : public ShellHandle {
 public:
  std::vector<std::string> opened;
  void emit(const std::string&, const nlohmann::json&) override {}
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}
  Status open_target(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  void pick_folder(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
};

}  // namespace tolvane::test
