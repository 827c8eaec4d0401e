// The launch's local checks: the problem list, the unknown-DLL scan, Plugins.txt and the
// Creation Club catalogue guard.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/messages.hpp"
#include "launch_fixture.hpp"
#include "platform/code_page.hpp"
#include "platform/files.hpp"
#include "support/game_readers.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// Checks the launch's local steps against a throwaway game folder: the problem list a player sees,
// the scan for unrecorded DLLs, the plugin list written to the profile folders, and the guard that
// moves a catalogue file aside. Each fixture test arranges files, stored settings or environment
// variables in the sandbox, calls the function under test, then compares its result, the files on
// disk or the log. The tables that need a new game folder for each case build a second sandbox and
// point box.game at it, and run() follows because it reads box.game at the moment of the call.
class Preflight : public ::testing::Test {
 protected:
  std::vector<std::string> run(bool mo2_mode, const std::optional<json>& info = std::nullopt) {
    return launch_preflight(box.game, mo2_mode, info);
  }
  test::LaunchSandbox box;
};

TEST_F(Preflight, ProblemTable) {
  const json info = json{{"loadOrder", {"Skyrim.ESM", "A.esp", "B.esp"}}, {"offlineMode", false}};
  // One row: arrange edits an otherwise complete game folder, and the whole returned list must
  // equal problems, so an extra message or a different order fails as well. Without info, the
  // plugin and Discord demands do not arise, as the "ready" row shows.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    bool mo2_mode;
    std::optional<json> info;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"ready", [](const fs::path&) {}, false, std::nullopt, {}},
      {"a client file missing", [](const fs::path& g) { fs::remove(g / "Data/SKSE/Plugins/Quessfin.dll"); }, false,
       std::nullopt, {translate("launch.clientMissing", {{"files", "SKSE/Plugins/Quessfin.dll"}})}},
      {"no loader", [](const fs::path& g) { fs::remove(g / "skse64_loader.exe"); }, false, std::nullopt,
       {translate("launch.noSkse")}},
      {"both masters missing: one message",
       [](const fs::path& g) {
         // Two files go but a single message is expected, so the check reports the masters as a
         // group and not file by file.
         fs::remove(g / "Data/Skyrim.esm");
         fs::remove(g / "Data/Update.esm");
       },
       false, std::nullopt, {translate("launch.vanillaMissing")}},
      {"server plugins missing, vanilla in capitals never", [](const fs::path&) {}, false,
       json{{"loadOrder", {"Skyrim.ESM", "A.esp", "B.esp"}}}, {translate("launch.pluginsMissing", {{"files", "A.esp, B.esp"}})}},
      {"a plugin name leaving Data counts as missing", [](const fs::path& g) { test::put_file(g / "x.esp", ""); }, false,
       json{{"loadOrder", {"../x.esp"}}}, {translate("launch.pluginsMissing", {{"files", "../x.esp"}})}},
      {"failed install in Mod Organizer 2 mode", [](const fs::path&) { EXPECT_TRUE(store_set("modpackState", "failed")); }, true,
       std::nullopt, {translate("launch.installUnfinished")}},
      {"failed install in direct mode is no problem", [](const fs::path&) { EXPECT_TRUE(store_set("modpackState", "failed")); },
       false, std::nullopt, {}},
      {"no preloader", [](const fs::path& g) { fs::remove(g / "d3dx9_42.dll"); }, false, std::nullopt,
       {translate("launch.noPreloader")}},
      {"online server, session but no Discord user",
       [](const fs::path& g) {
         // Both server plugins are put in place so that the missing Discord user is the only
         // problem left.
         test::put_file(g / "Data/A.esp", "");
         test::put_file(g / "Data/B.esp", "");
         // The session and the profile id are present: neither stands in for the Discord user. The
         // "signed in" row changes nothing but discordUser, and its list is empty.
         EXPECT_TRUE(store_set_many({{"gameSession", "s"}, {"discordUser", nullptr}, {"gameProfileId", 1}}));
       },
       false, info, {translate("launch.discordRequired")}},
      {"signed in", [](const fs::path& g) {
         test::put_file(g / "Data/A.esp", "");
         test::put_file(g / "Data/B.esp", "");
         EXPECT_TRUE(store_set_many({{"gameSession", "s"}, {"discordUser", {{"id", "1"}}}, {"gameProfileId", 1}}));
       },
       false, info, {}},
      {"offline mode not a bool: no demand", [](const fs::path&) {}, false, json{{"offlineMode", "false"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row keeps one row's deletions from showing up as problems in the next.
    // It has to exist before arrange runs, since arrange edits it.
    test::LaunchSandbox fresh;
    box.game = fresh.game;
    c.arrange(box.game);
    EXPECT_EQ(run(c.mo2_mode, c.info), c.problems);
  }
}

TEST_F(Preflight, EveryProblemAtOnceInOrder) {
  // Emptying the folder, yet keeping it, makes the file checks fail together, so the order of
  // their messages can be seen.
  fs::remove_all(box.game);
  fs::create_directories(box.game);
  // This run comes before the failed state is stored. The later run differs from it by that one
  // message: 6 problems here, 7 there.
  const auto problems = run(true, json{{"loadOrder", {"A.esp"}}, {"offlineMode", false}});
  EXPECT_TRUE(store_set("modpackState", "failed"));
  const auto with_failed = run(true, json{{"loadOrder", {"A.esp"}}, {"offlineMode", false}});
  // Fatal on a wrong count, because the lines below index up to element 6.
  ASSERT_EQ(with_failed.size(), 7u);
  // rfind with position 0 finds only a match at the very start, so this compares the beginning of
  // the message and leaves its wording after the file names open.
  EXPECT_EQ(with_failed[0].rfind("Client files missing (Platform/Plugins/tarvo5-client.js, SKSE/Plugins/Halmonde.dll, "
                                 "SKSE/Plugins/Quessfin.dll)",
                                 0),
            0u);
  // The unfinished install sits between the file problems and the Discord demand, which stays
  // last.
  EXPECT_EQ(with_failed[4], translate("launch.installUnfinished"));
  EXPECT_EQ(with_failed[6], translate("launch.discordRequired"));
  EXPECT_EQ(problems.size(), 6u);
}

TEST_F(Preflight, UnknownDllScan) {
  test::put_file(box.game / "d3d11.dll", "");
  // This name and the next are accepted without a record entry, the first one in capitals too.
  // d3d11.dll has no such exemption and is reported.
  test::put_file(box.game / "D3DX9_42.DLL", "");
  test::put_file(box.game / "skse64_1_6_1170.dll", "");
  // Only the end of the name decides, so .dll in the middle does not count.
  test::put_file(box.game / "notes.dll.bak", "");
  test::put_file(box.game / "Root.DLL", "");
  test::put_file(box.game / "tool.dll", "");
  // A folder is reported like a file when its name ends in .dll, whatever the case.
  fs::create_directories(box.game / "folder.Dll");
  test::put_file(box.game / "Data/SKSE/Plugins/Foo.dll", "");
  test::put_file(box.game / "Data/SKSE/Plugins/Bar.dll", "");
  // The record's case rule, which folds letters outside ASCII as NTFS does: "Ü" is "ü".
  test::put_file(box.game / "Data/SKSE/Plugins" / platform::path_from_utf8("\xC3\x9Crk.dll"), "");
  // The record covers Foo.dll through FOO.dll. The number 5 and the "files" value that is a text
  // are skipped, and the good entries beside them still count.
  test::put_file(box.game / "tolvane-installed.json",
                 R"({"mods": {"client": {"files": ["SKSE/Plugins/Halmonde.dll", "SKSE/Plugins/Quessfin.dll",
                     "SKSE/Plugins/FOO.dll", "SKSE/Plugins/\u00fcrk.dll", 5]}, "bad": {"files": "x"}}})");
  // tool.dll lies in the game's root, so it is matched through this stored list. The 3 is passed
  // over like the 5 above.
  EXPECT_TRUE(store_set("rootFiles", json::array({"tool.dll", 3})));
  auto unknown = unknown_game_binaries(box.game);
  // Sorted because the order of a directory walk is not fixed. Capitals come before small letters
  // in byte order, hence Root.DLL ahead of d3d11.dll.
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown, (std::vector<std::string>{"Data/SKSE/Plugins/Bar.dll", "Root.DLL", "d3d11.dll", "folder.Dll"}));
}

