/*
 * Runs the folder_open, open_external and dialog_open_folder commands through the real dispatcher,
 * with a shell that notes each request and gives preset replies. A test sets the stored settings
 * and the shell's replies, calls Fixture::run, which waits until the runtime is idle, and then
 * compares the JSON answer with what reached the shell. The shell's lists keep growing across
 * runs, so tests that check single cases clear them first.
 */
#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

// Records what the commands ask of the desktop.
class RecordingShell final : public ShellHandle {
 public:
  void emit(const std::string&, const json&) override {}
  // The target is noted before the preset error is looked at, so opened also holds attempts that
  // then failed.
  Status open_target(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    if (opener_error) return fail(*opener_error);
    return {};
  }
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    {
      // The lock ends before done is called: the callback runs inside pick_folder, and one that
      // came back to the shell would otherwise block on mu.
      std::lock_guard lock(mu);
      picker_titles.push_back(title);
    }
    done(picker_answer);
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int) override {}

  // Guards the two lists while commands run. The tests read them without it, after run has waited
  // for the runtime.
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::string> picker_titles;
  // Empty means the player cancelled the picker.
  std::optional<std::string> picker_answer;
  std::optional<std::string> opener_error;
};

struct Fixture {
  test::Sandbox sandbox;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  // The resolver writes to answer and answered by reference, so the wait for the idle runtime must
  // come before they are read or go out of scope. A refusal by folder_open also arrives with ok
  // true, as success false inside the JSON, so the check on ok holds for it too.
  json run(const std::string& cmd, const json& args) {
    json answer;
    bool answered = false;
    {
      Invoke call{cmd, args, shell, Resolver([&](bool ok, const json& v) {
                    EXPECT_TRUE(ok) << v;
                    answer = v;
                    answered = true;
                  })};
      EXPECT_TRUE(dispatch_invoke(call));
    }
    runtime_wait_idle();
    EXPECT_TRUE(answered);
    return answer;
  }
};

