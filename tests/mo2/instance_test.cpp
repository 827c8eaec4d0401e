/*
 * Checks how setup_mo2_instance writes a fresh ModOrganizer.ini, patches an existing one and fills
 * the profile's plugin list. Expected texts are spelled out with their CR LF line ends and
 * compared with the bytes on disk, or with what mo2_fresh_ini and mo2_patch_ini return. Each test
 * builds its own Mo2Sandbox first, since the ini's directory lines come from that sandbox's base
 * folder. Where a test runs the set-up more than once, what the earlier call left on disk steers
 * the next: no ini gives a fresh file, an existing one is patched.
 */
#include "mo2/instance.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "mo2_test_util.hpp"

namespace tolvane {
namespace {

using test::Mo2Sandbox;

// Takes the lines from the product's own skse_executable_entry, so the patch cases check where an
// entry goes and which number it gets, while its literal lines are pinned by FreshIniGolden. The
// last line gets a CR LF too, so more text can follow directly.
std::string entry_text(const fs::path& game, int i) {
  std::string out;
  for (const auto& l : skse_executable_entry(game, static_cast<unsigned long long>(i))) out += l + "\r\n";
  return out;
}

TEST(Mo2Instance, FreshIniGolden) {
  Mo2Sandbox box;
  // A regular-expression replacement would read "$1" as a capture group; the expected text holds
  // the path verbatim.
  const fs::path game = box.root() / "games" / "Skyrim $1";
  // Both names contain "dark"; the expected style line below settles that "Paper Dark.qss" wins.
  Mo2Sandbox::put(box.base() / "stylesheets" / "paper-dark.qss", "");
  Mo2Sandbox::put(box.base() / "stylesheets" / "Paper Dark.qss", "");
  setup_mo2_instance(game, std::nullopt);
  // Forward slashes on Windows too: a backslash starts an escape in Qt's ini format.
  const std::string b = box.base().generic_string();
  const std::string g = game.generic_string();
  const std::string expected =
      "[General]\r\ngameName=Skyrim Special Edition\r\ngamePath=@ByteArray(" + g +
      ")\r\nselected_profile=@ByteArray(Tolvane)\r\nversion=2.5.2\r\nfirst_start=false\r\n\r\n[Settings]\r\n"
      "check_for_updates=false\r\nbase_directory=" + b + "\r\nmod_directory=" + b + "/mods\r\ndownload_directory=" + b +
      "/downloads\r\ncache_directory=" + b + "/webcache\r\nprofiles_directory=" + b +
      "/profiles\r\noverwrite_directory=" + b + "/overwrite\r\nlock_gui=false\r\nstyle=Paper Dark.qss\r\n\r\n"
      "[customExecutables]\r\nsize=1\r\n1\\title=SKSE\r\n1\\binary=" + g + "/skse64_loader.exe\r\n1\\workingDirectory=" + g +
      "\r\n1\\arguments=\r\n1\\hide=false\r\n1\\toolbar=true\r\n1\\ownicon=true\r\n";
  EXPECT_EQ(test::slurp(box.base() / "ModOrganizer.ini"), expected);
  EXPECT_TRUE(fs::exists(box.base() / "portable.txt"));
  for (const char* d : {"downloads", "mods", "profiles/Tolvane", "overwrite"}) EXPECT_TRUE(fs::is_directory(box.base() / d));
  // With no load order given, a new list is the header line alone.
  EXPECT_EQ(test::slurp(box.base() / "profiles/Tolvane/modlist.txt"), std::string(MO2_LIST_HEADER) + "\r\n");
  EXPECT_EQ(test::slurp(box.base() / "profiles/Tolvane/plugins.txt"), std::string(MO2_LIST_HEADER) + "\r\n");
  EXPECT_TRUE(has_skse_executable(box.base() / "ModOrganizer.ini"));
}

TEST(Mo2Instance, StylesheetChoice) {
  Mo2Sandbox box;
  // Neither the case of "dark" nor that of the extension matters, and the name comes back as it is
  // spelled on disk.
  Mo2Sandbox::put(box.root() / "s1" / "My DARK theme.QSS", "");
  EXPECT_EQ(choose_stylesheet(box.root() / "s1"), "My DARK theme.QSS");
  Mo2Sandbox::put(box.root() / "s2" / "light.qss", "");
  EXPECT_EQ(choose_stylesheet(box.root() / "s2"), std::nullopt);
  // A folder that does not exist is no error: it counts as having no dark stylesheet.
  EXPECT_EQ(choose_stylesheet(box.root() / "none"), std::nullopt);
  // A name is the value of the "style=" line: one with a line break (Linux holds it) is passed by.
  if (!test::kOnWindows) {
    Mo2Sandbox::put(box.root() / "s3" / "dark\nselected_profile=x.qss", "");
    EXPECT_EQ(choose_stylesheet(box.root() / "s3"), std::nullopt);
  }
  // Without a stylesheet the key is left out altogether, not written with an empty value.
  EXPECT_EQ(mo2_fresh_ini("/g", std::nullopt).value().find("style="), std::string::npos);
}

TEST(Mo2Instance, PatchCases) {
  Mo2Sandbox box;
  const fs::path game = "/games/Sky";
  const std::string b = box.base().generic_string();
  // Settings that are already right, so the cases carrying them show only the change to the game
  // path or the executables. Cutting the last 2 characters drops the final CR LF.
  const std::string dirs = "base_directory=" + b + "\r\nmod_directory=" + b + "/mods\r\ndownload_directory=" + b +
                           "/downloads\r\ncache_directory=" + b + "/webcache\r\nprofiles_directory=" + b +
                           "/profiles\r\noverwrite_directory=" + b + "/overwrite\r\nlock_gui=false\r\n";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The first case only replaces lines and keeps the final line end. Adding an entry to an
  // existing section joins the lines anew with CR LF: the bare LF of the "size 0" case turns into
  // CR LF and the final line end goes. The new entry's number is the old size plus one, so 2 gives
  // entry 3 and size=3.
  const std::vector<Case> cases = {
      {"game path keeps its CR LF; existing SKSE entry 3 only gets binary and folder",
       "[General]\r\ngamePath=@ByteArray(C:/old)\r\n[customExecutables]\r\nsize=3\r\n3\\title=SKSE \r\n3\\binary=x\r\n"
       "3\\workingDirectory=y\r\n3\\hide=true\r\n[Settings]\r\n" + dirs,
       "[General]\r\ngamePath=@ByteArray(/games/Sky)\r\n[customExecutables]\r\nsize=3\r\n3\\title=SKSE \r\n"
       "3\\binary=/games/Sky/skse64_loader.exe\r\n3\\workingDirectory=/games/Sky\r\n3\\hide=true\r\n[Settings]\r\n" + dirs},
      {"size 2 with two other tools: entry 3 after the last non-blank line, CR LF, no final line end",
       "[customExecutables]\r\nsize=2\r\n1\\title=A\r\n2\\title=B\r\n\r\n[Settings]\r\n" + dirs,
       "[customExecutables]\r\nsize=3\r\n1\\title=A\r\n2\\title=B\r\n" + entry_text(game, 3) + "\r\n[Settings]\r\n" +
           dirs.substr(0, dirs.size() - 2)},
      {"size 0: becomes size=1 with only the seven lines",
       "[customExecutables]\nsize=0\n[Settings]\n" + dirs,
       "[customExecutables]\r\nsize=1\r\n" + entry_text(game, 1) + "[Settings]\r\n" + dirs.substr(0, dirs.size() - 2)},
      {"no section, no settings: one [Settings] appended, keys in reverse order",
       "[General]\r\nfoo=1\r\n\r\n",
       "[General]\r\nfoo=1\r\n\r\n[customExecutables]\r\nsize=1\r\n" + entry_text(game, 1) + "\r\n[Settings]\r\n"
       "lock_gui=false\r\noverwrite_directory=" + b + "/overwrite\r\nprofiles_directory=" + b + "/profiles\r\n"
       "cache_directory=" + b + "/webcache\r\ndownload_directory=" + b + "/downloads\r\nmod_directory=" + b +
       "/mods\r\nbase_directory=" + b + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mo2_patch_ini(c.in, game).value(), c.out) << c.what;

  // lock_gui missing: inserted right under the existing header, which keeps its CR LF.
  const std::string without_lock = "[Settings]\r\n" + dirs.substr(0, dirs.find("lock_gui")) + "[customExecutables]\r\nsize=1\r\n" +
                                   entry_text(game, 1);
  EXPECT_NE(mo2_patch_ini(without_lock, game).value().find("[Settings]\r\nlock_gui=false\r\nbase_directory="), std::string::npos);
}

TEST(Mo2Instance, ExistingIniPatchedAndUnreadableOneLeftAlone) {
  Mo2Sandbox box;
  const fs::path ini = Mo2Sandbox::put(box.base() / "ModOrganizer.ini", "[General]\r\ngamePath=@ByteArray(x)\r\nkeep=1\r\n");
  setup_mo2_instance(box.root() / "g", std::nullopt);
  const std::string patched = test::slurp(ini);
  // The searched text spans two lines, so it also shows that the path was replaced in place, with
  // the player's next line still right behind it.
  EXPECT_NE(patched.find("gamePath=@ByteArray(" + (box.root() / "g").generic_string() + ")\r\nkeep=1"), std::string::npos);
  EXPECT_TRUE(has_skse_executable(ini));

  // A ModOrganizer.ini that is not a readable file is never replaced by a fresh one.
  fs::remove(ini);
  // The folder has something in it, so "sub" still being there shows that the folder was neither
  // emptied nor replaced.
  fs::create_directories(ini / "sub");
  setup_mo2_instance(box.root() / "g", std::nullopt);
  EXPECT_TRUE(fs::is_directory(ini / "sub"));
}

// A folder is the value of one line of ModOrganizer.ini: one holding a line break or another
// control character is refused with the reason, and the file is neither written nor patched, so
// no part of a folder's name becomes a line of its own ("selected_profile=@ByteArray(Other)").
TEST(Mo2Instance, AFolderThatCannotBeOneLinesValueIsNeverWritten) {
  Mo2Sandbox box;
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Tol\nselected_profile=@ByteArray(Other)", "U+000A"},
      {"Tol\rvane", "U+000D"},
      {"Tol\tvane", "U+0009"},
  };
  for (const auto& [name, code] : names) {
    SCOPED_TRACE(code);
    const fs::path folder = box.root() / platform::path_from_utf8(name);
    // The message shows the path with its control characters made visible; put in raw, the name
    // would break the message itself into lines.
    const std::string why =
        translate("mo2.iniControl", {{"path", visible_controls(mo2_path_text(folder))}, {"char", code}});
    EXPECT_EQ(why.find_first_of("\r\n"), std::string::npos) << why;
    // The folder is tried as the base folder here and as the game folder in the two calls below;
    // all three must give the same reason.
    const auto dirs = mo2_directory_settings(folder);
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error().message, why);
    const auto fresh = mo2_fresh_ini(folder, std::nullopt);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message, why);
    const auto patched = mo2_patch_ini("[General]\r\ngamePath=@ByteArray(x)\r\n", folder);
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message, why);