TEST_F(Preflight, PluginsTxtInEveryProfileFolder) {
  const fs::path steam = box.local_app_data() / "Skyrim Special Edition";
  const fs::path gog = box.local_app_data() / "Skyrim Special Edition GOG";
  fs::create_directories(gog);
  fs::create_directories(steam);
  test::put_file(box.game / "Data/A.esp", "");
  test::put_file(box.game / "Data/B.esm", "");
  // Exactly the text the call below would produce, which sets up the case where nothing has to be
  // written.
  test::put_file(steam / "Plugins.txt", "*A.esp\r\n*B.esm\r\n");

  // The two base game masters, in either spelling, are neither listed nor reported missing. A.esp
  // and B.esm remain, in the order given, each with a leading star and a CRLF.
  PluginsTxtResult r = write_plugins_txt(box.game, {"Skyrim.esm", "A.esp", "dawnguard.ESM", "B.esm"});
  EXPECT_TRUE(r.missing.empty());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(test::read_text(gog / "Plugins.txt"), "*A.esp\r\n*B.esm\r\n");
  // The Steam file already held exactly this: neither rewritten nor logged.
  EXPECT_FALSE(box.logged("[launch] wrote " + (steam / "Plugins.txt").string() + " (exactly 2 server plugins)"));
  EXPECT_TRUE(box.logged("[launch] wrote " + (gog / "Plugins.txt").string() + " (exactly 2 server plugins)"));

  // A.esp exists, but two missing plugins stop the whole write: a partial list is not an option,
  // and the earlier text stays.
  r = write_plugins_txt(box.game, {"A.esp", "C.esp", "D.esp"});
  EXPECT_EQ(r.missing, (std::vector<std::string>{"C.esp", "D.esp"}));
  EXPECT_EQ(test::read_text(gog / "Plugins.txt"), "*A.esp\r\n*B.esm\r\n") << "nothing written";

  // An empty load order is a valid request, not a failure: the old entries are replaced by a
  // single empty line.
  r = write_plugins_txt(box.game, {});
  EXPECT_EQ(test::read_text(gog / "Plugins.txt"), "\r\n");
}

