/*
 * Checks which files prune_strays deletes from the isolated game copy and, above all, when it must
 * delete nothing. The fixture builds a player's folder, a base folder with its marker and a copy,
 * and stores the settings that tie them together. A file stays if the player's folder has it, the
 * install plan names it, or it is a launcher or runtime file; the rest goes, along with folders
 * left empty. The tests add files to the copy, prune, and compare the returned count and the disk.
 * Links, letter case, odd names and each broken precondition get their own test.
 */
#include "game/strays.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "gamecopy_fixtures.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::snapshot;
using test::write_bytes;

// A player's game folder, a base folder with its marker and an isolated copy holding vanilla
// files, launcher files, runtime files and strays.
class StrayPruning : public ::testing::Test {
 public:
  // Besides the framework, the guard test calls this once per case, so it has to rebuild the
  // folders and settings from nothing and undo whatever the last case changed.
  void SetUp() override {
    sandbox_.reset();  // restores the environment before the next sandbox sets it
    sandbox_ = std::make_unique<test::Sandbox>();
    player_ = sandbox_->root() / "Player";
    base_ = sandbox_->root() / "Base";
    // This list is what counts as vanilla in these tests, since the copy is compared with the
    // player's folder and not with a fixed list of game files.
    for (const char* rel :
         {"SkyrimSE.exe", "Data/Skyrim.esm", "Data/Update.esm", "Data/Strings/Skyrim_English.STRINGS"})
      write_bytes(player_ / rel, "vanilla");
    write_bytes(base_ / "brisgard-instance.txt", "");
    EXPECT_TRUE(store_set("isolatedGame", true));
    EXPECT_TRUE(store_set("mo2Enabled", true));
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(base_)));
    EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(player_)));
    copy_ = isolated_game_dir();
    for (const char* rel : {"SkyrimSE.exe", "Data/Skyrim.esm", "Data/Strings/Skyrim_English.STRINGS"})
      write_bytes(copy_ / rel, "vanilla");
  }

  fs::path put(const std::string& rel) { return write_bytes(copy_ / rel, "x"); }

  // These members are public because the guard cases reach them through a StrayPruning reference,
  // which protected access would not allow from the test's derived class.
  std::unique_ptr<test::Sandbox> sandbox_;
  fs::path player_, base_, copy_;
};

// Entries differ in case from the plan and from the usual spelling, so an exact comparison of
// names would delete some of them.
const std::vector<std::string> KEPT = {
    "SkyrimSE.exe",
    "Data/Skyrim.esm",
    "Data/Strings/Skyrim_English.STRINGS",
    "SKYRIM.CCC",
    "ControlMap_Custom.txt",
    "Data/Interface/Controls/PC/ControlMap.txt",
    "vanilla-copy-complete.json",
    "d3dx9_42.dll",
    "skse64_loader.exe",
    "skse64_1_6_1170.dll",
    "Data/SKSE/Plugins/skse64_anything.ini",
    "Data/Platform/Logs/client.txt",
    "Data/Platform/PluginsNoLoad/chat-settings-no-load.js",
    "Data/Platform/Plugins/tarvo5-client-settings.txt",
    "My Games/crash.log",
    "Data/Textures/screenshot.png",
    "Data/Client/a.dll",          // plan root "Data\\Client\\a.dll"
    "Data/Client/b.dll",          // plan root "Data//Client/./b.dll"
    "ENBLocal.INI",               // plan root "enblocal.ini"
    "Data/ccBGSSSE001-Fish.ESM",  // creations "Data/ccbgssse001-fish.esm"
};
// Being kept can depend on the place as well as the name: skse64_loader.exe stays at the top of
// the copy but is a stray in Data/Tools. stray.dds shares its folder with a kept screenshot, so
// that folder must survive its removal.
const std::vector<std::string> STRAYS = {
    "enbseries/shaders/x.fx",  "Data/Tools/skse64_loader.exe", "reshade.ini", "Data/MyMod.esp",
    "Data/Textures/stray.dds", "Data/Dawnguard.esm",  // not in the player's folder: not vanilla here
};

