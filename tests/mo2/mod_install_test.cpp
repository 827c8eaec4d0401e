#include "mo2/mod_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/rules.hpp"
#include "platform/disk.hpp"
#include "mo2/placement.hpp"
#include "mo2_test_util.hpp"
#include "support/child_process.hpp"

namespace tolvane {
namespace {

using test::Mo2Sandbox;
using nlohmann::json;

PlanFile file(const std::string& to, const std::string& archive, const std::string& from, json sha = nullptr) {
  PlanFile f;
  f.to = to;
  f.archive = archive;
  f.from = from;
  f.sha256 = std::move(sha);
  return f;
}

PlanMod mod(const std::string& name, std::vector<PlanFile> files, json hash = "h1", json id = 42) {
  PlanMod m;
  m.name = name;
  m.mod_id = std::move(id);
  m.hash = std::move(hash);
  m.files = std::move(files);
  return m;
}

std::string to_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The content of every file below a folder, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& rel : list_files_relative(dir)) out[rel] = test::slurp(join_relative_path(dir, rel));
  return out;
}

// Every file of the temp root outside the base folder and the install log, with its content.
std::map<std::string, std::string> outside_base(const Mo2Sandbox& box) {
  std::map<std::string, std::string> out;
  const std::string base = fs::relative(box.base(), box.root()).generic_string() + "/";
  for (const auto& [rel, content] : snapshot(box.root())) {
    if (rel.rfind(base, 0) == 0 || rel.ends_with("install.log")) continue;
    out[rel] = content;
  }
  return out;
}

class ModInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = test::make_archive(box.root() / "a.7z", {{"data/one.esp", "1"},
                                                        {"data/two.esp", "2"},
                                                        {"data/three.esp", "3"},
                                                        {"data/four.esp", "4"},
                                                        {"data/five.esp", "5"},
                                                        {"SKSE/Plugins/SSEDisplayTweaks.ini", "ini"}});
    ASSERT_FALSE(archive.empty());
    ctx.located["7"] = archive;
    ctx.remaining_uses["7"] = 1;
  }
  std::vector<PlanFile> five(const std::string& third_sha) {
    return {file("one.esp", "7", "data/one.esp", sha256_hex("1")), file("two.esp", "7", "data/two.esp"),
            file("three.esp", "7", "data/three.esp", third_sha), file("four.esp", "7", "data/four.esp"),
            file("five.esp", "7", "data/five.esp")};
  }

  Mo2Sandbox box;
  fs::path archive;
  InstallContext ctx;
};

TEST_F(ModInstall, InstallsAFolderWithItsMeta) {
  auto files = five(sha256_hex("3"));
  files.push_back(file("SKSE/Plugins/SSEDisplayTweaks.ini", "7", "SKSE/Plugins/SSEDisplayTweaks.ini", to_upper(sha256_hex("ini"))));
  ctx.pending = {mod("Cool: Mod?", files)};
  ctx.total = 1;
  install_ready_mods(ctx, box.root() / "game", false);
  EXPECT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_TRUE(ctx.pending.empty());
  EXPECT_EQ(ctx.index, 1u);
  const fs::path dir = mo2_mods_dir() / "Cool Mod";
  EXPECT_EQ(test::slurp(dir / "three.esp"), "3");
  EXPECT_EQ(test::slurp(dir / "meta.ini"),
            "[General]\r\ngameName=SkyrimSE\r\nmodid=42\r\nname=Cool Mod\r\nrepository=Nexus\r\nbrisgardManaged=true\r\n"
            "brisgardHash=h1\r\nbrisgardEditable={\\\"skse/plugins/ssedisplaytweaks.ini\\\":\\\"" + sha256_hex("ini") +
                "\\\"}\r\n");
  EXPECT_TRUE(is_managed_mod("Cool: Mod?"));
  EXPECT_FALSE(fs::exists(mo2_staging_root() / "7")) << "the archive's last user released its staging folder";
}