// A name from the backend that would break a line of the game's list is left out, never written:
// on Linux the plugin itself may exist under that name.
TEST_F(Preflight, PluginsTxtNeverTakesANameThatBreaksALine) {
  if (test::kOnWindows) GTEST_SKIP() << "Windows file names hold no control character";
  const fs::path steam = box.local_app_data() / "Skyrim Special Edition";
  fs::create_directories(steam);
  test::put_file(box.game / "Data/A.esp", "");
  // Written as it stands, this name would become two lines, "*B.esp" and "*Evil.esp", and so
  // enable a second plugin.
  test::put_file(box.game / "Data/B.esp\n*Evil.esp", "");
  test::put_file(box.game / "Data/C\r.esp", "");
  const PluginsTxtResult r = write_plugins_txt(box.game, {"A.esp", "B.esp\n*Evil.esp", "C\r.esp"});
  // The files exist under these names, so they are not missing. They are dropped, and the rest of
  // the list is still written.
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.written);
  EXPECT_EQ(test::read_text(steam / "Plugins.txt"), "*A.esp\r\n");
}

// A user folder with letters outside the ANSI code page ("Пётр" under a Western one): the profile
// folder is the one the environment names, not a look-alike made of question marks.
TEST_F(Preflight, LocalAppDataOutsideTheCodePageIsFollowed) {
  // The conversion is explicit because building a path from a narrow string on Windows goes
  // through the code page, which may not hold these letters.
  const fs::path local = box.sandbox.root() / platform::path_from_utf8("Пётр") / "AppData" / "Local";
  const fs::path profile = local / "Skyrim Special Edition";
  fs::create_directories(profile);
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"LOCALAPPDATA", platform::utf8_of(local)}});
  // Only the Steam folder was created, so it is the single entry and no GOG folder is listed.
  EXPECT_EQ(local_profile_dirs(), std::vector<fs::path>{profile});
  test::put_file(box.game / "Data/A.esp", "");
  EXPECT_TRUE(write_plugins_txt(box.game, {"A.esp"}).written);
  EXPECT_EQ(test::read_text(profile / "Plugins.txt"), "*A.esp\r\n");
}