// The targets mix separators, a "." part and letter case, and must be brought to one form before
// they are compared. The path leading out of the copy, the empty entry, the number and the bare
// string must neither stop the run nor protect a file.
InstallPlan plan_with_files() {
  InstallPlan plan;
  for (const char* to : {"Data\\Client\\a.dll", "Data//Client/./b.dll", "enblocal.ini", "../outside.txt"})
    plan.root.push_back(PlanFile{to, "", "", nullptr, nullptr, std::nullopt});
  plan.root.push_back(PlanFile{});
  plan.creations = {{"files", {{{"to", "Data/ccbgssse001-fish.esm"}}, {{"to", 5}}, "junk"}}};
  return plan;
}

TEST_F(StrayPruning, RemovesStraysAndTheFoldersTheyLeaveEmpty) {
  // This also writes over the vanilla files, so their content no longer matches the player's. They
  // are kept by path, not by content.
  for (const auto& rel : KEPT) put(rel);
  for (const auto& rel : STRAYS) put(rel);
  // A link to a folder and one to a file outside the copy: neither deleted nor followed.
  const fs::path outside = sandbox_->root() / "Outside";
  write_bytes(outside / "victim.txt", "keep me");
  const bool links = test::links_possible();
  if (links) {
    fs::create_directory_symlink(outside, copy_ / "linked-folder");
    fs::create_symlink(outside / "victim.txt", copy_ / "Data" / "linked-file.esp");
  }

  // The count covers deleted files only. The six strays also leave enbseries, its shaders folder
  // and Data/Tools empty, yet those removals are not added.
  EXPECT_EQ(prune_strays(copy_, plan_with_files()), STRAYS.size());
  for (const auto& rel : KEPT) EXPECT_TRUE(fs::exists(copy_ / rel)) << rel;
  for (const auto& rel : STRAYS) EXPECT_FALSE(fs::exists(copy_ / rel)) << rel;
  EXPECT_FALSE(fs::exists(copy_ / "enbseries")) << "emptied folders go too";
  EXPECT_FALSE(fs::exists(copy_ / "Data/Tools"));
  EXPECT_TRUE(fs::exists(copy_ / "Data/Textures")) << "a folder that still holds a kept file stays";
  // Where links cannot be made, the flag is false and so is the check, so the line holds on either
  // kind of system.
  EXPECT_EQ(fs::is_symlink(copy_ / "linked-folder"), links);
  EXPECT_EQ(fs::is_symlink(copy_ / "Data" / "linked-file.esp"), links);
  EXPECT_EQ(test::read_bytes(outside / "victim.txt"), "keep me");
  // The test never made this folder: prune_strays creates it.
  EXPECT_TRUE(fs::is_directory(copy_ / "Data/Platform/PluginsDev"));

  // Once the server drops a root file from the plan, it goes.
  EXPECT_EQ(prune_strays(copy_, InstallPlan{}), 4u);
  EXPECT_FALSE(fs::exists(copy_ / "Data/Client"));
  EXPECT_FALSE(fs::exists(copy_ / "ENBLocal.INI"));
  EXPECT_TRUE(fs::exists(copy_ / "SKYRIM.CCC"));
}

// A folder of the copy linked to the player's own textures on another drive (on Windows a
// junction): listed as an entry, never entered, never deleted, and nothing behind it goes.
TEST_F(StrayPruning, AFolderLinkInsideTheCopyIsNeverEntered) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path outside = sandbox_->root() / "OtherDrive" / "Textures";
  write_bytes(outside / "precious.dds", "keep me");
  write_bytes(outside / "sub" / "deeper.dds", "keep me");
  ASSERT_TRUE(test::make_folder_link(outside, copy_ / "Data" / "Textures"));
  put("Data/MyMod.esp");

  // Only MyMod.esp is counted. Had the link been entered, the two .dds files behind it would have
  // been strays as well.
  EXPECT_EQ(prune_strays(copy_, InstallPlan{}), 1u);
  EXPECT_FALSE(fs::exists(copy_ / "Data" / "MyMod.esp"));
  EXPECT_EQ(test::read_bytes(outside / "precious.dds"), "keep me");
  EXPECT_EQ(test::read_bytes(outside / "sub" / "deeper.dds"), "keep me");
  EXPECT_TRUE(platform::seen_link(copy_ / "Data" / "Textures"));
}