// Mod Organizer 2 saves a mod's meta.ini through Qt whenever the player changes its notes or
// category: the digest of the editable file as installed must still be read afterwards, or the
// next build of the mod takes the player's edited file for the server's. The same from the raw
// JSON earlier builds wrote, before and after such a save (Qt then leaves "{path:digest, …}").
TEST_F(ModInstall, AnEditableFilesDigestOutlivesModOrganizersSave) {
  TOLVANE_SKIP_ON_WINDOWS("Qt 6 is the judge on Linux only");
  auto files = five(sha256_hex("3"));
  files.push_back(file("SKSE/Plugins/SSEDisplayTweaks.ini", "7", "SKSE/Plugins/SSEDisplayTweaks.ini", sha256_hex("ini")));
  ctx.pending = {mod("Cool Mod", files)};
  ctx.total = 1;
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  const fs::path meta = mo2_mods_dir() / "Cool Mod" / "meta.ini";
  const std::string rel = "SKSE/Plugins/SSEDisplayTweaks.ini";
  const auto qt_save = [&] {
    const auto run = platform::run_process(test::built_program("tests/tolvane_qt_judge"),
                                           {"set", platform::utf8_of(meta), "notes", "my notes, edited"});
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : "not started");
  };
  const auto recorded = [&] { return editable_file_hash(box.root() / "game", false, "Cool Mod", rel); };
  ASSERT_EQ(recorded(), sha256_hex("ini"));
  qt_save();
  EXPECT_EQ(recorded(), sha256_hex("ini")) << test::slurp(meta);
  EXPECT_TRUE(is_managed_mod("Cool Mod"));
  EXPECT_EQ(read_meta_value("Cool Mod", "brisgardHash"), "h1");

  const std::string other = "skse/plugins/other, with comma.ini";
  const std::string earlier = "[General]\r\ngameName=SkyrimSE\r\nmodid=42\r\nname=Cool Mod\r\nrepository=Nexus\r\n"
                              "brisgardManaged=true\r\nbrisgardHash=h1\r\nbrisgardEditable=";
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "two entries" : "one entry");
    json map = {{"skse/plugins/ssedisplaytweaks.ini", sha256_hex("ini")}};
    if (two) map[other] = sha256_hex("other");
    Mo2Sandbox::put(meta, earlier + map.dump() + "\r\n");
    EXPECT_EQ(recorded(), sha256_hex("ini"));
    qt_save();
    EXPECT_EQ(test::slurp(meta).find("brisgardEditable={\""), std::string::npos) << "Qt dropped the JSON quotes";
    EXPECT_EQ(recorded(), sha256_hex("ini")) << test::slurp(meta);
    if (two) {
      EXPECT_EQ(editable_file_hash(box.root() / "game", false, "Cool Mod", other), sha256_hex("other"));
    }
    EXPECT_EQ(read_meta_value("Cool Mod", "brisgardHash"), "h1");
  }
}

// The server's hash for a mod is one meta.ini line's value: one with a line break would write
// lines of the server's choosing ("brisgardManaged=false"), so the mod is refused with the reason.
TEST_F(ModInstall, AHashThatCannotBeOneLineRefusesTheMod) {
  const auto install = [&](const std::string& hash) {
    InstallContext run;
    run.located["7"] = archive;
    run.remaining_uses["7"] = 1;
    run.pending = {mod("Hashy", five(sha256_hex("3")), hash)};
    run.total = 1;
    install_ready_mods(run, box.root() / "game", false);
    return run.failures;
  };
  for (const std::string hash : {"h1\r\nbrisgardManaged=false", "h1\nx=1", "h1\t"}) {
    EXPECT_EQ(install(hash), std::vector<std::string>{"Hashy (" + translate("mo2.modHashControl") + ")"});
    EXPECT_FALSE(fs::exists(mo2_mods_dir() / "Hashy"));
  }
  EXPECT_EQ(install("h1 with spaces"), std::vector<std::string>{});
  EXPECT_EQ(read_meta_value("Hashy", "brisgardHash"), "h1 with spaces");
}

TEST_F(ModInstall, FailureAtTheThirdOfFiveLeavesTheOldFolderAlone) {
  const fs::path dir = mo2_mods_dir() / "Mod";
  Mo2Sandbox::put(dir / "one.esp", "old one");
  Mo2Sandbox::put(dir / "meta.ini", "old meta");
  const auto before = snapshot(dir);
  ctx.pending = {mod("Mod", five(sha256_hex("not three")))};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_EQ(ctx.failures.size(), 1u);
  EXPECT_EQ(ctx.failures[0], "Mod (three.esp: hash mismatch for three.esp [archive 7, from data/three.esp])");
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_FALSE(fs::exists(mo2_mods_dir() / "Mod.stale"));
  EXPECT_TRUE(fs::is_empty(mo2_work_root()));
}

