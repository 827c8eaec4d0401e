// install_mo2_only and mo2_status through the real tolvane-headless program: a loopback release
// host serves a small Mod Organizer 2 archive; the instance lands in a temporary base folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "mo2/mo2_test_util.hpp"
#include "platform/files.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Takes one Mod Organizer 2 instance through install, unchanged rerun, repair, forced repair and
// status, using the real program and a loopback server in place of the release host. The archive,
// the environment and config.json are prepared first, because the child starts with them; commands
// then go in over HTTP, and results are read both from the answers and from the base folder. The
// server's request count tells a real download from a run that found nothing to do. The steps
// build on each other: each expects the files and the count left by the one before.
TEST(Mo2Headless, InstallsStampsRepairsAndReports) {
  test::LoopbackServer host;
  test::TempDir work;
  const fs::path archive = test::make_archive(work / "mo2.7z", {{"ModOrganizer.exe", "#!/bin/sh\nexit 0\n"},
                                                                 {"uibase.dll", std::string(2048, 'u')},
                                                                 {"plugins/game_skyrimse.dll", "p"}});
  ASSERT_FALSE(archive.empty());
  host.server().Get("/release/mo2.7z", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::slurp(archive), "application/octet-stream");
  });
  host.start();

  test::Sandbox sandbox(host.url(""));
  // The child gets these when it starts, so they have to be set before it is launched. The digest
  // is computed from the archive just built and so matches what the server hands out.
  test::EnvOverride env({{"TOLVANE_MO2_URL", host.url("/release/mo2.7z")},
                         {"TOLVANE_MO2_SHA256", test::sha256_of_file(archive)}});
  const fs::path base = sandbox.root() / "base dir";
  const fs::path game = sandbox.root() / "game";
  test::Mo2Sandbox::put(game / "SkyrimSE.exe", "exe");
  test::Mo2Sandbox::put(sandbox.data_dir() / "config.json",
                        json{{"baseDirPath", base.string()}, {"skyrimPath", game.string()}, {"isolatedGame", false}}.dump());

  test::ChildProcess child(test::built_program("src/shell/tolvane-headless"), {}, sandbox.root() / "out.log",
                           sandbox.root() / "err.log");
  auto line = test::wait_for_line(
      sandbox.root() / "out.log", [](const std::string& l) { return l.rfind("http://", 0) == 0; }, 60s);
  ASSERT_TRUE(line) << test::read_text(sandbox.root() / "err.log");
  httplib::Client client(*line);
  client.set_read_timeout(120, 0);
  auto invoke = [&](const std::string& cmd, const json& args) {
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  // Counts downloads since the start of the test, not since the last call: the expected values run
  // 1, 1, 2, 3.
  auto release_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : host.requests()) n += r == "GET /release/mo2.7z" ? 1 : 0;
    return n;
  };

  EXPECT_EQ(invoke("mo2_status", json::object())["value"]["installed"], false);

  EXPECT_EQ(invoke("install_mo2_only", {{"opts", json::object()}}), (json{{"ok", true}, {"value", {{"success", true}}}}));
  EXPECT_EQ(release_requests(), 1u);
  // The stamp holds the SHA-256 of each file in the archive, keyed by its path relative to the
  // base folder with forward slashes, plus the version.
  EXPECT_EQ(json::parse(test::slurp(base / ".mo2-integrity.json")),
            (json{{"files",
                   {{"ModOrganizer.exe", sha256_hex("#!/bin/sh\nexit 0\n")},
                    {"plugins/game_skyrimse.dll", sha256_hex("p")},
                    {"uibase.dll", sha256_hex(std::string(2048, 'u'))}}},
                  {"version", "2.5.2"}}));
  EXPECT_TRUE(fs::exists(base / "portable.txt"));
  // isolatedGame is false in config.json, so the instance points at the configured game folder
  // itself.
  EXPECT_NE(test::slurp(base / "ModOrganizer.ini").find("gamePath=@ByteArray(" + platform::generic_utf8_of(game) + ")"), std::string::npos);
  EXPECT_TRUE(fs::exists(base / "profiles" / "Tolvane" / "modlist.txt"));

  // Unchanged: nothing fetched. A damaged program is repaired.
  EXPECT_EQ(invoke("install_mo2_only", {{"opts", json::object()}})["value"], (json{{"success", true}}));
  EXPECT_EQ(release_requests(), 1u);
  // Cuts the library from 2048 bytes to 10, so it no longer fits the stamp. The repair downloads
  // the archive again, which brings the count to 2 and the size back to 2048.
  fs::resize_file(base / "uibase.dll", 10);
  EXPECT_EQ(invoke("install_mo2_only", {{"opts", json::object()}})["value"], (json{{"success", true}}));
  EXPECT_EQ(release_requests(), 2u);
  EXPECT_EQ(fs::file_size(base / "uibase.dll"), 2048u);

  // The forced repair replaces the program's own entries and keeps the instance's data.
  test::Mo2Sandbox::put(base / "plugins" / "leftover.dll", "l");
  test::Mo2Sandbox::put(base / "mods" / "Mine" / "a.esp", "a");
  EXPECT_EQ(invoke("install_mo2_only", {{"opts", {{"force", true}}}})["value"], (json{{"success", true}}));
  EXPECT_EQ(release_requests(), 3u);
  EXPECT_FALSE(fs::exists(base / "plugins" / "leftover.dll"));

  // modCount 1 is the Mine folder added before the forced repair, which proves that mods came
  // through it.
  EXPECT_EQ(invoke("mo2_status", json::object())["value"],
            (json{{"installed", true}, {"modCount", 1}, {"root", base.string()}, {"version", "2.5.2"}}));

  child.request_stop();
  EXPECT_EQ(child.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tolvane
