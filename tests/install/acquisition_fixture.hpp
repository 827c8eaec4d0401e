// Shared pieces of the acquisition, manual-download and SKSE tests: a recorder for page events
// and opened addresses, archives made with the real 7-Zip, the headless program, and a loopback file
// host.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;

class Recorder : public AppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  bool open_with_default(const std::string& what) override {
    std::lock_guard lock(mu_);
    opened_.push_back(what);
    return true;
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}

  std::vector<std::string> progress_texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == "install:progress") out.push_back(payload.value("file", ""));
    return out;
  }
  std::vector<nlohmann::json> progress() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_)
      if (name == "install:progress") out.push_back(payload);
    return out;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> opened_;
};

// Windows fixes the default base folder at C:\Tolvane, outside the sandbox: the instance's
// downloads and mods stay inside it.
inline void keep_base_dir_in(const Sandbox& sandbox) {
  if (kOnWindows) {
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(sandbox.root() / "home" / "Tolvane")));
  }
}

// Named apart from the game fixtures' record_events(): two inline functions of one name and
// different types in one test program are one function to the linker.
inline std::shared_ptr<Recorder> record_acquisition_events() {
  auto recorder = std::make_shared<Recorder>();
  reset_global_app_handle_for_tests();
  set_global_app_handle(recorder);
  return recorder;
}

// Packs the files (relative path -> content) into a .7z with the real 7-Zip and returns its bytes.
inline std::string make_7z(const fs::path& work, const std::map<std::string, std::string>& files) {
  static int counter = 0;
  const fs::path src = work / ("src-" + std::to_string(++counter));
  for (const auto& [rel, content] : files) {
    const fs::path p = src / platform::path_from_utf8(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  const fs::path out = work / ("archive-" + std::to_string(counter) + ".7z");
  auto tool = platform::find_7zip(resources_dir());
  EXPECT_TRUE(tool) << "7-Zip is needed";
  if (!tool) return {};
  platform::RunOptions options;
  options.cwd = src;
  std::string error;
  auto run = platform::run_process(*tool, {"a", "-t7z", "-bd", "-y", out.string(), "."}, options, &error);
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err + run->out : "7-Zip did not start: " + error);
  return read_text(out);
}

// Starts tolvane-headless into child with its output in out and err; the address it prints once it
// listens, empty when none came within a minute.
inline std::string start_headless(std::unique_ptr<ChildProcess>& child, const fs::path& out, const fs::path& err) {
  child = std::make_unique<ChildProcess>(built_program("src/shell/tolvane-headless"), std::vector<std::string>{}, out, err);
  if (!child->started()) return {};
  return wait_for_line(out, [](const std::string& l) { return l.rfind("http://", 0) == 0; }, std::chrono::seconds(60))
      .value_or("");
}

// A loopback host serving files by path, counting requests per path.
class FileHost {
 public:
  FileHost() {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      headers_[req.path] = req.headers;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string header(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = headers_[path].find(name);
    return it == headers_[path].end() ? std::string() : it->second;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  LoopbackServer& server() { return server_; }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  std::map<std::string, httplib::Headers> headers_;
};

}  // namespace tolvane::test