TEST_F(ModInstall, KeptFilesComeFromThePreviousFolder) {
  const fs::path dir = mo2_mods_dir() / "Mod";
  Mo2Sandbox::put(dir / "meta.ini", "[General]\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(dir / "kept.esp", "kept content");
  PlanFile kept = file("kept.esp", "", "");
  kept.keep = dir / "kept.esp";
  ctx.pending = {mod("Mod", {kept, file("one.esp", "7", "data/one.esp")})};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_EQ(test::slurp(dir / "kept.esp"), "kept content");
  EXPECT_EQ(test::slurp(dir / "one.esp"), "1");
  EXPECT_EQ(archives_of_files({kept}), std::vector<std::string>{});
}

// Whatever stands at a server mod's place without our marker is the player's: it is moved aside
// whole under a name that says so (numbered when taken), logged and kept for the run's warning.
// Only a folder marked as ours is swapped, a file the player put into it going with it.
TEST_F(ModInstall, APlayersEntryAtTheModsPlaceIsMovedAsideOursIsSwapped) {
  const fs::path mods = mo2_mods_dir();
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;  // puts the entry at the mod folder's place
    std::string aside;                          // where it must end up; empty when it is ours
  };
  const std::vector<Case> cases = {
      {"a folder without meta.ini", [](const fs::path& d) { Mo2Sandbox::put(d / "mine.esp", "mine"); },
       "Gamma Pack (player's copy)"},
      {"a folder whose meta.ini is Mod Organizer 2's own",
       [](const fs::path& d) {
         Mo2Sandbox::put(d / "meta.ini", "[General]\r\nmodid=7\r\nbrisgardManaged=false\r\n");
         Mo2Sandbox::put(d / "mine.esp", "mine");
       },
       "Gamma Pack (player's copy)"},
      {"a folder when the first copy's name is taken",
       [&](const fs::path& d) {
         Mo2Sandbox::put(mods / "Gamma Pack (player's copy)" / "older.esp", "older");
         Mo2Sandbox::put(d / "mine.esp", "mine");
       },
       "Gamma Pack (player's copy 2)"},
      {"a file", [](const fs::path& d) { Mo2Sandbox::put(d, "mine"); }, "Gamma Pack (player's copy)"},
      {"our folder",
       [](const fs::path& d) {
         Mo2Sandbox::put(d / "meta.ini", "[General]\r\nbrisgardManaged=TRUE\r\n");
         Mo2Sandbox::put(d / "mine.esp", "dropped in by the player");
       },
       ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(mods);
    const fs::path dir = mods / "Gamma Pack";
    c.make(dir);
    const auto before = snapshot(mods);
    const auto before_entry = fs::is_directory(dir) ? snapshot(dir) : std::map<std::string, std::string>{{"", "mine"}};
    InstallContext run;
    run.located["7"] = archive;
    run.pending = {mod("Gamma: Pack", {file("one.esp", "7", "data/one.esp")})};
    install_ready_mods(run, box.root() / "game", false);
    ASSERT_TRUE(run.failures.empty()) << c.what << ": " << run.failures[0];
    EXPECT_EQ(test::slurp(dir / "one.esp"), "1") << c.what;
    EXPECT_FALSE(fs::exists(dir / "mine.esp")) << c.what;
    EXPECT_TRUE(is_managed_mod("Gamma Pack")) << c.what;
    if (c.aside.empty()) {
      EXPECT_TRUE(run.warnings.empty()) << c.what;
      EXPECT_EQ(list_files_relative(mods).size(), 2u) << c.what << ": only the new folder's files";
      continue;
    }
    const fs::path aside = mods / c.aside;
    if (fs::is_directory(aside)) {
      EXPECT_EQ(snapshot(aside), before_entry) << c.what;
    } else {
      EXPECT_EQ(test::slurp(aside), "mine") << c.what;
    }
    for (const auto& [rel, content] : before) {
      if (rel.rfind("Gamma Pack/", 0) == 0 || rel == "Gamma Pack") continue;
      EXPECT_EQ(test::slurp(mods / rel), content) << rel;
    }
    EXPECT_EQ(run.warnings, std::vector<std::string>{"Your own mod folder \"Gamma Pack\" had the name of a server mod, so "
                                                     "it was renamed to \"" + c.aside +
                                                     "\"; nothing in it was changed or deleted."})
        << c.what;
    const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
    EXPECT_NE(log.find("[mo2] Gamma Pack is not the launcher's: the player's copy was moved to " + c.aside),
              std::string::npos)
        << c.what << "\n" << log;
  }
}

// The stale name holds the old version while a swap is cut short, and an empty folder once the
// removal of our leftover was cut short between its meta.ini and the folder itself: such a
// leftover of ours goes, and a folder of the player's that happens to carry the name is moved
// aside, never removed.
TEST_F(ModInstall, OnlyOurLeftoverUnderTheStaleNameIsRemoved) {
  const fs::path mods = mo2_mods_dir();
  struct Left {
    const char* what;
    bool marked, holds_files, ours;
  };
  for (const Left left : {Left{"marked", true, true, true}, Left{"emptied", false, false, true},
                          Left{"the player's", false, true, false}}) {
    fs::remove_all(mods);
    const fs::path stale = mods / "Gamma Pack.stale";
    const bool ours = left.ours;
    fs::create_directories(stale);
    if (left.marked) Mo2Sandbox::put(stale / "meta.ini", "[General]\r\nbrisgardManaged=true\r\n");
    if (left.holds_files) Mo2Sandbox::put(stale / "mine.esp", "mine");
    InstallContext run;
    run.located["7"] = archive;
    run.pending = {mod("Gamma Pack", {file("one.esp", "7", "data/one.esp")})};
    install_ready_mods(run, box.root() / "game", false);
    ASSERT_TRUE(run.failures.empty()) << run.failures[0];
    EXPECT_EQ(test::slurp(mods / "Gamma Pack" / "one.esp"), "1");
    EXPECT_FALSE(fs::exists(stale)) << left.what;
    if (ours) {
      EXPECT_TRUE(run.warnings.empty()) << left.what << ": " << run.warnings[0];
      EXPECT_FALSE(fs::exists(mods / "Gamma Pack.stale (player's copy)")) << left.what;
    } else {
      EXPECT_EQ(test::slurp(mods / "Gamma Pack.stale (player's copy)" / "mine.esp"), "mine");
      ASSERT_EQ(run.warnings.size(), 1u);
      EXPECT_NE(run.warnings[0].find("\"Gamma Pack.stale (player's copy)\""), std::string::npos) << run.warnings[0];
    }
  }
}

// Repair over our leftover whose files are read-only (7-Zip keeps an archive's read-only marks):
// each entry goes, under Wine too as an ordinary account, and here a folder without write bits.
TEST_F(ModInstall, OurLeftoverWithReadOnlyFilesIsRemoved) {
  const fs::path mods = mo2_mods_dir();
  const fs::path stale = mods / "Tolvane Client.stale";
  Mo2Sandbox::put(stale / "meta.ini", "[General]\r\nname=Tolvane Client\r\nbrisgardManaged=true\r\n");
  fs::create_directories(stale / "textures");
  test::put_read_only_file(stale / "Tolvane.esp", "plugin");
  test::put_read_only_file(stale / "textures" / "sky.dds", "texture");
  if (!test::kOnWindows) fs::permissions(stale / "textures", fs::perms(0500));
  ctx.pending = {mod("Tolvane Client", {file("one.esp", "7", "data/one.esp")})};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_TRUE(ctx.warnings.empty()) << ctx.warnings[0];
  EXPECT_EQ(test::slurp(mods / "Tolvane Client" / "one.esp"), "1");
  EXPECT_FALSE(fs::exists(stale));
}

// A file held open (by the game, by Mod Organizer 2) stops the removal of our leftover part way:
// what is left stays marked as ours and is removed by the next run, never taken for the player's.
TEST_F(ModInstall, OurLeftoverThatAHeldFileKeepsStaysOursForTheNextRun) {
  const fs::path mods = mo2_mods_dir();
  const fs::path stale = mods / "Gamma Pack.stale";
  Mo2Sandbox::put(stale / "meta.ini", "[General]\r\nname=Gamma Pack\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(stale / "a.esp", "a");
  Mo2Sandbox::put(stale / "textures" / "held.dds", "held");
  test::HeldFile hold(stale / "textures" / "held.dds");
  ASSERT_TRUE(hold.held());
  ctx.pending = {mod("Gamma Pack", {file("one.esp", "7", "data/one.esp")})};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_EQ(test::slurp(mods / "Gamma Pack" / "one.esp"), "1");
  EXPECT_TRUE(is_managed_mod("Gamma Pack.stale"));
  const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("[mo2] Gamma Pack.stale could not be removed"), std::string::npos) << log;

  hold.release();
  InstallContext next;
  next.located["7"] = archive;
  next.pending = {mod("Gamma Pack", {file("two.esp", "7", "data/two.esp")}, "h2")};
  install_ready_mods(next, box.root() / "game", false);
  ASSERT_TRUE(next.failures.empty()) << next.failures[0];
  EXPECT_TRUE(next.warnings.empty()) << next.warnings[0];
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(mods / "Gamma Pack.stale (player's copy)"));
  EXPECT_EQ(test::slurp(mods / "Gamma Pack" / "two.esp"), "2");
}

