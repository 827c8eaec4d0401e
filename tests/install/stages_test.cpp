// Stages of the install pipeline driven one at a time over a PipelineRun.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <map>

#include "../game/gamecopy_fixtures.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "install/check.hpp"
#include "install/finish.hpp"
#include "install/partial.hpp"
#include "install/plan.hpp"
#include "install/prepare.hpp"
#include "install/profile_apply.hpp"
#include "install/troubleshoot.hpp"
#include "mo2/mod_names.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

PlanMod plan_mod(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
  PlanMod m;
  m.name = name;
  m.hash = "h";
  for (auto& [to, content] : files) {
    PlanFile f;
    f.to = to;
    f.archive = "a-" + name;
    f.from = to;
    f.sha256 = sha256_hex(content);
    f.size = content.size();
    m.files.push_back(f);
  }
  return m;
}

class Stages : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = test::record_events();
    fs::create_directories(sandbox_.data_dir());
    run_.game = sandbox_.root() / "game";
    fs::create_directories(run_.game / "Data");
  }
  void TearDown() override { reset_global_app_handle_for_tests(); }
  test::Sandbox sandbox_;
  std::shared_ptr<test::EventRecorder> recorder_;
  PipelineRun run_;
};

// The client-mod check needs mods to look at: a plan without mods goes on to the no-mods ending.
TEST_F(Stages, PlanWithoutModsPassesTheClientModCheck) {
  run_.plan = build_install_plan(json::object());
  ASSERT_FALSE(stage_plan_lists(run_));
  EXPECT_FALSE(stage_masters(run_));
  run_.plan = build_install_plan(json{{"mods", {{{"name", "Other"}}}}});
  ASSERT_FALSE(stage_plan_lists(run_));
  auto end = stage_masters(run_);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error().message, translate("installer.noClientMod"));
  PlanFile client;
  client.to = "platform/plugins/TARVO5-CLIENT.js";
  run_.mods[0].files.push_back(client);
  EXPECT_EQ(count_client_mods(run_.mods), 1u);
  run_.mods[0].files[0].to = "Platform\\Plugins\\tarvo5-client.js";
  EXPECT_EQ(count_client_mods(run_.mods), 0u);
}

// The run takes the plan's lists over instead of copying them; the plan keeps each mod's values.
TEST_F(Stages, PlanListsAreTakenOverOnceAndTheInstallPassTakesTheQueue) {
  const json archive = {{"archive", "a.7z"}, {"key", "a"}, {"fileId", 1}};
  const json file = {{"file", "x.esp"}, {"from", "a"}};
  const json mod = {{"name", "A"}, {"hash", "h"}, {"files", json::array({archive, file})}};
  run_.plan = build_install_plan(json{{"mods", json::array({mod})}});
  ASSERT_FALSE(stage_plan_lists(run_));
  ASSERT_EQ(run_.mods.size(), 1u);
  EXPECT_EQ(run_.mods[0].files.size(), 1u);
  EXPECT_EQ(run_.archives.size(), 1u);
  ASSERT_EQ(run_.plan.mods.size(), 1u);
  EXPECT_EQ(run_.plan.mods[0].name, "A");
  EXPECT_EQ(run_.plan.mods[0].hash, "h");
  EXPECT_TRUE(run_.plan.mods[0].files.empty());
  run_.to_install = run_.mods;
  const InstallContext ctx = make_install_context(run_);
  EXPECT_EQ(ctx.pending.size(), 1u);
  EXPECT_EQ(ctx.remaining_uses.at("a"), 1);
  EXPECT_TRUE(run_.to_install.empty());
}