    // The previous round leaves the player's ini behind, which would fail the "no fresh file"
    // check.
    fs::remove(box.base() / "ModOrganizer.ini");
    // Linux holds such a name: a Steam game there would have its edition written too.
    if (!test::kOnWindows) Mo2Sandbox::put(folder / "steam_api64.dll", "");
    setup_mo2_instance(folder, std::nullopt);
    EXPECT_FALSE(fs::exists(box.base() / "ModOrganizer.ini")) << "no fresh file";
    const std::string players = "[General]\r\ngamePath=@ByteArray(C:/Games/Skyrim)\r\nplayers=1\r\n";
    // With a file in place the second set-up has an ini to patch, where the first had none.
    Mo2Sandbox::put(box.base() / "ModOrganizer.ini", players);
    setup_mo2_instance(folder, std::nullopt);
    EXPECT_EQ(test::slurp(box.base() / "ModOrganizer.ini"), players) << "the player's file stays as it was";
  }
  // A sound folder is written as before.
  ASSERT_TRUE(mo2_directory_settings(box.root() / "Tol vane"));
  EXPECT_EQ(mo2_directory_settings(box.root() / "Tol vane").value()[0], "base_directory=" + mo2_path_text(box.root() / "Tol vane"));
}

TEST(Mo2Instance, PluginsFromTheLoadOrder) {
  Mo2Sandbox box;
  // The game's own Skyrim.esm is left out, "sub\Other.esl" is cut to its file name, and the two
  // names with control characters are dropped whole. The "*" in the list marks a plugin as active.
  setup_mo2_instance(box.root() / "g", std::vector<std::string>{"Skyrim.esm", "MyMod.esp", "sub\\Other.esl", "Bad\r\nInjected.esp",
                                                                 "tab\there.esp"});
  EXPECT_EQ(test::slurp(box.base() / "profiles/Tolvane/plugins.txt"),
            std::string(MO2_LIST_HEADER) + "\r\n*MyMod.esp\r\n*Other.esl\r\n");
  // Without a load order an existing list stays.
  setup_mo2_instance(box.root() / "g", std::vector<std::string>{});
  // An empty load order counts as none, so the list written above must survive.
  EXPECT_EQ(test::slurp(box.base() / "profiles/Tolvane/plugins.txt"),
            std::string(MO2_LIST_HEADER) + "\r\n*MyMod.esp\r\n*Other.esl\r\n");
  // This load order is not empty, though nothing of it remains once Skyrim.esm is left out: the
  // old list is replaced by the header and one blank line.
  setup_mo2_instance(box.root() / "g", std::vector<std::string>{"Skyrim.esm"});
  EXPECT_EQ(test::slurp(box.base() / "profiles/Tolvane/plugins.txt"), std::string(MO2_LIST_HEADER) + "\r\n\r\n");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The edition is told by a file in the game folder: steam_api64.dll gives "game_edition=Steam".
TEST(Mo2Instance, EditionRecordedForSteamAndGogOnly) {
  test::Mo2Sandbox box;
  const fs::path steam = box.root() / "steam";
  test::Mo2Sandbox::put(steam / "steam_api64.dll", "");
  setup_mo2_instance(steam, std::nullopt);
  EXPECT_NE(test::slurp(box.base() / "ModOrganizer.ini").find("game_edition=Steam"), std::string::npos);

  // Without this the second set-up would patch the first ini, where the Steam line already stands.
  fs::remove(box.base() / "ModOrganizer.ini");
  const fs::path epic = box.root() / "epic";
  test::Mo2Sandbox::put(epic / "EOSSDK-Win64-Shipping.dll", "");
  setup_mo2_instance(epic, std::nullopt);
  // Searched without a value, so an edition line of any kind would fail here.
  EXPECT_EQ(test::slurp(box.base() / "ModOrganizer.ini").find("game_edition"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