// A link at the mod's place is the player's whatever it points at: the link itself is moved
// aside, and nothing behind it is entered or changed.
TEST_F(ModInstall, ALinkAtTheModsPlaceIsMovedAsideUntouched) {
  TOLVANE_SKIP_ON_WINDOWS("links are made through the platform's own tests there");
  const fs::path target = box.root() / "elsewhere";
  Mo2Sandbox::put(target / "meta.ini", "[General]\r\nbrisgardManaged=true\r\n");
  Mo2Sandbox::put(target / "mine.esp", "mine");
  fs::create_directories(mo2_mods_dir());
  fs::create_directory_symlink(target, mo2_mods_dir() / "Gamma Pack");
  ctx.pending = {mod("Gamma Pack", {file("one.esp", "7", "data/one.esp")})};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_TRUE(fs::is_symlink(mo2_mods_dir() / "Gamma Pack (player's copy)"));
  EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{
                                  {"meta.ini", "[General]\r\nbrisgardManaged=true\r\n"}, {"mine.esp", "mine"}}));
  EXPECT_EQ(test::slurp(mo2_mods_dir() / "Gamma Pack" / "one.esp"), "1");
}

TEST_F(ModInstall, OnlyReadyModsAndOnlyTheirOwnPendingEntry) {
  PlanMod waiting = mod("Same", {file("x.esp", "9", "x.esp")});
  PlanMod ready = mod("Other", {file("one.esp", "7", "data/one.esp")});
  ctx.pending = {waiting, ready};
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_EQ(ctx.pending.size(), 1u);
  EXPECT_EQ(ctx.pending[0].name, "Same");
}