// NTFS folds case beyond ASCII: the plan's "Data/Ä.esp" is the file "Data/ä.esp" on the disk.
TEST_F(StrayPruning, CaseIsFoldedBeyondAscii) {
  // The names are UTF-8, while a path built from plain chars on Windows is read in the system's
  // code page, so they are converted first.
  auto on_disk = [&](const char* rel) { return copy_ / platform::path_from_utf8(rel); };
  for (const char* rel : {"Data/ä.esp", "Data/École/Ülk.dds", "Data/ö.esp"}) write_bytes(on_disk(rel), "x");
  InstallPlan plan;
  for (const char* to : {"Data/Ä.esp", "data/école/ülk.dds"})
    plan.root.push_back(PlanFile{to, "", "", nullptr, nullptr, std::nullopt});

  // Two of the three files match the plan once case is folded, in folder names as well as file
  // names, which leaves ö.esp as the one stray.
  EXPECT_EQ(prune_strays(copy_, plan), 1u);
  EXPECT_TRUE(fs::exists(on_disk("Data/ä.esp")));
  EXPECT_TRUE(fs::exists(on_disk("Data/École/Ülk.dds")));
  EXPECT_FALSE(fs::exists(on_disk("Data/ö.esp"))) << "a stray all the same";
}

// The copy's own folder a link: the folder it names is someone else's, and nothing there goes.
TEST_F(StrayPruning, ALinkAtTheCopysRootDeletesNothing) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path victim = sandbox_->root() / "Victim";
  // The real copy moves away and a link takes its old path, so the settings still point to the
  // right place and the strays written below land in the victim folder.
  fs::rename(copy_, victim);
  ASSERT_TRUE(test::make_folder_link(victim, copy_));
  for (const auto& rel : STRAYS) put(rel);
  const auto before = snapshot(victim);
  EXPECT_EQ(prune_strays(copy_, plan_with_files()), 0u);
  // The whole listing is compared, with no Platform entries taken out as in the guard test: behind
  // a link nothing may be added either.
  EXPECT_EQ(snapshot(victim), before);
  EXPECT_TRUE(platform::seen_link(copy_));
}

TEST_F(StrayPruning, BackslashInANameIsPartOfThatName) {
  TOLVANE_SKIP_ON_WINDOWS("a backslash is a separator on Windows, never part of a name");
  // Here a backslash is an ordinary character of a file name, not a folder separator.
  const fs::path outside = sandbox_->root() / "Outside";
  write_bytes(outside / "victim.txt", "keep me");
  fs::create_directory_symlink(outside, copy_ / "link");
  // Read with the backslash as a separator, this name would lead through the link to the victim
  // file. The next one would pass for the vanilla Data/Skyrim.esm and be kept. Both are single
  // files at the top of the copy, and strays.
  put("link\\victim.txt");
  put("Data\\Skyrim.esm");

  EXPECT_EQ(prune_strays(copy_, InstallPlan{}), 2u);
  EXPECT_FALSE(fs::exists(copy_ / "link\\victim.txt"));
  EXPECT_FALSE(fs::exists(copy_ / "Data\\Skyrim.esm"));
  EXPECT_EQ(test::read_bytes(outside / "victim.txt"), "keep me");
  EXPECT_EQ(test::read_bytes(copy_ / "Data" / "Skyrim.esm"), "vanilla");
}

