#include "mo2/release.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <set>

#include "core/messages.hpp"
#include "core/program_folders.hpp"
#include "mo2/launch.hpp"
#include "support/child_process.hpp"
#include "platform/disk.hpp"
#include "mo2_test_util.hpp"

namespace tolvane {
namespace {

using test::Mo2Sandbox;
using nlohmann::json;

// A release host on 127.0.0.1 serving archive files, with and without Content-Length.
class ReleaseHost {
 public:
  explicit ReleaseHost(const fs::path& dir) : dir_(dir) {
    server.server().Get(R"(/len/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(test::slurp(dir_ / req.matches[1].str()), "application/octet-stream");
    });
    server.server().Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = std::make_shared<std::string>(test::slurp(dir_ / req.matches[1].str()));
      res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    });
    // Sends as long as the client reads: a release host that would fill the disk.
    server.server().Get("/past-the-cap", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(MO2_RELEASE_CAP + 1, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 const std::string chunk(64 * 1024, 'x');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    server.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://release.example.invalid/mo2.7z");
    });
    server.start();
  }
  std::size_t count() const { return server.requests().size(); }
  test::LoopbackServer server;

 private:
  fs::path dir_;
};

class Mo2Release : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures = box.root() / "fixtures";
    fs::create_directories(fixtures);
    good = test::make_archive(fixtures / "mo2.7z", {{"ModOrganizer.exe", "#!/bin/sh\n"},
                                                     {"uibase.dll", std::string(3000, 'u')},
                                                     {"plugins/game_skyrimse.dll", std::string(100, 'p')},
                                                     {"stylesheets/Paper Dark.qss", "qss"}});
    ASSERT_FALSE(good.empty());
    host = std::make_unique<ReleaseHost>(fixtures);
    use(host->server.url("/len/mo2.7z"), test::sha256_of_file(good));
  }
  void use(const std::string& url, const std::string& sha) {
    env.reset();
    env = std::make_unique<test::EnvOverride>(
        std::map<std::string, std::optional<std::string>>{{"TOLVANE_MO2_URL", url}, {"TOLVANE_MO2_SHA256", sha}});
  }
  Status ensure() {
    messages.clear();
    return ensure_mo2([this](const std::string& m) { messages.push_back(m); });
  }
  bool said(const std::string& prefix) const {
    for (const auto& m : messages)
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }

  Mo2Sandbox box;
  fs::path fixtures, good;
  std::unique_ptr<ReleaseHost> host;
  std::unique_ptr<test::EnvOverride> env;
  std::vector<std::string> messages;
};