TEST_F(Stages, VerifyProgressEveryTenModsAndForceQueuesAll) {
  run_.force = true;
  for (int i = 0; i < 25; ++i) run_.mods.push_back(plan_mod("M" + std::to_string(i), {}));
  stage_installed_state(run_);
  EXPECT_EQ(run_.to_install.size(), 25u);
  std::vector<json> verify;
  for (const auto& [name, payload] : recorder_->events())
    if (name == "install:progress" && payload.value("phase", "") == "verify") verify.push_back(payload);
  ASSERT_EQ(verify.size(), 3u);
  EXPECT_EQ(verify[0], json({{"index", 10}, {"phase", "verify"}, {"total", 25}}));
  EXPECT_EQ(verify[1]["index"], 20);
  EXPECT_EQ(verify[2]["index"], 25);
}

TEST_F(Stages, DirectCheckFindsMissingResizedAndModifiedFiles) {
  run_.direct = true;
  PlanMod mod = plan_mod("Mod", {{"a.esp", "plugin"}, {"t/b.dds", "texture"}, {"c.log", "log"}});
  put(run_.game / "tolvane-installed.json", json{{"mods", {{"Mod", {{"hash", "h"}}}}}}.dump());
  const json installed = json{{"mods", {{"Mod", {{"hash", "h"}}}}}};
  EXPECT_EQ(check_installed_mod(run_, mod, installed), "missing file a.esp");
  put(run_.game / "Data/a.esp", "plugin");
  put(run_.game / "Data/t/b.dds", "texture!");
  EXPECT_EQ(check_installed_mod(run_, mod, installed), "resized file t/b.dds");
  put(run_.game / "Data/t/b.dds", "texture");
  EXPECT_FALSE(check_installed_mod(run_, mod, installed));  // the .log file is ignored
  put(run_.game / "Data/a.esp", "plugix");
  EXPECT_EQ(check_installed_mod(run_, mod, installed), "modified file a.esp");
  EXPECT_EQ(check_installed_mod(run_, mod, json{{"mods", {{"Mod", {{"hash", "old"}}}}}}),
            "not installed at this version");
}

// A player's tool can set size and modification time back; the change is found all the same.
TEST_F(Stages, EditsThatKeepSizeAndModificationTimeAreFound) {
  run_.direct = true;
  PlanMod mod = plan_mod("Mod", {{"a.esp", "plugin"}});
  const json installed = json{{"mods", {{"Mod", {{"hash", "h"}}}}}};
  put(run_.game / "Data/a.esp", "plugin");
  EXPECT_FALSE(check_installed_mod(run_, mod, installed));
  test::edit_keeping_size_and_time(run_.game / "Data/a.esp", "plugix");
  EXPECT_EQ(check_installed_mod(run_, mod, installed), "modified file a.esp");

  put(run_.game / "skse64_loader.exe", "loader");
  put(run_.game / "d3dx9_42.dll", "preloader");
  run_.root = plan_mod("root", {{"d3dx9_42.dll", "preloader"}}).files;
  stage_root_check(run_);
  ASSERT_FALSE(run_.root_check.needs_root);
  const auto time = fs::last_write_time(run_.game / "d3dx9_42.dll");
  put(run_.game / "replacement.dll", "intruder!");
  fs::last_write_time(run_.game / "replacement.dll", time);
  fs::rename(run_.game / "replacement.dll", run_.game / "d3dx9_42.dll");
  stage_root_check(run_);
  EXPECT_TRUE(run_.root_check.modified);
  EXPECT_TRUE(run_.root_check.needs_root);
}

// A linked folder in a mod (a junction on Windows) is named as a link and never walked: not into
// the player's files it leads to, and not round a link back up to the mod's own folder.
TEST_F(Stages, ModFolderCheckNamesALinkedFolderWithoutEnteringIt) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  EXPECT_TRUE(store_set("baseDirPath", (sandbox_.root() / "base").string()));
  const fs::path outside = sandbox_.root() / "outside";
  put(outside / "x.esp", "the player's plugin");
  put(outside / "deeper/y.esp", "another");
  const struct {
    const char* mod;
    const char* link;
    fs::path target;  // empty: the mod's own folder
  } cases[] = {{"Linked", "more", outside}, {"Loop", "up", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mod);
    const PlanMod mod = plan_mod(c.mod, {{"a.esp", "plugin"}});
    const fs::path folder = mo2_mods_dir() / c.mod;
    put(folder / "a.esp", "plugin");
    put(folder / "meta.ini", "[General]\r\nbrisgardManaged=true\r\nbrisgardHash=h\r\n");
    ASSERT_FALSE(check_installed_mod(run_, mod, json::object()));
    ASSERT_TRUE(test::make_folder_link(c.target.empty() ? folder : c.target, folder / c.link));
    EXPECT_EQ(check_installed_mod(run_, mod, json::object()), std::string("unexpected link ") + c.link);
  }
}

