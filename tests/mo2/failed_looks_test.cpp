// The Mod Organizer 2 writers that make or rename into a name "when nothing is there", against an
// entry the system lists but cannot look at: each leaves it, answers an error and logs it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "mo2/downloads.hpp"
#include "mo2/instance.hpp"
#include "mo2/mod_install.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/profile_lists.hpp"
#include "mo2/rules.hpp"
#include "mo2_test_util.hpp"

#ifndef _WIN32
namespace tolvane {
namespace {

std::vector<std::string> log_lines(const test::Sandbox& sandbox) {
  std::vector<std::string> lines;
  std::ifstream in(sandbox.data_dir() / "install.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FailedLooks, EveryModWriterLeavesTheEntryAndAnswersAnError) {
  test::Mo2Sandbox box;
  const fs::path mods = mo2_mods_dir();
  const fs::path downloads = box.root() / "downloads";
  test::LoopbackServer server;
  server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("the server's archive", "application/octet-stream");
  });
  server.start();
  struct Case {
    const char* writer;
    fs::path failing;  // a file the system lists but cannot look at
    std::string text;
    std::function<std::string()> run;  // the answered error; empty when it answered success
  };
  const auto status_error = [](const Status& st) { return st ? std::string() : st.error().message; };
  const std::vector<Case> cases = {
      // The player's earlier copy under the aside name would be renamed over.
      {"move_players_entry_aside", downloads / players_copy_name("Mod.7z", 1, true), "earlier copy",
       [&] {
         box.put(downloads / "Mod.7z", "the player's download");
         const auto aside = move_players_entry_aside(downloads, "Mod.7z", /*keep_extension=*/true);
         return aside ? std::string() : aside.error().message;
       }},
      // A folder may stand at the mod's name: the built one is not renamed into its place.
      {"swap_into_mods", mods / "Alpha" / "meta.ini", "[General]\nname=players\n",
       [&] {
         const fs::path built = box.put(box.root() / "built/Alpha/plugin.esp", "server's").parent_path();
         platform::fail_looks_for_tests(mods / "Alpha", true);
         std::vector<std::string> warnings;
         const Status swapped = swap_into_mods(built, "Alpha", warnings);
         platform::fail_looks_for_tests(mods / "Alpha", false);
         return status_error(swapped);
       }},
      // An earlier quarantined file of that name is the player's: never renamed over.
      {"quarantine_cc_files", box.root() / "game" / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl",
       "earlier",
       [&] {
         const fs::path data = box.root() / "game" / "Data";
         box.put(data / "ccQDRSSE001-SurvivalMode.esl", "new");
         const std::size_t moved = quarantine_cc_files(box.root() / "game", {}, {});
         EXPECT_EQ(test::slurp(data / "ccQDRSSE001-SurvivalMode.esl"), "new");
         return moved == 0 ? std::string("(logged only)") : std::string();
       }},
      // The player's own lines in the list would be lost.
      {"sync_managed_mods", mo2_profile_dir() / "modlist.txt", "+PlayersMod\n",
       [&] {
         fs::create_directories(mods / "PlayersMod");
         sync_managed_mods({"Alpha"});
         return std::string("(logged only)");
       }},
      // A separator's folder may be the player's: no meta.ini of ours goes into it.
      {"sync_managed_mods (separator)", mods / "Tools_separator" / "meta.ini", "[General]\nname=players\n",
       [&] {
         platform::fail_looks_for_tests(mods / "Tools_separator", true);
         sync_managed_mods({"Tools_separator"});
         platform::fail_looks_for_tests(mods / "Tools_separator", false);
         return std::string("(logged only)");
       }},
      // The download is not renamed over a file that may be the player's.
      {"download_to_downloads", mo2_downloads_dir() / "f.7z", "the player's download",
       [&] {
         const auto got =
             download_to_downloads(server.url("/f"), "f.7z", {}, nullptr, sha256_hex("the server's archive"), NO_DOWNLOAD_LIMIT);
         EXPECT_EQ(got.outcome, ArchiveDownload::Outcome::Failed);
         return got.error;
       }},
      // The player's Mod Organizer 2 settings and plugin list are never replaced by fresh ones.
      {"setup_mo2_instance (ModOrganizer.ini)", box.base() / "ModOrganizer.ini", "[General]\nplayers=1\n",
       [&] {
         setup_mo2_instance(box.root() / "game", std::nullopt);
         return std::string("(logged only)");
       }},
      {"setup_mo2_instance (plugins.txt)", mo2_profile_dir() / "plugins.txt", "*Players.esp\n",
       [&] {
         setup_mo2_instance(box.root() / "game", std::nullopt);
         return std::string("(logged only)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    box.put(c.failing, c.text);
    const std::size_t logged_before = log_lines(box.sandbox).size();

    platform::fail_looks_for_tests(c.failing, true);
    const std::string error = c.run();
    platform::fail_looks_for_tests(c.failing, false);

    EXPECT_EQ(test::slurp(c.failing), c.text);
    EXPECT_FALSE(error.empty()) << "answered success";
    const std::string name = platform::utf8_of(c.failing.parent_path());
    bool logged = error.front() != '(';  // an answered error is the caller's to log
    const auto lines = log_lines(box.sandbox);
    for (std::size_t i = logged_before; i < lines.size(); ++i)
      logged = logged || lines[i].find("Could not check " + name) != std::string::npos;
    EXPECT_TRUE(logged) << "no log line for " << platform::utf8_of(c.failing);
    if (!error.empty() && error.front() != '(') {
      EXPECT_NE(error.find("Could not check " + name), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace tolvane
#endif
