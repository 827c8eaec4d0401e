// Shared pieces of the game-copy tests: a recorder for page events, stand-in files of a given
// size, and patches made with the real xdelta3.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/files.hpp"
#include "platform/platform.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;

class EventRecorder : public AppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  bool open_with_default(const std::string&) override { return false; }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The `file` texts of the install:progress events so far.
  std::vector<std::string> progress_texts() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "install:progress") out.push_back(payload.value("file", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// A fresh recorder as the application handle (the handle is otherwise set only once).
inline std::shared_ptr<EventRecorder> record_events() {
  auto recorder = std::make_shared<EventRecorder>();
  reset_global_app_handle_for_tests();
  set_global_app_handle(recorder);
  return recorder;
}

// Deterministic bytes: the same seed and size always give the same content.
inline std::string stand_in_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

inline fs::path write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A VCDIFF patch turning old_bytes into new_bytes, made by xdelta3 itself.
inline std::string make_patch(const fs::path& work, const std::string& old_bytes,
                              const std::string& new_bytes) {
  const fs::path old_file = write_bytes(work / "old.bin", old_bytes);
  const fs::path new_file = write_bytes(work / "new.bin", new_bytes);
  const fs::path patch = work / "patch.vcdiff";
  const auto tool = platform::find_on_path("xdelta3");
  EXPECT_TRUE(tool) << "xdelta3 is not installed";
  if (!tool) return {};
  auto run =
      platform::run_process(*tool, {"-e", "-f", "-s", old_file.string(), new_file.string(), patch.string()});
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : "xdelta3 did not start");
  std::string bytes = read_bytes(patch);
  fs::remove(old_file);
  fs::remove(new_file);
  fs::remove(patch);
  return bytes;
}

// Every file under a folder with its content, for "nothing changed" checks.
inline std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) {
      out.emplace_back(fs::relative(it->path(), folder).generic_string(),
                       "-> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      out.emplace_back(fs::relative(it->path(), folder).generic_string(), read_bytes(it->path()));
    } else {
      out.emplace_back(fs::relative(it->path(), folder).generic_string() + "/", "");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvane::test