// The game reads its plugin list in its code page: each name is written in that page, and a name
// the page cannot hold (or, through Mod Organizer 2, any name outside ASCII, which that program
// cannot enable) is never started without: the launch names it with that cause.
TEST_F(Preflight, PluginNamesAsTheGameReadsThem) {
  // The literal is split because a hex escape swallows every hex digit after it: "\xAF" followed
  // directly by c would be read as one longer escape.
  const std::string unicode = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 Plugin.esp";  // Ünïcödé Plugin.esp
  const std::string russian = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.esp";      // Привет.esp
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC.esp";                                 // 日本.esp
  struct Case {
    const char* what;
    unsigned code_page;
    bool mo2_mode;
    std::string name;
    std::optional<std::string> list;  // the Plugins.txt line's bytes; nullopt: the launch refuses
    // The message key expected from the preflight; null means the name is accepted. In Mod
    // Organizer 2 rows the list field is not looked at, since the loop moves on before the write.
    const char* refusal = nullptr;
  };
  // The last row breaks both rules at once, and the code page message is the one reported. In the
  // Japanese row each character takes two bytes, 93 FA and 96 7B.
  const Case cases[] = {
      {"Western page", 1252, false, unicode, "*\xDCn\xEF" "c\xF6" "d\xE9 Plugin.esp\r\n"},
      {"Cyrillic page", 1251, false, russian, "*\xCF\xF0\xE8\xE2\xE5\xF2.esp\r\n"},
      {"Japanese page", 932, false, japanese, "*\x93\xFA\x96\x7B.esp\r\n"},
      {"Western letters under the Cyrillic page", 1251, false, unicode, std::nullopt, "installer.pluginNamesCodePage"},
      {"ASCII under any page", 932, true, "Plain.esp", std::nullopt},
      {"through Mod Organizer 2", 1252, true, unicode, std::nullopt, "installer.pluginNamesMo2"},
      {"through Mod Organizer 2, outside the page", 1251, true, unicode, std::nullopt, "installer.pluginNamesCodePage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The override outlives the loop body, so it is set anew for each row and cleared after the
    // last one.
    platform::set_game_code_page_for_tests(c.code_page);
    test::LaunchSandbox fresh;
    box.game = fresh.game;
    test::put_file(box.game / "Data" / platform::path_from_utf8(c.name), "");
    const json info{{"loadOrder", {"Skyrim.esm", c.name}}};
    std::vector<std::string> expected;
    if (c.refusal)
      expected.push_back(translate(c.refusal, {{"files", c.name}, {"page", std::to_string(c.code_page)}}));
    EXPECT_EQ(run(c.mo2_mode, info), expected);
    // The plugin file is in Data in every row, so "missing" here also covers a name the game could
    // not be given.
    EXPECT_EQ(is_missing_plugin(box.game, c.mo2_mode, c.name), c.refusal != nullptr);
    if (c.mo2_mode) continue;
    // The list is expected under the new sandbox's profile folder, not under that of box, although
    // only box.game was redirected.
    const fs::path list = fresh.local_app_data() / "Skyrim Special Edition" / "Plugins.txt";
    const PluginsTxtResult r = write_plugins_txt(box.game, {c.name});
    EXPECT_EQ(r.written, c.list.has_value());
    if (c.list) {
      EXPECT_EQ(test::read_text(list), *c.list);
      // The game's reader gives back the name of the file in Data.
      EXPECT_EQ(platform::from_game_code_page(c.list->substr(1, c.list->size() - 3)), c.name);
#ifdef _WIN32
      // The system's own conversion can be compared only in the row whose page is the one this
      // machine uses.
      if (c.code_page == GetACP()) {
        const std::string read = test::ansi_reader_text(test::read_text(list));
        // Fatal, because the subtraction of 3 below would wrap around on a shorter text.
        ASSERT_EQ(read, "*" + c.name + "\r\n");
        // Takes off the star in front and the CRLF behind: "*A.esp\r\n" has 8 bytes, and the 5
        // from index 1 are the name.
        EXPECT_TRUE(fs::exists(box.game / "Data" / platform::path_from_utf8(read.substr(1, read.size() - 3))));
      }
#endif
    } else {
      // A refused name comes back in missing although its file exists, and no list file is
      // created.
      EXPECT_EQ(r.missing, std::vector<std::string>{c.name});
      EXPECT_FALSE(fs::exists(list));
    }
  }
  // Returns to the real code page, so that later tests do not run under the last row's.
  platform::set_game_code_page_for_tests(std::nullopt);
}

TEST_F(Preflight, WithoutLocalAppDataNothingIsWritten) {
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"LOCALAPPDATA", std::nullopt}});
  const fs::path cwd_before = fs::current_path();
  test::TempDir cwd;
  // With an empty working folder, a path built from an unset variable would leave a visible trace
  // here.
  fs::current_path(cwd.path());
  test::put_file(box.game / "Data/A.esp", "");
  EXPECT_TRUE(local_profile_dirs().empty());
  const PluginsTxtResult r = write_plugins_txt(box.game, {"A.esp"});
  // The catalogue guard looks in the same profile folders, so it is held to the same rule.
  guard_content_catalog();
  // Goes back before cwd is destroyed, since Windows does not remove a folder that is some
  // process's working folder.
  fs::current_path(cwd_before);
  EXPECT_FALSE(r.written);
  // An unset variable is not an error: the write is skipped and the log says so.
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "no folder relative to the working folder";
  EXPECT_TRUE(box.logged("[launch] LOCALAPPDATA is not set - leaving plugins.txt untouched"));
}