#ifndef _WIN32
// What the install writes into below the base folder is the player's alone: mods/ that other
// accounts may write in ends the run with the step that closes it; what another account owns or
// may change in mods/ (an enabled mod's file, a leftover of its own that the player cannot empty)
// is moved aside into one folder and the mod queued to be installed again. Rows that need another
// account take root's help (the test command's root pass).
class ModsTree : public Stages {
 protected:
  void run_cases(bool as_root);
};

void ModsTree::run_cases(bool as_root) {
  const fs::path base = sandbox_.root() / "base";
  EXPECT_TRUE(store_set("baseDirPath", base.string()));
  const struct {
    const char* what;
    bool needs_root;
    std::function<void(const fs::path& mod)> make;
    const char* refused;  // the folder the refusal names; nothing queued
    const char* aside;    // the entry moved aside, as the warning names it; queued again when it is the mod
  } cases[] = {
      {"mods/ open to every account", false,
       [](const fs::path& mod) { fs::permissions(mod.parent_path(), fs::perms::all); }, "mods/", nullptr},
      {"logs/ open to every account", false,
       [](const fs::path& mod) {
         fs::create_directories(mod.parent_path().parent_path() / "logs");
         fs::permissions(mod.parent_path().parent_path() / "logs", fs::perms::all);
       },
       "logs/", nullptr},
      {"the player's own file of the mod, open to every account", false,
       [](const fs::path& mod) { fs::permissions(mod / "a.dll", fs::perms::all); }, nullptr, "mods/Tolvane Client"},
      {"the player's own file in webcache/, open to every account", false,
       [](const fs::path& mod) {
         const fs::path file = mod.parent_path().parent_path() / "webcache/Cache/data_1";
         put(file, "cached");
         fs::permissions(file, fs::perms::all);
       },
       nullptr, "webcache/Cache/data_1"},
      {"another account's leftover Tolvane Client.stale", true,
       [](const fs::path& mod) {
         const fs::path stale = mod.parent_path() / "Tolvane Client.stale";
         put(stale / "meta.ini", "[General]\r\nbrisgardManaged=true\r\n");
         put(stale / "a.dll", "theirs");
         ASSERT_TRUE(test::give_to_another_user(stale / "a.dll"));
         ASSERT_TRUE(test::give_to_another_user(stale));
       },
       nullptr, "mods/Tolvane Client.stale"},
      {"another account's changed DLL in the enabled mod", true,
       [](const fs::path& mod) {
         put(mod / "a.dll", "theirs");
         ASSERT_TRUE(test::give_to_another_user(mod / "a.dll"));
       },
       nullptr, "mods/Tolvane Client"},
      // Mod Organizer 2 hands overwrite/ to the game as the last mod.
      {"another account's plugin in overwrite/", true,
       [](const fs::path& mod) {
         const fs::path plugin = mod.parent_path().parent_path() / "overwrite/theirs.esp";
         put(plugin, "theirs");
         ASSERT_TRUE(test::give_to_another_user(plugin));
       },
       nullptr, "overwrite/theirs.esp"},
  };
  for (const auto& c : cases) {
    if (c.needs_root != as_root) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    const fs::path mod = mo2_mods_dir() / "Tolvane Client";
    put(mod / "a.dll", "library");
    put(mod / "meta.ini", "[General]\r\nbrisgardManaged=true\r\nbrisgardHash=h\r\n");
    fs::create_directories(base / "overwrite");
    run_.direct = false;
    run_.warnings.clear();
    run_.mods = {plan_mod("Tolvane Client", {{"a.dll", "library"}})};
    ASSERT_FALSE(stage_installed_state(run_));
    ASSERT_TRUE(run_.to_install.empty()) << "the mod is up to date to begin with";
    EXPECT_TRUE(run_.warnings.empty());
    EXPECT_FALSE(fs::exists(moved_aside_dir())) << "nothing is moved while everything is the player's";
    c.make(mod);
    run_.mods = {plan_mod("Tolvane Client", {{"a.dll", "library"}})};
    const StageEnd end = stage_installed_state(run_);
    if (c.refused) {
      ASSERT_TRUE(end && !*end);
      EXPECT_NE(end->error().message.find("chmod -R go-w"), std::string::npos) << end->error().message;
      EXPECT_NE(end->error().message.find(std::string("“") + c.refused + "”"), std::string::npos) << end->error().message;
      EXPECT_TRUE(run_.to_install.empty());
    } else {
      ASSERT_FALSE(end);
      const std::string aside = c.aside;
      // A leftover goes alone; a mod with another account's hold inside is installed again.
      EXPECT_EQ(run_.to_install.size(), aside == "mods/Tolvane Client" ? 1u : 0u);
      const fs::path from = base / aside;
      EXPECT_TRUE(fs::exists(fs::symlink_status(moved_aside_dir() / from.filename())));
      ASSERT_EQ(run_.warnings.size(), 1u);
      EXPECT_NE(run_.warnings[0].find("“" + aside + "”"), std::string::npos) << run_.warnings[0];
      EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
    }
    for (const char* folder : {"mods", "logs"})
      if (fs::exists(base / folder)) fs::permissions(base / folder, fs::perms::owner_all);
  }
}