// An install of a build before any stamp, or with the stamp an earlier version wrote (the count
// and total size of the programs), is recorded by digest from what is there when that still
// matches, without a request; an earlier stamp that no longer matches is repaired.
TEST_F(Mo2Release, AnEarlierInstallIsRecordedByDigestWhileItMatches) {
  struct Case {
    const char* what;
    std::optional<std::string> stamp;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no stamp", std::nullopt, 0},
      {"an earlier stamp that matches", "{\"count\":1,\"size\":3,\"version\":\"2.5.2\"}\n", 0},
      {"an earlier stamp that does not", "{\"count\":1,\"size\":4,\"version\":\"2.5.2\"}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box.base());
    Mo2Sandbox::put(mo2_exe_path(), "exe");
    if (c.stamp) Mo2Sandbox::put(box.base() / MO2_STAMP_FILE, *c.stamp);
    const std::size_t before = host->count();
    ASSERT_TRUE(ensure());
    EXPECT_EQ(host->count(), before + c.requests);
    auto stamp = read_mo2_stamp();
    ASSERT_TRUE(stamp);
    EXPECT_EQ((*stamp)["version"], "2.5.2");
    if (c.requests == 0) {
      EXPECT_EQ((*stamp)["files"], (nlohmann::json{{"ModOrganizer.exe", sha256_hex("exe")}}));
    } else {
      EXPECT_EQ((*stamp)["files"]["uibase.dll"], sha256_hex(std::string(3000, 'u')));
    }
  }
}

#ifndef _WIN32
// A stamp that cannot be read just now is not "no stamp": nothing is made from binaries nobody
// vouched for, and nothing is downloaded; the next try goes on from the stamp as it was.
TEST_F(Mo2Release, AStampThatCannotBeReadNowStopsWithNothingWritten) {
  const fs::path stamp = box.base() / MO2_STAMP_FILE;
  struct Case {
    const char* what;
    std::optional<std::string> stamp;  // before; nothing when there is none
    std::size_t requests_after;        // once the read passes
  };
  const Case cases[] = {
      {"a matching stamp, binaries since changed", "{\"count\":1,\"size\":3,\"version\":\"2.5.2\"}\n", 1},
      {"no stamp, the look failing", std::nullopt, 0},
      {"an extraction cut short", "{\"count\":-1,\"size\":-1,\"version\":\"extracting\"}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box.base());
    Mo2Sandbox::put(mo2_exe_path(), "exe");
    Mo2Sandbox::put(box.base() / "plugins" / "unknown.dll", "changed");
    if (c.stamp) Mo2Sandbox::put(stamp, *c.stamp);
    const std::size_t before = host->count();
    platform::fail_looks_for_tests(stamp, true);
    const Status st = ensure();
    platform::fail_looks_for_tests(stamp, false);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("could not be read just now"), std::string::npos) << st.error().message;
    EXPECT_NE(st.error().message.find(stamp.string()), std::string::npos) << st.error().message;
    EXPECT_NE(st.error().message.find("try again"), std::string::npos) << st.error().message;
    EXPECT_EQ(fs::exists(stamp), c.stamp.has_value());
    if (c.stamp) {
      EXPECT_EQ(test::slurp(stamp), *c.stamp);
    }
    EXPECT_EQ(host->count(), before);
    EXPECT_EQ(test::slurp(box.base() / "plugins" / "unknown.dll"), "changed");
    ASSERT_TRUE(ensure());
    EXPECT_EQ(host->count(), before + c.requests_after);
  }
}
#endif

TEST_F(Mo2Release, InstallsStampsAndKeepsAMatchingInstall) {
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 1u);
  EXPECT_TRUE(mo2_exe_exists());
  EXPECT_TRUE(fs::exists(box.base() / "stylesheets" / "Paper Dark.qss"));
  EXPECT_TRUE(said("Downloading MO2… 100% ("));
  EXPECT_TRUE(said("Installing MO2… "));
  EXPECT_FALSE(fs::exists(box.base() / ".mo2-download"));
  EXPECT_FALSE(fs::exists(box.base() / ".mo2-extract"));
  // Each program and library by its digest in the checked release.
  EXPECT_EQ(json::parse(test::slurp(box.base() / ".mo2-integrity.json")),
            (json{{"files",
                   {{"ModOrganizer.exe", sha256_hex("#!/bin/sh\n")},
                    {"plugins/game_skyrimse.dll", sha256_hex(std::string(100, 'p'))},
                    {"uibase.dll", sha256_hex(std::string(3000, 'u'))}}},
                  {"version", "2.5.2"}}));

  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 1u) << "a matching stamp costs no request";
  // A binary under mods/ or skyrim/ is not the program's.
  Mo2Sandbox::put(box.base() / "mods" / "x" / "x.dll", "d");
  Mo2Sandbox::put(box.base() / "skyrim" / "SkyrimSE.exe", "e");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 1u);
  // A plugin and a tool the player added are the player's: kept, nothing fetched.
  Mo2Sandbox::put(box.base() / "plugins" / "extra.dll", "d");
  Mo2Sandbox::put(box.base() / "tool.exe", "t");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 1u);
  // A program of the release changed, its size kept: repaired, and what the player added stays.
  Mo2Sandbox::put(box.base() / "uibase.dll", std::string(3000, 'x'));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 2u);
  EXPECT_TRUE(said("Repairing Mod Organizer 2…"));
  EXPECT_EQ(test::slurp(box.base() / "uibase.dll"), std::string(3000, 'u'));
  EXPECT_EQ(test::slurp(box.base() / "plugins" / "extra.dll"), "d");
  EXPECT_EQ(test::slurp(box.base() / "tool.exe"), "t");
}

#ifndef _WIN32
// What another account owns or may change among the programs Mod Organizer 2 is started with, or
// a link the launcher did not make there, or a program of the release changed: never started
// (Open, the launch through it, the Nexus handler's registration), each named; the repair moves
// what is not the player's alone aside and puts the checked release in its place. Rows that need
// another account take root's help (the test command's root pass).
struct ProgramCase {
  const char* what;
  bool needs_root;
  const char* named;  // the entry the refusal names
  bool changed;       // refused as changed, not as another's
  std::function<void(const fs::path& base, const fs::path& outside)> make;
};

