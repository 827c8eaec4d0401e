/*
 * Checks how the launcher keeps a Mod Organizer 2 instance in step with a mod order: which mod
 * folders and list lines it owns, and what it may disable, set aside or delete. A test lays out
 * files in a temporary Mo2Sandbox, calls a rule and compares what is left on disk, often byte for
 * byte. Ownership is carried by the brisgardManaged line in a mod's meta.ini, so most fixtures
 * differ only in that line, the name beside it or the folder's own name. The later tests cover a
 * game folder's Data directory and the installed manifest that records which files belong to which
 * mod.
 */
#include "mo2/rules.hpp"

#include <gtest/gtest.h>

#include "mo2/installed_manifest.hpp"
#include "mo2/instance.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/profile_lists.hpp"
#include "mo2_test_util.hpp"
#include "core/messages.hpp"
#include "platform/code_page.hpp"
#include "platform/links.hpp"

namespace tolvane {
namespace {

using test::Mo2Sandbox;
// Expected lists start with this header line and use CRLF, so a comparison also catches a lost
// header or a bare line feed.
const std::string H = std::string(MO2_LIST_HEADER) + "\r\n";

// The order's mods come first, all enabled; the player's own follow with the sign they had, so
// "-MyOwnMod" stays disabled. "+Gone" has no folder and drops out, and "+Alpha" is not repeated,
// being in the order already.
TEST(ProfileLists, ModListFromTheOrderWithThePlayersModsKept) {
  Mo2Sandbox box;
  const fs::path mods = mo2_mods_dir();
  Mo2Sandbox::put(mods / "MyOwnMod" / "x.esp", "x");
  Mo2Sandbox::put(mods / "  Spaced" / "x.txt", "x");
  Mo2Sandbox::put(mods / "OldManaged" / "meta.ini", "name=OldManaged\r\nbrisgardManaged=true\r\n");
  // The marker alone does not make a folder removable: here the recorded name differs from the
  // folder's, so the folder stays. x.stale has the same mismatch and still goes, because of its
  // suffix.
  Mo2Sandbox::put(mods / "Renamed" / "meta.ini", "name=Other\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(mods / "x.stale" / "meta.ini", "name=Other\r\nbrisgardManaged=true\r\n");
  // Left empty by a removal of ours cut short after its meta.ini; a folder of the player's under
  // such a name stays.
  fs::create_directories(mods / "y.stale");
  Mo2Sandbox::put(mods / "z.stale" / "mine.esp", "mine");
  Mo2Sandbox::put(mods / "SKSE" / "meta.ini", "name=SKSE\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(mo2_profile_dir() / "modlist.txt", H + "-MyOwnMod\r\n+Gone\r\n+Alpha\r\n+  Spaced \r\n");
  // Names are cleaned before they become folders or lines: "Be:ta" gives Beta and "../evil" gives
  // ..evil, inside the mods folder. "Bad\nName" gets no line at all; written as it is, it would
  // split into two.
  sync_managed_mods({"Alpha", "Tools_separator", "Be:ta", "../evil", "Bad\nName"});
  EXPECT_EQ(test::slurp(mo2_profile_dir() / "modlist.txt"),
            H + "+Alpha\r\n+Tools_separator\r\n+Beta\r\n+..evil\r\n-MyOwnMod\r\n");
  // The separator had no folder before, so the sync made it, with the marker that lets a later
  // sync recognise it as its own.
  EXPECT_EQ(test::slurp(mods / "Tools_separator" / "meta.ini"),
            "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=Tools_separator\r\nbrisgardManaged=true\r\n");
  EXPECT_FALSE(fs::exists(mods / "OldManaged"));
  EXPECT_FALSE(fs::exists(mods / "x.stale"));
  EXPECT_FALSE(fs::exists(mods / "y.stale"));
  EXPECT_EQ(test::slurp(mods / "z.stale" / "mine.esp"), "mine");
  EXPECT_TRUE(fs::exists(mods / "Renamed"));
  // SKSE carries the marker and a matching name and is not in the order, yet it is kept, unlike
  // OldManaged.
  EXPECT_TRUE(fs::exists(mods / "SKSE"));
  EXPECT_FALSE(fs::exists(box.base() / "evil"));
}

// The installer puts a mod under its sanitised folder name; the sync must see that folder as the
// order's own, and an entry with no usable folder name must never make another folder stale.
TEST(ProfileLists, SanitisedOrderEntriesKeepTheirFolders) {
  struct Case {
    std::vector<std::string> order;
    std::string list;
    bool old_managed_kept;
  };
  // Dropping the slash from "Armors / Weapons" leaves both spaces around it, hence the double
  // space. "<>" has no character left and CON is a reserved device name on Windows; an order made
  // only of such entries writes a bare header and removes nothing.
  const std::vector<Case> cases = {
      {{"Armors / Weapons"}, "+Armors  Weapons\r\n", false},
      {{"Armors / Weapons", "Tools\\Extra"}, "+Armors  Weapons\r\n+ToolsExtra\r\n", false},
      {{"<>"}, "", true},
      {{"CON", "/"}, "", true},
  };
  for (const auto& c : cases) {
    Mo2Sandbox box;
    const fs::path mods = mo2_mods_dir();
    // All three folders carry the marker and their own name, so only the order decides which of
    // them is stale.
    for (const char* folder : {"Armors  Weapons", "ToolsExtra", "OldManaged"})
      Mo2Sandbox::put(mods / folder / "meta.ini", std::string("name=") + folder + "\r\nbrisgardManaged=true\r\n");
    sync_managed_mods(c.order);
    const std::string shown = c.order.front();
    EXPECT_EQ(test::slurp(mo2_profile_dir() / "modlist.txt"), H + c.list) << shown;
    for (const auto& e : c.order) {
      if (mod_folder_name(e)) {
        EXPECT_TRUE(fs::exists(mods / sanitize_file_name(e) / "meta.ini")) << e;
      }
    }
    EXPECT_EQ(fs::exists(mods / "OldManaged"), c.old_managed_kept) << shown;
  }
}

// A stale mod of ours that a held file keeps is not reported removed; it stays marked as ours, and
// a later sync removes it.
TEST(ProfileLists, AStaleModThatAHeldFileKeepsIsLoggedAndRemovedLater) {
  Mo2Sandbox box;
  const fs::path mods = mo2_mods_dir();
  Mo2Sandbox::put(mods / "Old.stale" / "meta.ini", "name=Old\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(mods / "Old.stale" / "held.esp", "held");
  // Reads the log afresh on every call, so the checks after the second sync see its new lines.
  const auto log = [&] { return test::slurp(box.sandbox.data_dir() / "install.log"); };
  {
    // The inner block releases the file before the second sync, which could not remove the folder
    // otherwise.
    test::HeldFile hold(mods / "Old.stale" / "held.esp");
    ASSERT_TRUE(hold.held());
    sync_managed_mods({"Alpha"});
  }
  EXPECT_EQ(log().find("removed stale managed mod: Old.stale"), std::string::npos) << log();
  EXPECT_NE(log().find("[mo2] could not remove stale managed mod Old.stale"), std::string::npos) << log();
  // The marker has to outlive the failed removal. A .stale folder that holds files but no marker
  // counts as the player's, as z.stale does in the first test, and would never be cleared.
  EXPECT_TRUE(is_managed_mod("Old.stale"));
  sync_managed_mods({"Alpha"});
  EXPECT_FALSE(fs::exists(mods / "Old.stale"));
  EXPECT_NE(log().find("[mo2] removed stale managed mod: Old.stale"), std::string::npos) << log();
}

TEST(ProfileLists, EmptyOrderRemovesNothing) {
  Mo2Sandbox box;
  Mo2Sandbox::put(mo2_mods_dir() / "OldManaged" / "meta.ini", "name=OldManaged\r\nbrisgardManaged=true\r\n");
  // The list is still written, as a header alone, while an empty plugin list creates no
  // plugins.txt.
  sync_managed_mods({});
  EXPECT_TRUE(fs::exists(mo2_mods_dir() / "OldManaged"));
  EXPECT_EQ(test::slurp(mo2_profile_dir() / "modlist.txt"), H);
  write_profile_plugins({});
  EXPECT_FALSE(fs::exists(mo2_profile_dir() / "plugins.txt"));
  write_profile_plugins({"*A.esp", "B.esp"});
  EXPECT_EQ(test::slurp(mo2_profile_dir() / "plugins.txt"), H + "*A.esp\r\nB.esp\r\n");
}

// The profile's list is written in the game's code page, and every plugin Mod Organizer 2
// cannot enable (any name outside ASCII) is named in the install's warning, with its cause.
TEST(ProfileLists, PluginListInTheGamesCodePage) {
  // The literal is split because a hex escape takes every hex digit after it: "\xAF" followed
  // directly by c would read as one longer escape.
  const std::string unicode = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.esp";  // Ünïcödé.esp
  struct Case {
    unsigned code_page;
    std::string list;
    const char* warning;
  };
  // Page 1252 holds all four accented letters, as DC, EF, F6 and E9, so the line is written and a
  // warning is still returned. Page 1251 is Cyrillic and lacks them.
  const Case cases[] = {
      {1252, H + "*A.esp\r\n*\xDCn\xEF" "c\xF6" "d\xE9.esp\r\n", "installer.pluginNamesMo2"},
      // A name the page cannot hold would reach the game as another: it is left out.
      {1251, H + "*A.esp\r\n", "installer.pluginNamesCodePage"},
  };
  for (const Case& c : cases) {
    platform::set_game_code_page_for_tests(c.code_page);
    Mo2Sandbox box;
    const std::optional<std::string> warning = write_profile_plugins({"*A.esp", "*" + unicode});
    EXPECT_EQ(test::slurp(mo2_profile_dir() / "plugins.txt"), c.list) << c.code_page;
    // The warning names the file without the "*" that marks it enabled in the list.
    EXPECT_EQ(warning, translate(c.warning, {{"files", unicode}, {"page", std::to_string(c.code_page)}}));
    EXPECT_EQ(write_profile_plugins({"*A.esp", "B.esp"}), std::nullopt);
  }
  // The override is not tied to the sandbox, so it is cleared here to keep later tests off page
  // 1251.
  platform::set_game_code_page_for_tests(std::nullopt);
}

// A plugin counts at any depth tried here (Deep has it two folders down), but a DLL only under
// SKSE/Plugins. Managed mods and separators keep their sign even with a plugin inside, and the
// line that points outside the mods folder is passed through unchanged.
TEST(InstanceRules, UnauthorisedModsDisabled) {
  Mo2Sandbox box;
  const fs::path mods = mo2_mods_dir();
  Mo2Sandbox::put(mods / "Deep" / "a" / "b" / "p.esm", "p");
  Mo2Sandbox::put(mods / "DllOutside" / "bin" / "x.dll", "d");
  Mo2Sandbox::put(mods / "SksePlugin" / "SKSE" / "Plugins" / "x.dll", "d");
  Mo2Sandbox::put(mods / "Managed" / "p.esp", "p");
  Mo2Sandbox::put(mods / "Managed" / "meta.ini", "brisgardManaged=true\r\n");
  Mo2Sandbox::put(mods / "A_separator" / "p.esp", "p");
  Mo2Sandbox::put(mo2_profile_dir() / "modlist.txt",
                  H + "+Deep\r\n+DllOutside\r\n+SksePlugin\r\n+Managed\r\n+A_separator\r\n+../../x\r\n");
  EXPECT_EQ(disable_unauthorised_mods(), (std::vector<std::string>{"Deep", "SksePlugin"}));
  // The rewritten list ends without a final CRLF, unlike the one sync_managed_mods writes.
  EXPECT_EQ(test::slurp(mo2_profile_dir() / "modlist.txt"),
            H + "-Deep\r\n+DllOutside\r\n-SksePlugin\r\n+Managed\r\n+A_separator\r\n+../../x");
  // Mods already disabled are not reported again, so a second run returns nothing.
  EXPECT_TRUE(disable_unauthorised_mods().empty());
}

// Loose plugins and archives go; the INI file stays, and so does a folder whose name merely ends
// in .esp.
TEST(InstanceRules, OverwriteCleaned) {
  Mo2Sandbox box;
  const fs::path ow = box.base() / "overwrite";
  for (const char* n : {"ccbgssse001-fish.esm", "MyPatch.esp", "textures.bsa", "settings.ini"}) Mo2Sandbox::put(ow / n, "x");
  fs::create_directories(ow / "Folder.esp");
  Mo2Sandbox::put(mo2_profile_dir() / "plugins.txt", H + "*MyPatch.esp\r\n*Keep.esp\r\n*ccBGSSSE001-Fish.esm\r\n");
  auto deleted = clean_overwrite();
  // Sorted because directory order is unspecified; byte order puts the capital M before the small
  // c.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"MyPatch.esp", "ccbgssse001-fish.esm", "textures.bsa"}));
  EXPECT_TRUE(fs::exists(ow / "settings.ini"));
  EXPECT_TRUE(fs::is_directory(ow / "Folder.esp"));
  // Lines are matched without regard to case, so ccBGSSSE001-Fish.esm goes with the lower-case
  // file. Keep.esp was not deleted from overwrite, so its line stays.
  EXPECT_EQ(test::slurp(mo2_profile_dir() / "plugins.txt"), H + "*Keep.esp");
}

TEST(InstanceRules, CreationClubQuarantineNeverOverwrites) {
  Mo2Sandbox box;
  const fs::path game = box.root() / "game";
  for (const char* n : {"ccBGSSSE025-AdvDSGS.esm", "ccBGSSSE025-AdvDSGS.bsa", "ccBGSSSE025-AdvDSGS - Textures.bsa",
                        "ccQDRSSE001-SurvivalMode.esl", "_ResourcePack.esl", "Skyrim.esm"}) {
    Mo2Sandbox::put(game / "Data" / n, "new");
  }
  Mo2Sandbox::put(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl", "earlier");
  // The listed plugin also keeps its two archives, matched by name, and Skyrim.esm is not Creation
  // Club content. That leaves the survival plugin and _ResourcePack.esl, hence 2.
  EXPECT_EQ(quarantine_cc_files(game, {"Data/ccBGSSSE025-AdvDSGS.esm"}, {}), 2u);
  EXPECT_TRUE(fs::exists(game / "Data" / "ccBGSSSE025-AdvDSGS - Textures.bsa"));
  EXPECT_TRUE(fs::exists(game / "Data" / "Skyrim.esm"));
  EXPECT_EQ(test::slurp(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl"), "earlier");
  // With the name already taken, the newcomer gets ".1" and both copies survive.
  EXPECT_EQ(test::slurp(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl.1"), "new");
  EXPECT_TRUE(fs::exists(game / "disabled CC mods" / "_ResourcePack.esl"));
}

// Set aside through a linked folder, a file would leave the game folder, where no later sync
// looks for it. A game folder that is itself a link is the player's choice and stays usable.
TEST(InstanceRules, CreationClubQuarantineNeverMovesThroughALinkedFolder) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  Mo2Sandbox box;
  const fs::path game = box.root() / "game";
  const fs::path file = Mo2Sandbox::put(game / "Data" / "ccQDRSSE001-SurvivalMode.esl", "unused");
  fs::create_directories(box.root() / "elsewhere");
  ASSERT_TRUE(test::make_folder_link(box.root() / "elsewhere", game / "disabled CC mods"));
  // Nothing is moved or counted; the file stays in Data, where a later sync can still find it.
  EXPECT_EQ(quarantine_cc_files(game, {}, {}), 0u);
  EXPECT_EQ(test::slurp(file), "unused");
  EXPECT_TRUE(fs::is_empty(box.root() / "elsewhere"));
  EXPECT_TRUE(platform::seen_link(game / "disabled CC mods"));
  EXPECT_NE(test::slurp(box.sandbox.data_dir() / "install.log").find("disabled CC mods is a link"),
            std::string::npos);

  const fs::path real = box.root() / "real-game";
  Mo2Sandbox::put(real / "Data" / "ccQDRSSE001-SurvivalMode.esl", "unused");
  ASSERT_TRUE(test::make_folder_link(real, box.root() / "linked-game"));
  EXPECT_EQ(quarantine_cc_files(box.root() / "linked-game", {}, {}), 1u);
  EXPECT_EQ(test::slurp(real / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl"), "unused");
}

// Mod Organizer 2 lays mods and overwrite over the game's Data folder, so a copy in either would
// be seen in place of the client's own file. No modlist.txt exists here: removal does not depend
// on the mod being enabled.
TEST(InstanceRules, ShadowingClientFilesRemoved) {
  Mo2Sandbox box;
  const fs::path f = Mo2Sandbox::put(mo2_mods_dir() / "M" / "Platform" / "PluginsNoLoad" / "auth-data-no-load.js", "x");
  const fs::path g = Mo2Sandbox::put(box.base() / "overwrite" / "Platform" / "Plugins" / "tarvo5-client-settings.txt", "x");
  remove_shadowing_client_files();
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(g));
}

TEST(InstanceRules, DroppedDirectModsLeaveSharedFilesAndNeverLeaveData) {
  Mo2Sandbox box;
  const fs::path game = box.root() / "game";
  const fs::path outside = Mo2Sandbox::put(box.root() / "outside.txt", "keep");
  Mo2Sandbox::put(game / "Data" / "shared.esp", "s");
  Mo2Sandbox::put(game / "Data" / "only.esp", "o");
  // The two mods spell the shared file differently, so ownership must be compared without case.
  // From Data, "../../outside.txt" resolves to the sandbox's outside.txt, and an absolute path
  // would replace the Data prefix altogether when joined.
  nlohmann::json manifest = {{"mods",
                              {{"Kept", {{"files", {"Shared.esp"}}, {"hash", ""}, {"editable", nlohmann::json::object()}}},
                               {"Dropped", {{"files", {"shared.esp", "only.esp", "../../outside.txt", "/etc/passwd"}}}}}}};
  ASSERT_TRUE(write_installed_manifest(game, manifest));
  drop_removed_mods(game, {"Kept"});
  EXPECT_TRUE(fs::exists(game / "Data" / "shared.esp"));
  EXPECT_FALSE(fs::exists(game / "Data" / "only.esp"));
  EXPECT_EQ(test::slurp(outside), "keep");
  const auto after = read_installed_manifest(game);
  // The entry goes even though some of the files it listed were left in place.
  EXPECT_FALSE(after["mods"].contains("Dropped"));
  EXPECT_TRUE(after["mods"].contains("Kept"));
}

TEST(InstalledManifest, ReadsDefensively) {
  Mo2Sandbox box;
  Mo2Sandbox::put(box.root() / "g" / "tolvane-installed.json", "{\"mods\": []}");
  EXPECT_EQ(read_installed_manifest(box.root() / "g"), (nlohmann::json{{"mods", nlohmann::json::object()}}));
  // Nested far too deep to copy or write back safely: read as an empty manifest.
  const std::size_t depth = 100000;
  // The brackets balance, so this is valid JSON and depth alone is the reason to reject it.
  Mo2Sandbox::put(box.root() / "g" / "tolvane-installed.json",
                  "{\"mods\": {\"A\": " + std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_EQ(read_installed_manifest(box.root() / "g"), (nlohmann::json{{"mods", nlohmann::json::object()}}));
  EXPECT_TRUE(is_ignored_mod_file("logs/crash.LOG"));
  EXPECT_TRUE(is_ignored_mod_file("x/ActorLimitFix.pdb"));
  EXPECT_TRUE(is_editable_mod_file("SKSE/Plugins/SSEDisplayTweaks.ini"));
  Mo2Sandbox::put(mo2_mods_dir() / "M" / "meta.ini", "x");
  Mo2Sandbox::put(mo2_mods_dir() / "M" / "sub" / "meta.ini", "x");
  Mo2Sandbox::put(mo2_mods_dir() / "M" / "a.esp", std::string(10, 'a'));
  Mo2Sandbox::put(mo2_mods_dir() / "M" / "extra.txt", std::string(5, 'e'));
  PlanFile a;
  a.to = "A.esp";
  a.size = 12;
  PlanFile m;
  m.to = "Missing.esp";
  m.size = 3;
  // Paths are compared and reported in lower case, so A.esp in the plan finds a.esp and only its
  // size is wrong. The mod's top-level meta.ini is exempt, but one in a subfolder is reported as
  // unlisted. Files found on disk come first, then planned ones that are absent.
  EXPECT_EQ(verify_mod_files("M", {a, m}), "a.esp 10 bytes, not 12, unlisted extra.txt 5 bytes, unlisted sub/meta.ini 1 bytes, missing missing.esp");
}

}  // namespace
}  // namespace tolvane