// The troubleshooting commands write the script extender's scripts and the masters through the
// player's own Data in direct mode: a Data others may write in refuses them before they write.
// The troubleshooting installs write the script extender's files and the masters into the game
// folder in either mode: an open Data is refused before anything is written or downloaded.
TEST_F(Stages, TroubleshootingCommandsWriteNothingThroughAnOpenData) {
  put(run_.game / "SkyrimSE.exe", "game");
  put(run_.game / "Data/Skyrim.esm", "master");
  fs::permissions(run_.game, fs::perms(0755));
  fs::permissions(run_.game / "Data", fs::perms::all);
  EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(run_.game)));
  EXPECT_TRUE(store_set("isolatedGame", false));
  // Should the refusal fail, the download goes nowhere.
  test::EnvOverride env({{"TOLVANE_SKSE_URL", std::string("http://127.0.0.1:9/")}});
  const auto tree = [&] {
    std::map<std::string, unsigned> seen;
    for (auto it = fs::recursive_directory_iterator(run_.game); it != fs::recursive_directory_iterator(); ++it)
      seen[it->path().string()] = test::mode_of(it->path());
    return seen;
  };
  const auto before = tree();
  for (const bool mo2 : {false, true}) {
    SCOPED_TRACE(mo2 ? "with Mod Organizer 2" : "direct");
    EXPECT_TRUE(store_set("mo2Enabled", mo2));
    for (const json& answer : {install_skse_command(json{{"force", true}}), install_masters_command(json::object())}) {
      EXPECT_EQ(answer.value("success", true), false) << answer.dump();
      const std::string error = answer.value("error", "");
      EXPECT_NE(error.find("“Data/”"), std::string::npos) << answer.dump();
      EXPECT_NE(error.find("chmod -R go-w"), std::string::npos) << error;
    }
    EXPECT_EQ(tree(), before);
  }
  fs::permissions(run_.game / "Data", fs::perms(0755));
}

TEST_F(ModsTree, WhatOthersMayChangeInModsIsRefusedOrMovedAsideAndInstalledAgain) { run_cases(false); }

TEST_F(ModsTree, WhatAnotherAccountHoldsInModsIsMovedAsideAndInstalledAgain) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a file to another account needs root";
  run_cases(true);
}