void set_acl(const fs::path& path, const std::string& entries, const fs::path& log) {
  test::ChildProcess tool("setfacl", {"-m", entries, "--", path.string()}, log, log);
  ASSERT_EQ(tool.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << test::slurp(log);
}

class Mo2ReleasePrograms : public Mo2Release {
 protected:
  void run_cases(bool as_root);
};

void Mo2ReleasePrograms::run_cases(bool as_root) {
  const auto started = [](const fs::path& outside) { return outside / "started"; };
  const auto starter = [&](const fs::path& outside) {
    const fs::path program = outside / "theirs.exe";
    test::make_script(program, "touch '" + started(outside).string() + "'");
    return program;
  };
  const ProgramCase cases[] = {
      {"the player's own ModOrganizer.exe, open to every account", false, "ModOrganizer.exe", false,
       [](const fs::path& base, const fs::path&) { fs::permissions(base / "ModOrganizer.exe", fs::perms::all); }},
      {"an access list entry for another account on the file only", false, "ModOrganizer.exe", false,
       [](const fs::path& base, const fs::path& outside) {
         set_acl(base / "ModOrganizer.exe", "u:nobody:rwx", outside / "setfacl.txt");
       }},
      {"ModOrganizer.exe a link to another program", false, "ModOrganizer.exe", false,
       [&](const fs::path& base, const fs::path& outside) {
         fs::remove(base / "ModOrganizer.exe");
         fs::create_symlink(starter(outside), base / "ModOrganizer.exe");
       }},
      {"nxmhandler.exe a link", false, "nxmhandler.exe", false,
       [&](const fs::path& base, const fs::path& outside) {
         fs::create_symlink(starter(outside), base / "nxmhandler.exe");
       }},
      {"a same-size swap of ModOrganizer.exe", false, "", true,
       [](const fs::path& base, const fs::path&) { Mo2Sandbox::put(base / "ModOrganizer.exe", "#!/bin/ls\n"); }},
      {"another account's program in ModOrganizer.exe's place, the folder closed after", true, "ModOrganizer.exe",
       false,
       [&](const fs::path& base, const fs::path& outside) {
         fs::permissions(base, fs::perms::all);
         fs::remove(base / "ModOrganizer.exe");
         fs::copy_file(starter(outside), base / "ModOrganizer.exe");
         ASSERT_TRUE(test::give_to_another_user(base / "ModOrganizer.exe"));
         fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a hard link another account made to its own program", true, "ModOrganizer.exe", false,
       [&](const fs::path& base, const fs::path& outside) {
         const fs::path theirs = starter(outside);
         ASSERT_TRUE(test::give_to_another_user(theirs));
         fs::remove(base / "ModOrganizer.exe");
         fs::create_hard_link(theirs, base / "ModOrganizer.exe");
         fs::permissions(base, fs::perms::owner_all);
       }},
  };
  const fs::path outside = box.root() / "outside";
  for (const auto& c : cases) {
    if (c.needs_root != as_root) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(box.base());
    fs::remove_all(outside);
    fs::create_directories(outside);
    ASSERT_TRUE(ensure());
    Mo2Sandbox::put(base_dir() / "ModOrganizer.ini", "");
    c.make(base_dir(), outside);
    const std::string error = mo2_open().value("error", "");
    if (c.changed) {
      EXPECT_EQ(error, translate("mo2.programsChanged", {{"dir", platform::utf8_of(base_dir())}}));
    } else {
      EXPECT_NE(error.find(std::string("“") + c.named + "”"), std::string::npos) << error;
      EXPECT_NE(error.find(platform::utf8_of(moved_aside_dir())), std::string::npos) << error;
    }
    EXPECT_EQ(launch_via_mo2(""), std::optional<std::string>(error));
    EXPECT_EQ(check_mo2_programs().error().message, error);
    // The repair: what is not the player's alone goes aside as it is, the release takes its place.
    const std::size_t before = host->count();
    ASSERT_TRUE(ensure());
    EXPECT_EQ(host->count(), before + 1);
    EXPECT_EQ(test::slurp(mo2_exe_path()), "#!/bin/sh\n");
    if (!c.changed) EXPECT_TRUE(platform::seen_entry(moved_aside_dir() / c.named));
    EXPECT_FALSE(platform::seen_entry(base_dir() / "nxmhandler.exe"));
    EXPECT_TRUE(check_mo2_programs());
    EXPECT_FALSE(fs::exists(started(outside))) << "another account's program was started";
    fs::permissions(base_dir(), fs::perms::owner_all);
  }
}

TEST_F(Mo2ReleasePrograms, WhatIsNotThePlayersAloneIsNeverStartedAndIsRepairedFromTheRelease) {
  run_cases(false);
}

TEST_F(Mo2ReleasePrograms, WhatAnotherAccountHoldsIsNeverStartedAndIsRepairedFromTheRelease) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a file to another account needs root";
  run_cases(true);
}
// The copy's programs the launch starts, judged the same way right before the start: the
// player's own passes; open to others, a link, or another account's hard link is refused by name.
TEST(CopyPrograms, OnlyThePlayersOwnLoaderAndGameAreStarted) {
  Mo2Sandbox box;
  const fs::path copy = box.root() / "copy";
  const fs::path outside = box.root() / "outside";
  const struct {
    const char* what;
    bool needs_root;
    std::function<void()> make;
  } cases[] = {
      {"open to every account", false, [&] { fs::permissions(copy / "skse64_loader.exe", fs::perms::all); }},
      {"a link", false,
       [&] {
         fs::remove(copy / "skse64_loader.exe");
         fs::create_symlink(outside / "theirs.exe", copy / "skse64_loader.exe");
       }},
      {"another account's hard link", true,
       [&] {
         ASSERT_TRUE(test::give_to_another_user(outside / "theirs.exe"));
         fs::remove(copy / "skse64_loader.exe");
         fs::create_hard_link(outside / "theirs.exe", copy / "skse64_loader.exe");
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !test::can_give_to_another_user()) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(copy);
    fs::remove_all(outside);
    Mo2Sandbox::put(copy / "SkyrimSE.exe", "game");
    Mo2Sandbox::put(copy / "skse64_loader.exe", "loader");
    Mo2Sandbox::put(outside / "theirs.exe", "theirs");
    fs::permissions(copy, fs::perms::owner_all);
    ASSERT_TRUE(check_copy_programs(copy));
    c.make();
    const Status st = check_copy_programs(copy);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("“skse64_loader.exe”"), std::string::npos) << st.error().message;
  }
}
#endif

// PLAY repairs Mod Organizer 2 through here as the troubleshooting action does: while it runs,
// its files are left alone and the player is told to close it; closed, the repair goes on.
TEST_F(Mo2Release, ARepairWaitsUntilModOrganizerIsClosed) {
  ASSERT_TRUE(ensure());
  Mo2Sandbox::put(box.base() / "uibase.dll", "changed");
  const std::string exe_before = test::slurp(mo2_exe_path());
  bool running = true;
  platform::set_process_probe_for_tests(
      [&running](const std::string& name) { return running && name == "ModOrganizer.exe"; });
  const Status refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, translate("installer.mo2Running"));
  EXPECT_EQ(host->count(), 1u) << "nothing fetched";
  EXPECT_EQ(test::slurp(mo2_exe_path()), exe_before);

  running = false;
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 2u);
  EXPECT_TRUE(said("Repairing Mod Organizer 2…"));
}