TEST(FolderOpen, OpensOnlyExistingFoldersOfKnownKinds) {
  Fixture f;
  fs::path base = f.sandbox.root() / "Tolvane";
  fs::create_directories(base);
  EXPECT_TRUE(store_set("baseDirPath", base.string()));
  fs::path program = f.sandbox.root() / "SkyrimSE.exe";
  // The unnamed stream is closed at the end of the statement, so the file is complete before a
  // case points at it.
  std::ofstream(program) << "MZ";

  struct Case {
    std::string kind;
    std::string skyrim_path;
    json expected;
    bool opens;
  };
  const json ok{{"success", true}};
  // Expected messages come from translate, as the answers' texts do, so the test does not depend
  // on their wording.
  auto missing = [](const fs::path& p) {
    return json{{"success", false}, {"error", translate("folder.missing", {{"dir", p.string()}})}};
  };
  const json unknown{{"success", false}, {"error", translate("folder.unknown")}};
  // Kinds must match to the letter: Logs with a capital and install with a trailing space are
  // unknown. The expected path for logs is worked out here, before the player folder below is
  // made.
  const std::vector<Case> cases = {
      {"install", "", ok, true},
      {"skyrim", base.string(), ok, true},
      {"skyrim", "", unknown, false},  // nothing stored: no empty name in the message
      {"skyrim", program.string(), missing(program), false},  // a program is never started
      {"skyrim", (base / "nope").string(), missing(base / "nope"), false},
      {"Logs", "", unknown, false},
      {"install ", "", unknown, false},
      {"logs", "", missing(folder_for_kind("logs").value_or("")), false},
  };
  // With a player folder, logs are the SKSE folder beside its INI files. On Windows the
  // documents folder is the system's known folder, the player's own: no test writes there.
  if (!test::kOnWindows) {
    fs::path player = f.sandbox.root() / "home" / "Documents" / "My Games" / "Skyrim Special Edition";
    fs::create_directories(player / "SKSE");
    std::ofstream(player / "SkyrimPrefs.ini") << "[Display]\n";
    EXPECT_EQ(folder_for_kind("logs"), player / "SKSE");
    EXPECT_EQ(f.run("folder_open", json{{"kind", "logs"}}), ok);
    // Removed again so that the logs case in the loop finds its folder missing, as its expected
    // answer says.
    fs::remove_all(player);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.skyrim_path);
    // Stored for each case, also where the kind does not use it, so no path carries over from the
    // case before.
    EXPECT_TRUE(store_set("skyrimPath", c.skyrim_path));
    f.shell->opened.clear();
    EXPECT_EQ(f.run("folder_open", json{{"kind", c.kind}}), c.expected);
    EXPECT_EQ(f.shell->opened.size(), c.opens ? 1u : 0u);
  }

  // A relative folder setting is no folder: neither the one under the working folder nor the
  // default is opened in its stead, and the answer says why the stored one is not used.
  {
    const fs::path cwd = fs::current_path();
    // From here the relative name Tolvane would resolve to the existing base folder, so only the
    // rule against relative settings can refuse it. The working folder belongs to the whole
    // process and is put back at the end of the block.
    fs::current_path(f.sandbox.root());
    EXPECT_TRUE(store_set("baseDirPath", "Tolvane"));
    f.shell->opened.clear();
    const auto refused = [](const char* key) {
      return json{{"success", false}, {"error", check_typed_folder("Tolvane", key).error().message}};
    };
    EXPECT_EQ(f.run("folder_open", json{{"kind", "install"}}), refused("baseDirPath"));
    EXPECT_TRUE(f.shell->opened.empty());
    EXPECT_TRUE(store_set("skyrimPath", "Tolvane"));
    f.shell->opened.clear();
    EXPECT_EQ(f.run("folder_open", json{{"kind", "skyrim"}}), refused("skyrimPath"));
    EXPECT_TRUE(f.shell->opened.empty());
    // The last check opens the install folder and needs an absolute setting again.
    EXPECT_TRUE(store_set("baseDirPath", base.string()));
    fs::current_path(cwd);
  }

  // Stays set for the rest of the fixture, so this check comes last. The opener's own text must
  // reach the answer unchanged.
  f.shell->opener_error = "No application is registered for folders";
  EXPECT_EQ(f.run("folder_open", json{{"kind", "install"}}),
            (json{{"success", false}, {"error", "No application is registered for folders"}}));
}

TEST(OpenExternal, HandsOnlyWebAddressesToTheBrowser) {
  Fixture f;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.nexusmods.com/skyrimspecialedition/mods/12604", true},
      {"http://example.org/", true},
      {"HTTPS://example.org/", false},
      {"mailto:someone@example.org", false},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"example.org", false},
      {"", false},
  };
  for (const auto& [url, opens] : cases) {
    f.shell->opened.clear();
    EXPECT_EQ(f.run("open_external", json{{"url", url}}), nullptr) << url;
    EXPECT_EQ(f.shell->opened, opens ? std::vector<std::string>{url} : std::vector<std::string>{}) << url;
  }
}

// A null title falls back to the default one, and a cancelled picker answers null. The titles are
// compared at the end, in the order of the two calls.
TEST(DialogOpenFolder, TitleAndAnswer) {
  Fixture f;
  f.shell->picker_answer = "/home/player/Skyrim";
  EXPECT_EQ(f.run("dialog_open_folder", json{{"title", nullptr}}), "/home/player/Skyrim");
  f.shell->picker_answer = std::nullopt;
  EXPECT_EQ(f.run("dialog_open_folder", json{{"title", "Choose the base folder"}}), nullptr);
  EXPECT_EQ(f.shell->picker_titles,
            (std::vector<std::string>{"Select Skyrim Installation Folder", "Choose the base folder"}));
}

}  // namespace
}  // namespace tolvane