#ifndef _WIN32
// A folder the player may not write in cannot leave its folder for another on Linux (its ".."
// would change), as another account's folder below the base folder cannot: it stays where it is,
// and the refusal names it with the step that works.
TEST_F(ModsTree, AFolderThatCannotBeMovedAsideIsNamedWithTheStepThatWorks) {
  if (::geteuid() == 0) GTEST_SKIP() << "root moves any folder";
  const fs::path stale = mo2_mods_dir() / "Tolvane Client.stale";
  put(stale / "a.dll", "theirs");
  fs::permissions(stale, fs::perms(0555));
  const auto moved = move_aside(stale);
  fs::permissions(stale, fs::perms(0755));
  ASSERT_FALSE(moved);
  const std::string& text = moved.error().message;
  EXPECT_NE(text.find(stale.string() + " is not yours alone"), std::string::npos) << text;
  EXPECT_NE(text.find("sudo chown -R"), std::string::npos) << text;
  EXPECT_EQ(test::read_text(stale / "a.dll"), "theirs");
  EXPECT_TRUE(!fs::exists(moved_aside_dir()) || fs::is_empty(moved_aside_dir()));
}
#endif

// The game loads whatever stands in the isolated copy: the copy step judges every entry of it
// before its vanilla files are checked. What another account owns or may change goes aside whole
// and the game's own files come back from the player's game folder; a folder of the player's that
// others may write in is refused with the step that closes it, and nothing is done.
class CopyTree : public Stages {
 protected:
  void run_cases(bool as_root);
};