TEST_F(Mo2Release, ProgressNumbersUnderACommaLocale) {
  test::CommaDecimalLocale locale;
  if (!locale.available()) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps.sh)";
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(said("Downloading MO2… 100% (0.0 / 0.0 MB)"));
}

TEST_F(Mo2Release, VersionChangeReinstallsWithoutTheRepairMessage) {
  ASSERT_TRUE(ensure());
  Mo2Sandbox::put(box.base() / ".mo2-integrity.json", "{\"count\":3,\"size\":3110,\"version\":\"2.5.1\"}\n");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), 2u);
  EXPECT_FALSE(said("Repairing"));
  EXPECT_EQ((*read_mo2_stamp())["version"], "2.5.2");
}

TEST_F(Mo2Release, WithoutContentLengthNoPercentages) {
  use(host->server.url("/chunked/mo2.7z"), test::sha256_of_file(good));
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(said("Downloading MO2… "));
  EXPECT_TRUE(said("Downloading Mod Organizer 2…"));
  EXPECT_TRUE(mo2_exe_exists());
}

TEST_F(Mo2Release, WrongDigestIsNeverExtracted) {
  use(host->server.url("/len/mo2.7z"), std::string(64, '0'));
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("expected SHA-256"), std::string::npos);
  EXPECT_FALSE(mo2_exe_exists());
  EXPECT_FALSE(fs::exists(box.base() / "uibase.dll"));
  EXPECT_FALSE(fs::exists(box.base() / ".mo2-download"));
}