// Each case starts from a setup in which pruning would work and breaks one condition. A new
// condition in prune_strays needs a case here.
TEST_F(StrayPruning, EachBrokenGuardDeletesNothing) {
  struct Guard {
    const char* what;
    std::function<fs::path(StrayPruning&)> setup;  // returns the folder to prune
  };
  const std::vector<Guard> guards = {
      {"isolatedGame off",
       [](StrayPruning& t) {
         EXPECT_TRUE(store_set("isolatedGame", false));
         return t.copy_;
       }},
      {"isolatedGame as text",
       [](StrayPruning& t) {
         // The text "true" is not the boolean true, so a setting of the wrong type counts as off
         // and not as permission to delete.
         EXPECT_TRUE(store_set("isolatedGame", "true"));
         return t.copy_;
       }},
      {"mo2Enabled missing",
       [](StrayPruning& t) {
         EXPECT_TRUE(store_remove("mo2Enabled"));
         return t.copy_;
       }},
      {"empty base folder",
       [](StrayPruning& t) {
         EXPECT_TRUE(store_set("baseDirPath", ""));
         return t.copy_;
       }},
      {"not the isolated copy",
       [](StrayPruning& t) {
         // The content is the same and the settings are valid; only the location is wrong.
         fs::copy(t.copy_, t.base_ / "other", fs::copy_options::recursive);
         return t.base_ / "other";
       }},
      {"no base marker",
       [](StrayPruning& t) {
         fs::remove(t.base_ / "brisgard-instance.txt");
         return t.copy_;
       }},
      {"empty skyrimPath",
       [](StrayPruning& t) {
         EXPECT_TRUE(store_set("skyrimPath", ""));
         return t.copy_;
       }},
      {"skyrimPath inside the copy",
       [](StrayPruning& t) {
         // The nested folder gets its own Skyrim.esm so that it passes as a game folder, leaving
         // the nesting as the reason to refuse. The next case does the same the other way round.
         write_bytes(t.copy_ / "Player/Data/Skyrim.esm", "x");
         EXPECT_TRUE(store_set("skyrimPath", (t.copy_ / "Player").string()));
         return t.copy_;
       }},
      {"copy inside skyrimPath",
       [](StrayPruning& t) {
         EXPECT_TRUE(store_set("skyrimPath", t.base_.string()));
         write_bytes(t.base_ / "Data/Skyrim.esm", "x");
         return t.copy_;
       }},
      {"no Skyrim.esm in the player's Data",
       [](StrayPruning& t) {
         // Without this file the folder is not accepted as a game to compare with, even though
         // Update.esm is still there.
         fs::remove(t.player_ / "Data/Skyrim.esm");
         return t.copy_;
       }},
  };
  for (const auto& guard : guards) {
    SCOPED_TRACE(guard.what);
    SetUp();
    for (const auto& rel : STRAYS) put(rel);
    const fs::path target = guard.setup(*this);
    // Taken after the setup, which may itself add files to the folder.
    const auto before = snapshot(target);
    EXPECT_EQ(prune_strays(target, plan_with_files()), 0u);
    auto after = snapshot(target);
    // Even a refused run creates the Platform folders checked below, so they are left out before
    // the listings are compared.
    std::erase_if(after, [](const auto& e) { return e.first.find("Platform") != std::string::npos; });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_directory(target / "Data/Platform/PluginsDev"));
    EXPECT_TRUE(fs::is_directory(target / "Data/Platform/PluginsNoLoad"));
  }
}

// Matching ignores case, and the rules look at different parts of the path: a folder, the end of a
// name, an extension, or a prefix within one folder. So "shot.PNG" matches, while "png" has no
// extension and "log.txt" only has log as its stem.
TEST(RuntimeFiles, FollowTheRuleTable) {
  for (const char* kept :
       {"Data/Platform/Logs/a.txt", "DATA/PLATFORM/PLUGINSDEV/x.js", "data/platform/pluginsnoload/y",
        "x/my-tarvo5-client-settings.txt", "a/b.LOG", "shot.PNG", "Data/SKSE/Plugins/skse64_x.ini"})
    EXPECT_TRUE(is_runtime_file(kept)) << kept;
  for (const char* stray : {"Data/Platform/Plugins/x.js", "log.txt", "Data/SKSE/Plugins/other.dll", "png"})
    EXPECT_FALSE(is_runtime_file(stray)) << stray;
}

TEST(PreloaderDll, EitherNameCounts) {
  test::TempDir dir;
  EXPECT_FALSE(has_preloader_dll(dir.path()));
  // An empty file is enough, since the check goes by name and not by content.
  dir.write("winhttp.dll", "");
  EXPECT_TRUE(has_preloader_dll(dir.path()));
}

}  // namespace
}  // namespace tolvane