void CopyTree::run_cases(bool as_root) {
  const fs::path base = sandbox_.root() / "base";
  const fs::path source = sandbox_.root() / "source";
  put(source / "SkyrimSE.exe", "exe");
  put(source / "Data/Skyrim.esm", "skyrim");
  EXPECT_TRUE(store_set_many({{"baseDirPath", base.string()}, {"skyrimPath", source.string()}, {"isolatedGame", true}}));
  const fs::path copy = base / "skyrim";
  const struct {
    const char* what;
    bool needs_root;
    std::function<void()> make;
    const char* refused;  // the folder the refusal names
    const char* aside;    // the entry moved aside, as the warning names it
  } cases[] = {
      {"nothing wrong", false, [] {}, nullptr, nullptr},
      {"a folder of the player's in Data left open to every account", false,
       [&] {
         put(copy / "Data/Open/mine.esp", "mine");
         fs::permissions(copy / "Data/Open", fs::perms::all);
         fs::permissions(copy / "Data/Skyrim.esm", fs::perms::all);
       },
       "Data/Open/", nullptr},
      {"a vanilla file of the player's left open to every account", false,
       [&] { fs::permissions(copy / "Data/Skyrim.esm", fs::perms::all); }, nullptr, "Data/Skyrim.esm"},
      // As before: a link where a vanilla file should be is damage the repair mends.
      {"the player's own link where a vanilla file should be", false,
       [&] {
         fs::remove(copy / "Data/Skyrim.esm");
         fs::create_symlink(source / "Data/Skyrim.esm", copy / "Data/Skyrim.esm");
       },
       nullptr, nullptr},
      {"another account's plugin in Data", true,
       [&] {
         put(copy / "Data/theirs.esp", "theirs");
         ASSERT_TRUE(test::give_to_another_user(copy / "Data/theirs.esp"));
       },
       nullptr, "Data/theirs.esp"},
      {"another account's own folder in Data", true,
       [&] {
         put(copy / "Data/Theirs/theirs.esp", "theirs");
         ASSERT_TRUE(test::give_to_another_user(copy / "Data/Theirs/theirs.esp"));
         ASSERT_TRUE(test::give_to_another_user(copy / "Data/Theirs"));
       },
       nullptr, "Data/Theirs"},
      {"the game's program, another account's", true,
       [&] {
         put(copy / "SkyrimSE.exe", "exe");
         ASSERT_TRUE(test::give_to_another_user(copy / "SkyrimSE.exe"));
       },
       nullptr, "SkyrimSE.exe"},
      {"the copy's mark, another account's", true,
       [&] { ASSERT_TRUE(test::give_to_another_user(copy / std::string(VANILLA_COPY_MARKER))); }, nullptr,
       "vanilla-copy-complete.json"},
  };
  for (const auto& c : cases) {
    if (c.needs_root != as_root && std::string(c.what) != "nothing wrong") continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    put(copy / "SkyrimSE.exe", "exe");
    put(copy / "Data/Skyrim.esm", "skyrim");
    put(copy / std::string(VANILLA_COPY_MARKER), "{\"files\":2}\n");
    c.make();
    run_ = PipelineRun{};
    run_.game = isolated_game_dir();
    const StageEnd end = stage_vanilla_files(run_);
    if (c.refused) {
      ASSERT_TRUE(end && !*end);
      EXPECT_NE(end->error().message.find("chmod -R go-w"), std::string::npos) << end->error().message;
      EXPECT_NE(end->error().message.find(std::string("“") + c.refused + "”"), std::string::npos) << end->error().message;
      EXPECT_FALSE(fs::exists(moved_aside_dir())) << "nothing is moved out of a folder others may still write in";
      EXPECT_TRUE((fs::status(copy / "Data/Skyrim.esm").permissions() & fs::perms::others_write) != fs::perms::none)
          << "nothing is repaired";
      fs::permissions(copy / "Data/Open", fs::perms::owner_all);
      continue;
    }
    ASSERT_FALSE(end) << end->error().message;
    if (!c.aside) {
      EXPECT_FALSE(fs::exists(moved_aside_dir()));
      EXPECT_FALSE(run_.copy_warning);
    } else {
      ASSERT_TRUE(run_.copy_warning);
      EXPECT_NE(run_.copy_warning->find(std::string("“") + c.aside + "”"), std::string::npos) << *run_.copy_warning;
      EXPECT_TRUE(fs::exists(fs::symlink_status(moved_aside_dir() / fs::path(c.aside).filename())));
      // The warning reaches the install's answer with the stage's own.
      run_.plan = build_install_plan(json::object());
      ASSERT_FALSE(stage_plan_lists(run_));
      EXPECT_FALSE(stage_masters(run_));
      ASSERT_FALSE(run_.warnings.empty());
      EXPECT_EQ(run_.warnings[0], *run_.copy_warning);
    }
    EXPECT_FALSE(fs::exists(copy / "Data/theirs.esp"));
    EXPECT_FALSE(fs::exists(copy / "Data/Theirs"));
    // The game's own files are there again, as files of the player's alone.
    for (const char* rel : {"SkyrimSE.exe", "Data/Skyrim.esm", "vanilla-copy-complete.json"}) {
      const auto seen = fs::symlink_status(copy / rel);
      EXPECT_TRUE(fs::is_regular_file(seen)) << rel;
      EXPECT_EQ(seen.permissions() & (fs::perms::others_write | fs::perms::group_write), fs::perms::none) << rel;
    }
    EXPECT_EQ(test::read_text(copy / "Data/Skyrim.esm"), "skyrim");
    EXPECT_EQ(test::read_text(copy / "SkyrimSE.exe"), "exe");
  }
}

TEST_F(CopyTree, WhatOthersMayChangeInTheCopyIsRefusedOrMovedAsideAndPutBack) { run_cases(false); }

TEST_F(CopyTree, WhatAnotherAccountHoldsInTheCopyIsMovedAsideAndPutBack) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a file to another account needs root";
  run_cases(true);
}
#endif