TEST_F(Preflight, AFailedWriteIsReported) {
  test::put_file(box.game / "Data/A.esp", "");
  const fs::path target = box.local_app_data() / "Skyrim Special Edition" / "Plugins.txt";
  // A folder that is not empty stands where the file should go, so the write fails even for root,
  // whom read-only permissions would not stop.
  fs::create_directories(target / "blocked");
  const PluginsTxtResult r = write_plugins_txt(box.game, {"A.esp"});
  ASSERT_TRUE(r.error);
  // Only the start is compared, because the cause that follows the colon depends on the system.
  EXPECT_EQ(r.error->rfind("Could not write " + target.string() + ": ", 0), 0u) << *r.error;
  // The player is told what to do about it.
  EXPECT_NE(r.error->find("then press Play again."), std::string::npos) << *r.error;
  EXPECT_FALSE(r.written);
}

TEST_F(Preflight, ContentCatalogueGuard) {
  struct Case {
    const char* what;
    std::string text;
    bool moved;
  };
  // The part after the underscore decides: -12 passes as a whole number, while abc and 1.5 cause
  // the move. One such key is enough, even beside CSV1M_12. A leading byte order mark does not
  // hide the entry, and text that cannot be parsed, or is no object, is left where it is.
  const std::vector<Case> cases = {
      {"1.7 entry", R"({"CSV1CC_abc": {}})", true},
      {"fraction suffix", "\xEF\xBB\xBF" R"({"CSV2_1.5": {}})", true},
      {"1.7 entry after good ones", R"({"CSV1M_12": {}, "CSV1MX_x": {}})", true},
      {"negative number", R"({"CSV1CC_-12": {}})", false},
      {"no underscore", R"({"CSV2": {}})", false},
      {"other prefix", R"({"ABC_x": {}})", false},
      {"not JSON", R"({"CSV1CC_abc": )", false},
      {"not an object", R"(["CSV1CC_abc"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = box.local_app_data() / "Skyrim Special Edition";
    fs::remove_all(dir);
    test::put_file(dir / "ContentCatalog.txt", c.text);
    // An older backup is already there: a move has to replace it, and a file that stays must leave
    // it untouched.
    test::put_file(dir / "ContentCatalog.txt.tolvane-bak", "older");
    guard_content_catalog();
    EXPECT_EQ(fs::exists(dir / "ContentCatalog.txt"), !c.moved);
    EXPECT_EQ(test::read_text(dir / "ContentCatalog.txt.tolvane-bak"), c.moved ? c.text : "older");
  }
  EXPECT_TRUE(box.logged("[catalog] moved " + (box.local_app_data() / "Skyrim Special Edition" / "ContentCatalog.txt").string() +
                         " aside: written by Skyrim 1.7, which crashes 1.6 at startup"));
}

// The extension is compared without regard to case and only at the end of the name. A master is
// known by its full name, so Skyrim.esp is not taken for Skyrim.esm.
TEST(PreflightNames, SmallTests) {
  EXPECT_TRUE(is_dll_name("A.DlL"));
  EXPECT_FALSE(is_dll_name("a.dll.bak"));
  EXPECT_TRUE(is_exe_name("Setup.EXE"));
  EXPECT_FALSE(is_not_vanilla_master("_ResourcePack.esl"));
  EXPECT_TRUE(is_not_vanilla_master("Skyrim.esp"));
}

}  // namespace
}  // namespace tolvane