TEST_F(ModInstall, NamesThatCollideFailEach) {
  ctx.pending = {mod("Mod?", {file("one.esp", "7", "data/one.esp")}), mod("Mod", {file("two.esp", "7", "data/two.esp")}),
                 mod("Fine", {file("two.esp", "7", "data/two.esp")})};
  ctx.remaining_uses["7"] = 3;
  install_ready_mods(ctx, box.root() / "game", false);
  ASSERT_EQ(ctx.failures.size(), 2u);
  EXPECT_EQ(ctx.failures[0].rfind("Mod? (", 0), 0u);
  EXPECT_EQ(ctx.failures[1].rfind("Mod (", 0), 0u);
  EXPECT_FALSE(fs::exists(mo2_mods_dir() / "Mod"));
  EXPECT_TRUE(fs::exists(mo2_mods_dir() / "Fine" / "two.esp"));
}

TEST_F(ModInstall, DirectModeWritesDataAndTheManifest) {
  const fs::path game = box.root() / "game";
  auto files = five(sha256_hex("3"));
  ctx.pending = {mod("Direct", files)};
  install_ready_mods(ctx, game, true);
  ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
  EXPECT_EQ(test::slurp(game / "Data" / "five.esp"), "5");
  const auto manifest = read_installed_manifest(game);
  EXPECT_EQ(manifest["mods"]["Direct"]["hash"], "h1");
  EXPECT_EQ(manifest["mods"]["Direct"]["files"].size(), 5u);
  EXPECT_EQ(test::slurp(game / "tolvane-installed.json").back(), '}');
}

