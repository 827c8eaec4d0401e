// The launcher's own data folder: where it is, the start-up look that refuses one others may write
// in, and the one opener every file there goes through, which never follows a link.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "install/manifest.hpp"
#include "mo2/downloads.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTarget = "the player's own file\n";

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each file the launcher reads, appends to or rewrites in its data folder, planted as a link to a
// file of the player's elsewhere (or, another_account, as another account's regular file): the
// launcher refuses it (the content is not used) and the file it leads to keeps its bytes.
void expect_planted_files_unused(bool another_account) {
  test::LoopbackServer backend;
  std::mutex mu;
  std::vector<std::string> manifest_tags;
  backend.server().Get("/api/manifest", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    manifest_tags.push_back(req.get_header_value("If-None-Match"));
    res.set_content(R"({"mods": []})", "application/json");
  });
  backend.start();

  struct Case {
    const char* file;
    std::string planted;               // the content the launcher must not use
    std::function<bool()> used_it;     // runs the launcher's own step; true when the content was used
  };
  const fs::path downloads = fs::temp_directory_path();  // only named in the planted record
  const std::vector<Case> cases = {
      {"config.json", R"({"skyrimPath": "/planted/game"})",
       [] {
         const bool used = !store_get_string("skyrimPath").empty();
         EXPECT_TRUE(store_set("language", "en"));  // a save renames over the name, never writes through it
         return used;
       }},
      {"install.log", kTarget, [] {
         log_line("[test] a line");
         return false;  // the target's bytes tell
       }},
      {"manifest-cache.json", R"({"mods": []})",
       [&] {
         (void)fetch_server_manifest();
         std::lock_guard lock(mu);
         return !manifest_tags.empty() && !manifest_tags.back().empty();
       }},
      {"own-downloads.json",
       json{{"folders", {{platform::utf8_of(downloads), {{"gone.7z", std::string(64, 'a')}}}}}}.dump(),
       [&] {
         // Read, the record names a file no longer there: the record would be rewritten (here
         // removed, as it names nothing else).
         forget_gone_downloads(downloads);
         return !platform::seen_entry(app_data_dir() / "own-downloads.json");
       }},
  };
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + (another_account ? " of another account" : " as a link"));
      test::Sandbox sandbox(backend.url());
      fs::create_directories(sandbox.data_dir());
      fs::permissions(sandbox.data_dir(), fs::perms::owner_all);
      ASSERT_TRUE(prepare_data_folder());
      const fs::path at = sandbox.data_dir() / c.file;
      const fs::path target = sandbox.root() / "target";
      if (another_account) {
        put(at, c.planted);
        ASSERT_TRUE(test::give_to_another_user(at)) << "giving a file away needs root";
      } else {
        put(target, c.file == std::string("install.log") ? kTarget : c.planted);
        fs::create_symlink(target, at);
      }
      EXPECT_FALSE(c.used_it()) << "the planted content was used";
      if (another_account) {
        if (c.file == std::string("install.log")) {
          EXPECT_EQ(test::read_text(at), c.planted);
        }
        test::take_back(at);
      } else {
        EXPECT_EQ(test::read_text(target), c.file == std::string("install.log") ? kTarget : c.planted);
      }
    }
  }
}

TEST(DataFolder, FilesThereAreOpenedAsThemselves) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  expect_planted_files_unused(false);
}

// Needs root's help (the test command's root pass): a file of another account.
TEST(DataFolder, FilesOfAnotherAccountThereAreNotUsed) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a file to another account needs root";
  expect_planted_files_unused(true);
}

#ifndef _WIN32
// The headless program's start: with APPDATA unset the data folder is the XDG one, made closed to
// others under umask 002, and nothing is made in the folder it was started in; a data folder
// others may write in is refused with the message and an error exit, and the link and the
// settings planted there stay untouched and unused.
TEST(DataFolder, StartUpUsesTheUsersOwnFolderOrRefuses) {
  test::Sandbox sandbox;
  const fs::path home = sandbox.root() / "home";
  const fs::path started_in = sandbox.root() / "started-in";
  fs::create_directories(started_in);
  const fs::path own = home / ".local" / "share" / "Tolvane Launcher";
  const fs::path shared = sandbox.root() / "shared" / "Tolvane Launcher";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  const fs::path bashrc = home / ".bashrc";
  put(bashrc, kTarget);
  fs::create_symlink(bashrc, shared / "install.log");
  const std::string planted = R"({"baseDirPath": "/tmp/theirs", "skyrimPath": "/tmp/theirs"})";
  put(shared / "config.json", planted);

  struct Case {
    const char* what;
    std::optional<std::string> appdata;
    std::optional<std::string> refusal;  // the message, when the start is refused
  };
  const std::vector<Case> cases = {
      {"APPDATA unset", std::nullopt, std::nullopt},
      {"a folder others may write in", platform::utf8_of(shared.parent_path()),
       translate("dataFolder.openToOthersLinux", {{"dir", platform::utf8_of(shared)}})},
  };
  // The program starts in started_in under umask 002; both are the test process's own, given back
  // however the test ends.
  struct StartedIn {
    fs::path was = fs::current_path();
    mode_t old_umask;
    explicit StartedIn(const fs::path& dir) : old_umask(::umask(002)) { fs::current_path(dir); }
    ~StartedIn() {
      ::umask(old_umask);
      fs::current_path(was);
    }
  } started(started_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = sandbox.root() / "out.log", err = sandbox.root() / "err.log";
    test::ChildProcess child(test::built_program("src/shell/tolvane-headless"), {}, out, err,
                             {{"APPDATA", c.appdata}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", platform::utf8_of(home)}});
    ASSERT_TRUE(child.started());
    if (c.refusal) {
      EXPECT_EQ(child.wait_exit(60s), 1);
      EXPECT_NE(test::read_text(err).find(*c.refusal), std::string::npos) << test::read_text(err);
      EXPECT_EQ(test::read_text(bashrc), kTarget);
      EXPECT_EQ(test::read_text(shared / "config.json"), planted);
      EXPECT_TRUE(fs::is_symlink(shared / "install.log"));
    } else {
      auto line = test::wait_for_line(out, [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
      EXPECT_TRUE(line) << test::read_text(err);
      child.request_stop();
      EXPECT_EQ(child.wait_exit(30s), 0);
      EXPECT_TRUE(fs::is_empty(started_in)) << "nothing is made in the folder the launcher was started in";
      EXPECT_EQ(test::mode_of(own) & 0777, 0700u);
    }
  }
}
#endif

}  // namespace
}  // namespace tolvane