TEST_F(Stages, PartialUpdateKeepsUnchangedFilesAndSkipsTheirArchives) {
  run_.direct = true;
  PlanMod mod = plan_mod("Mod", {{"same.esp", "same"}, {"changed.esp", "new"}});
  mod.files[1].archive = "other";
  run_.archives = json::array({{{"id", "a-Mod"}, {"name", "mod.7z"}, {"size", 2097152}},
                               {{"id", "other"}, {"name", "other.7z"}}});
  put(run_.game / "Data/same.esp", "same");
  put(run_.game / "Data/changed.esp", "old");
  run_.to_install = {mod};
  stage_partial_update(run_);
  ASSERT_TRUE(run_.to_install[0].files[0].keep);
  EXPECT_EQ(*run_.to_install[0].files[0].keep, run_.game / "Data/same.esp");
  EXPECT_FALSE(run_.to_install[0].files[1].keep);
  EXPECT_EQ(run_.needed_archives, (std::set<std::string>{"other"}));
  const std::string log = test::read_text(sandbox_.data_dir() / "install.log");
  EXPECT_NE(log.find("[install] Mod: keeping 1 of 2 file(s) (0 MB) unchanged on disk, 1 changed or new from other.7z"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[install] skipping archive mod.7z (2 MB)"), std::string::npos) << log;

  // A forced run keeps nothing.
  run_.force = true;
  run_.to_install = {mod};
  stage_partial_update(run_);
  EXPECT_FALSE(run_.to_install[0].files[0].keep);
  EXPECT_EQ(run_.needed_archives, (std::set<std::string>{"a-Mod", "other"}));
}

TEST_F(Stages, ProfileApplyWritesListsAndRecordsTheRun) {
  EXPECT_TRUE(store_set("baseDirPath", (sandbox_.root() / "base").string()));
  fs::create_directories(mo2_profile_dir());
  fs::create_directories(mo2_mods_dir() / "SKSE");
  put(mo2_profile_dir() / "initweaks.ini", "kept");
  run_.plan = build_install_plan(json{{"mods", {{{"name", "A"}}, {{"name", "B"}}}},
                                      {"modlist", "+B\n+skse\n"},
                                      {"settings", "[a]\nb=1\n"},
                                      {"gameFiles", {{{"file", "x.dll"}, {"from", "R"}, {"to", "root"}}}}});
  run_.root = run_.plan.root;
  EXPECT_TRUE(store_set("filesVersion", "0.9"));
  apply_plan_to_profile(run_);
  const std::string modlist = test::read_text(mo2_profile_dir() / "modlist.txt");
  EXPECT_NE(modlist.find("+SKSE"), std::string::npos) << modlist;
  EXPECT_EQ(test::read_text(mo2_profile_dir() / "settings.ini"), "[a]\r\nb=1\r\n");
  EXPECT_EQ(test::read_text(mo2_profile_dir() / "initweaks.ini"), "kept");
  EXPECT_EQ(store_get_string("installedRootHash"), run_.plan.root_hash);
  EXPECT_EQ(store_get("rootFiles"), json::array({"x.dll"}));
  EXPECT_EQ(store_get_string("filesVersion"), "0.9");  // the version was not fetched
  run_.client_version = "1.0";
  apply_plan_to_profile(run_);
  EXPECT_EQ(store_get_string("filesVersion"), "1.0");
  run_.plan.order.clear();
  EXPECT_EQ(profile_mod_list(run_.plan), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Stages, TroubleshootingCommandsNeedAGameFolderAndAFreeInstaller) {
  EXPECT_TRUE(store_set("isolatedGame", true));
  EXPECT_EQ(install_skse_command(json{{"force", true}}),
            json({{"error", translate("installer.copyFirst", {{"what", "SKSE"}})}, {"success", false}}));
  EXPECT_EQ(install_masters_command(json::object()),
            json({{"error", translate("installer.copyFirst", {{"what", "the cleaned masters"}})}, {"success", false}}));
  EXPECT_TRUE(store_set("isolatedGame", false));
  EXPECT_TRUE(store_set("installedRootHash", "abc"));
  EXPECT_EQ(install_skse_command(json{{"force", true}}),
            json({{"error", translate("installer.noGameFolder")}, {"success", false}}));
  EXPECT_EQ(store_get_string("installedRootHash"), "abc");
  EXPECT_FALSE(INSTALL_BUSY.load());
  INSTALL_BUSY.store(true);
  EXPECT_EQ(install_skse_command(json::object()), json({{"error", translate("installer.busyFirst")}, {"success", false}}));
  EXPECT_TRUE(INSTALL_BUSY.load());
  INSTALL_BUSY.store(false);
}

TEST_F(Stages, VanillaRepairCopiesOnlyDamagedFiles) {
  const fs::path source = sandbox_.root() / "source";
  const fs::path copy = sandbox_.root() / "copy";
  put(source / "SkyrimSE.exe", "exe-one");
  put(source / "Data/Skyrim.esm", "skyrim");
  put(source / "Data/Dawnguard.esm", "dawnguard");
  put(source / "Data/Skyrim - Textures0.bsa", "bsa-one");
  put(copy / "SkyrimSE.exe", "exe-two");                 // same size, other content: hash-checked
  put(copy / "Data/Skyrim.esm", "skyrim");               // intact
  put(copy / "Data/Skyrim - Textures0.bsa", "bsa-two");  // same size, not hash-checked: left alone
  auto repaired = repair_vanilla_files(source, copy);
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  EXPECT_EQ(repaired.value(), 2u);
  EXPECT_EQ(test::read_text(copy / "SkyrimSE.exe"), "exe-one");
  EXPECT_EQ(test::read_text(copy / "Data/Dawnguard.esm"), "dawnguard");
  EXPECT_EQ(test::read_text(copy / "Data/Skyrim - Textures0.bsa"), "bsa-two");
  std::vector<json> repairs;
  for (const auto& [name, payload] : recorder_->events())
    if (name == "install:progress" && payload.value("phase", "") == "download") repairs.push_back(payload);
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(repairs[1]["index"], 2);
  EXPECT_EQ(repairs[1]["total"], 2);
  EXPECT_NE(test::read_text(sandbox_.data_dir() / "install.log").find("[integrity] repairing 2 vanilla file(s): "),
            std::string::npos);
  EXPECT_EQ(repair_vanilla_files(source, copy).value(), 0u);
}

// The player's linked files are repaired like any other; a linked folder in the copy fails the
// repair by name instead of being written through.
TEST_F(Stages, VanillaRepairReadsThroughTheGamesLinksAndNeverWritesThroughTheCopys) {
  TOLVANE_SKIP_ON_WINDOWS("it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  const fs::path source = sandbox_.root() / "source";
  const fs::path copy = sandbox_.root() / "copy";
  const fs::path drive = sandbox_.root() / "drive";
  put(drive / "Skyrim - Textures0.bsa", "bsa-linked");
  put(drive / "Data/Skyrim.esm", "skyrim");
  put(source / "SkyrimSE.exe", "exe");
  fs::create_directory_symlink(drive / "Data", source / "Data");
  fs::create_symlink(drive / "Skyrim - Textures0.bsa", drive / "Data/Skyrim - Textures0.bsa");
  put(copy / "SkyrimSE.exe", "exe");
  put(copy / "Data/Skyrim.esm", "skyrim");
  auto repaired = repair_vanilla_files(source, copy);
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  EXPECT_EQ(repaired.value(), 1u);
  EXPECT_FALSE(fs::is_symlink(copy / "Data/Skyrim - Textures0.bsa"));
  EXPECT_EQ(test::read_text(copy / "Data/Skyrim - Textures0.bsa"), "bsa-linked");

  const fs::path player = sandbox_.root() / "player";
  put(player / "Skyrim.esm", "edited");
  fs::remove_all(copy / "Data");
  fs::create_directory_symlink(player, copy / "Data");
  auto refused = repair_vanilla_files(source, copy);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("Data/"), std::string::npos) << refused.error().message;
  EXPECT_EQ(test::read_text(player / "Skyrim.esm"), "edited");
  EXPECT_FALSE(fs::exists(player / "Skyrim - Textures0.bsa"));
}

}  // namespace
}  // namespace tolvane