#ifndef _WIN32
// The record of what direct mode placed: one that cannot be read just now stops the step with
// nothing placed or written, so no earlier entry is dropped and the launcher's earlier files never
// pass for the player's; one read whole and unusable is read as empty, as before, and kept on disk.
TEST_F(ModInstall, AnInstalledRecordThatCannotBeReadNowIsNeverWrittenOver) {
  const std::string earlier =
      json{{"mods", {{"Earlier", {{"files", {"earlier.esp"}}, {"hash", "h0"}, {"editable", json::object()}}}}}}.dump(2);
  struct Case {
    const char* what;
    std::optional<std::string> record;  // the file there before the step; nothing when there is none
    bool failing;                       // its reads fail with EIO while the step runs
  };
  const Case cases[] = {
      {"earlier entries, read failing", earlier, true},
      {"no record, look failing", std::nullopt, true},
      {"a record read whole and unusable", std::string("{\"mods\": []}"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = box.root() / ("game" + std::to_string(++n));
    const fs::path record = game / INSTALLED_MANIFEST_FILE;
    Mo2Sandbox::put(game / "Data" / "earlier.esp", "earlier");
    if (c.record) Mo2Sandbox::put(record, *c.record);
    ctx.remaining_uses["7"] = 100;
    ctx.failures.clear();
    ctx.claimed_folders.clear();
    ctx.pending = {mod("New", {file("one.esp", "7", "data/one.esp")})};
    if (c.failing) {
      platform::fail_looks_for_tests(record, true);
      install_ready_mods(ctx, game, true);
      drop_removed_mods(game, {"New"});
      platform::fail_looks_for_tests(record, false);
      ASSERT_EQ(ctx.failures.size(), 1u);
      EXPECT_NE(ctx.failures[0].find("could not be read just now"), std::string::npos) << ctx.failures[0];
      EXPECT_NE(ctx.failures[0].find(record.string()), std::string::npos) << ctx.failures[0];
      EXPECT_NE(ctx.failures[0].find("try again"), std::string::npos) << ctx.failures[0];
      EXPECT_EQ(fs::exists(record), c.record.has_value());
      if (c.record) {
        EXPECT_EQ(test::slurp(record), *c.record);
      }
      EXPECT_FALSE(fs::exists(game / "Data" / "one.esp"));
      EXPECT_EQ(test::slurp(game / "Data" / "earlier.esp"), "earlier");
      // Once it can be read, the next run goes on from every earlier entry.
      ctx.failures.clear();
      ctx.claimed_folders.clear();
      ctx.pending = {mod("New", {file("one.esp", "7", "data/one.esp")})};
    }
    install_ready_mods(ctx, game, true);
    ASSERT_TRUE(ctx.failures.empty()) << ctx.failures[0];
    const auto after = read_installed_manifest(game);
    EXPECT_TRUE(after["mods"].contains("New"));
    EXPECT_EQ(after["mods"].contains("Earlier"), c.record == earlier);
    fs::path aside = record;
    aside += ".unreadable";
    EXPECT_EQ(fs::exists(aside), c.record && c.record != earlier);
    if (fs::exists(aside)) {
      EXPECT_EQ(test::slurp(aside), *c.record);
    }
  }
}
#endif

// A folder where a file belongs fails that file's mod; the folder and the mods after it stay.
TEST_F(ModInstall, AFolderAtATargetFailsTheModAndKeepsTheFolder) {
  const fs::path game = box.root() / "game";
  const fs::path script = Mo2Sandbox::put(game / "Data" / "Scripts" / "skse.pex", "player's script");
  Mo2Sandbox::put(game / "Data" / "Skyrim.esm", "master");
  PlanFile kept = file("Scripts", "", "");
  kept.keep = game / "Data" / "Scripts.esp";
  Mo2Sandbox::put(game / "Data" / "Scripts.esp", "k");
  ctx.pending = {mod("Over", {file("Scripts", "7", "data/one.esp")}), mod("Kept", {kept}),
                 mod("After", {file("two.esp", "7", "data/two.esp")})};
  ctx.remaining_uses["7"] = 3;
  install_ready_mods(ctx, game, true);
  ASSERT_EQ(ctx.failures.size(), 2u);
  EXPECT_EQ(ctx.failures[0], "Over (" + std::make_error_code(std::errc::is_a_directory).message() + ")");
  EXPECT_EQ(ctx.failures[1].rfind("Kept (", 0), 0u);
  EXPECT_EQ(test::slurp(script), "player's script");
  EXPECT_EQ(test::slurp(game / "Data" / "two.esp"), "2");

  // A game-root entry naming the Data folder itself.
  const std::map<std::string, fs::path> extracted = {{"7", box.root() / "staged"}};
  Mo2Sandbox::put(box.root() / "staged" / "data" / "one.esp", "1");
  EXPECT_FALSE(place_mod_file(file("Data", "7", "data/one.esp"), game, extracted, game));
  EXPECT_EQ(test::slurp(game / "Data" / "Skyrim.esm"), "master");
  auto left = list_files_relative(game / "Data");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Scripts.esp", "Scripts/skse.pex", "Skyrim.esm", "two.esp"}));
}

TEST_F(ModInstall, HostilePathsChangeNothingOutside) {
  const fs::path outside = Mo2Sandbox::put(box.root() / "outside.txt", "untouched");
  Mo2Sandbox::put(box.root() / "game" / "Data" / "existing.esp", "e");
  const auto before = outside_base(box);
  const std::vector<std::string> hostile = {"../outside.txt", "/etc/passwd", "C:/x", "C:\\x", "..\\outside.txt",
                                            std::string("a\0b", 3), "a/../../outside.txt", "", "\x01", "CON", "nul.esp", "COM1"};
  for (const auto& h : hostile) {
    InstallContext c;
    c.located["7"] = archive;
    // As a target.
    c.pending = {mod("T", {file(h, "7", "data/one.esp")})};
    install_ready_mods(c, box.root() / "game", false);
    install_ready_mods(c, box.root() / "game", true);
    // As a source inside the archive.
    c.pending = {mod("F", {file("f.esp", "7", h)})};
    install_ready_mods(c, box.root() / "game", false);
    // As a mod name and an archive id.
    c.pending = {mod(h, {file("n.esp", "7", "data/one.esp")})};
    install_ready_mods(c, box.root() / "game", false);
    c.located[h] = archive;
    c.pending = {mod("I", {file("i.esp", h, "data/one.esp")})};
    install_ready_mods(c, box.root() / "game", false);
    EXPECT_GE(c.failures.size(), 2u) << h;
  }
  EXPECT_EQ(test::slurp(outside), "untouched");
  EXPECT_EQ(outside_base(box), before);
}

TEST(ModInstallMeta, ModIdAndHashFallbacks) {
  EXPECT_NE(managed_mod_meta(mod("M", {}, nullptr, "12"), "M").find("modid=0\r\n"), std::string::npos);
  EXPECT_NE(managed_mod_meta(mod("M", {}, nullptr, 1.5), "M").find("brisgardHash=\r\n"), std::string::npos);
  EXPECT_NE(managed_mod_meta(mod("M", {}, nullptr, -3), "M").find("modid=-3\r\n"), std::string::npos);
  EXPECT_NE(managed_mod_meta(mod("M", {}), "M").find("brisgardEditable={}\r\n"), std::string::npos);
}

// An archive holding a ".complete" folder: the marker cannot be written, and the message is the
// system's reason alone, with no path of the player's machine.
TEST(StagedExtraction, AMarkerThatCannotBeWrittenGivesTheSystemsReason) {
  Mo2Sandbox box;
  const auto archive = test::make_archive(box.root() / "odd.7z", {{".complete/x.txt", "x"}});
  ASSERT_FALSE(archive.empty());
  InstallContext ctx;
  ctx.located["5"] = archive;
  auto st = extract_archive_staged(ctx, {"5"}, nullptr);
  ASSERT_FALSE(st.ok());
  // The system's own words for a file written where a folder is ("Access denied" on Windows).
  fs::create_directories(box.root() / "a folder");
  const auto reason = write_file_atomic(box.root() / "a folder", "");
  ASSERT_FALSE(reason);
  EXPECT_EQ(st.error().message, reason.error().message);
  if (!test::kOnWindows) {
    EXPECT_EQ(st.error().message, std::strerror(EISDIR));
  }
  EXPECT_FALSE(ctx.extracted.count("5"));
}

// A mod archive's name and the base folder reach 7-Zip as names: only the named archive is
// extracted, into its own staging folder under the base folder, whatever "*", "?" or a leading "@"
// they hold, with archives that a pattern would take lying beside it.
TEST(StagedExtraction, ArchiveAndBaseFolderNamedLikePatternsExtractOnlyTheNamedArchive) {
  struct Row {
    std::string base, archive;
    std::vector<std::string> lookalikes;  // beside the archive
  };
  std::vector<Row> rows = {{"Tolvane", "@mod.7z", {"mod.7z"}}, {"@Tolvane", "-mod.7z", {"mod.7z"}}};
  if (!test::kOnWindows) {
    rows.push_back({"Tolvane", "Cool*Mod.7z", {"CoolXMod.7z", "CoolMod.7z"}});
    rows.push_back({"Tolvane", "Cool?Mod.7z", {"CoolXMod.7z"}});
    rows.push_back({"Tol*vane", "mod.7z", {}});
    rows.push_back({"Tol?vane", "mod.7z", {}});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base + " / " + row.archive);
    Mo2Sandbox box;
    const fs::path parent = box.root() / "games";
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(parent / platform::path_from_utf8(row.base))));
    const fs::path downloads = mo2_downloads_dir();
    const auto archive = test::make_archive(downloads / platform::path_from_utf8(row.archive), {{"named.esp", "n"}});
    ASSERT_FALSE(archive.empty());
    for (const auto& other : row.lookalikes)
      ASSERT_FALSE(test::make_archive(downloads / other, {{"other.esp", "o"}}).empty());
    if (row.base != "Tolvane") {
      // Another instance beside the base folder, which "?" would take, with its own download.
      ASSERT_FALSE(test::make_archive(parent / "TolXvane" / "downloads" / row.archive, {{"other.esp", "o"}}).empty());
    }
    const auto before = snapshot(box.root());
    InstallContext ctx;
    ctx.located["7"] = archive;
    ASSERT_TRUE(extract_archive_staged(ctx, {"7"}, nullptr).ok());
    ASSERT_EQ(ctx.extracted.at("7"), mo2_staging_root() / "7");
    std::map<std::string, std::string> made;
    for (const auto& [rel, content] : snapshot(box.root()))
      if (!before.count(rel)) made[rel] = content;
    const std::string staged = (mo2_staging_root() / "7").lexically_relative(box.root()).generic_string();
    EXPECT_EQ(made, (std::map<std::string, std::string>{{staged + "/named.esp", "n"}, {staged + "/.complete", ""}}));
  }
}

// An archive found in the downloads folder by its content is the player's file: one changed since
// it was found is never extracted, and one unchanged is.
TEST(StagedExtraction, AFoundArchiveIsCheckedAgainBeforeItIsExtracted) {
  Mo2Sandbox box;
  const auto archive = test::make_archive(box.root() / "found.7z", {{"f.esp", "f"}});
  ASSERT_FALSE(archive.empty());
  const std::string digest = sha256_hex(test::slurp(archive));
  InstallContext ctx;
  ctx.located["5"] = archive;
  ctx.found["5"] = sha256_hex("the archive it was found as");
  auto changed = extract_archive_staged(ctx, {"5"}, nullptr);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(
      changed.error().message,
      "found.7z in the downloads folder changed after it was found as archive 5; start the install again");
  EXPECT_FALSE(ctx.extracted.count("5"));
  EXPECT_FALSE(fs::exists(mo2_staging_root() / "5" / "f.esp"));

  ctx.found["5"] = digest;
  ASSERT_TRUE(extract_archive_staged(ctx, {"5"}, nullptr).ok());
  EXPECT_EQ(test::slurp(ctx.extracted.at("5") / "f.esp"), "f");
}

}  // namespace
}  // namespace tolvane