TEST_F(Mo2Release, AFailedExtractionIsRepairedNotAdopted) {
  ASSERT_TRUE(ensure());
  // The next release is damaged (its digest is the one in force, so it is extracted and fails).
  const std::string bytes = test::slurp(good);
  Mo2Sandbox::put(fixtures / "cut.7z", bytes.substr(0, bytes.size() / 2));
  use(host->server.url("/len/cut.7z"), test::sha256_of_file(fixtures / "cut.7z"));
  Mo2Sandbox::put(box.base() / ".mo2-integrity.json", "{\"count\":3,\"size\":3110,\"version\":\"2.5.1\"}\n");
  ASSERT_FALSE(ensure());
  EXPECT_TRUE(mo2_exe_exists());
  EXPECT_NE((*read_mo2_stamp())["version"], "2.5.2");
  // The old program is still there, but its stamp can match nothing: the next start repairs.
  use(host->server.url("/len/mo2.7z"), test::sha256_of_file(good));
  const auto before = host->count();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(host->count(), before + 1);
  EXPECT_EQ((*read_mo2_stamp())["version"], "2.5.2");
}

TEST_F(Mo2Release, ExtractionWithoutTheProgramFails) {
  const auto other = test::make_archive(fixtures / "other.7z", {{"readme.txt", "no program"}});
  use(host->server.url("/len/other.7z"), test::sha256_of_file(other));
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "MO2 extraction finished but ModOrganizer.exe was not found.");
  EXPECT_FALSE(fs::exists(box.base() / ".mo2-download"));
}

// The release is 149,660,212 bytes; a host that announces more than four times that is refused
// before a byte is written, and nothing is left of it. The failure names the download.
TEST_F(Mo2Release, AReleasePastItsCapIsRefusedBeforeAByteIsWritten) {
  EXPECT_EQ(MO2_RELEASE_CAP, 4 * std::uint64_t{149660212});
  use(host->server.url("/past-the-cap"), test::sha256_of_file(good));
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            translate("mo2.downloadFailed",
                      {{"version", MO2_VERSION},
                       {"error", translate("net.tooLarge",
                                           {{"url", host->server.url("/past-the-cap")}, {"limit", "570 MB"}})}}));
  EXPECT_FALSE(mo2_exe_exists());
  EXPECT_TRUE(list_files_relative(box.base()).empty());
}

// The base folder's name reaches 7-Zip as that folder. "Tol?vane" once made 7-Zip extract a
// sibling "TolXvane"'s unchecked release too; "Tol*vane" made it write to "Tolmo2-2.5.2vane"
// beside the base folder. Linux holds both names (Windows neither).
TEST_F(Mo2Release, ABaseFolderNamedLikeAPatternGetsTheCheckedReleaseInsideIt) {
  TOLVANE_SKIP_ON_WINDOWS("Windows holds \"?\" and \"*\" in no folder name");
  for (const std::string name : {"Tol?vane", "Tol*vane"}) {
    SCOPED_TRACE(name);
    const fs::path parent = box.root() / ("parent-" + std::to_string(name[3] == '?'));
    const fs::path base = parent / name;
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(base)));
    ASSERT_EQ(box.base(), base);
    // What a pattern would take besides: another instance's half-done download.
    ASSERT_FALSE(test::make_archive(parent / "TolXvane" / ".mo2-download" / "mo2-2.5.2.7z",
                                    {{"ModOrganizer.exe", "planted"}, {"planted.dll", "p"}})
                     .empty());
    ASSERT_TRUE(ensure());
    EXPECT_EQ(test::slurp(mo2_exe_path()), "#!/bin/sh\n") << "the installed program is the checked one";
    EXPECT_FALSE(fs::exists(base / "planted.dll"));
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(parent)) beside.insert(platform::utf8_of(e.path().filename()));
    EXPECT_EQ(beside, (std::set<std::string>{name, "TolXvane"})) << "nothing is written beside the base folder";
  }
}

TEST_F(Mo2Release, RedirectToPlainHttpIsRefused) {
  use(host->server.url("/away"), test::sha256_of_file(good));
  ASSERT_FALSE(ensure());
  EXPECT_FALSE(mo2_exe_exists());
}

}  // namespace
}  // namespace tolvane
