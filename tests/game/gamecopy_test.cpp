#include "game/gamecopy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/files.hpp"
#include "core/install_plan.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/commands.hpp"
#include "gamecopy_fixtures.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

using test::TempDir;

TEST(VanillaCopyPlan, TakesRootFilesInOrderAndOnlyVanillaDataFiles) {
  TempDir game;
  for (const char* rel : {"Skyrim/SkyrimPrefs.ini",
                          "Galaxy64.dll",
                          "SkyrimSE.exe",
                          "High.ini",
                          "notes.txt",
                          "enbseries.ini",
                          "Data/Skyrim.ESM",
                          "Data/Update.esm",
                          "Data/_ResourcePack.esl",
                          "Data/Skyrim - Textures0.bsa",
                          "Data/Update.bsa",
                          "Data/MarketplaceTextures.bsa",
                          "Data/_ResourcePack.bsa",
                          "Data/Dawnguard.bsa",
                          "Data/MyMod.bsa",
                          "Data/MyMod.esp",
                          "Data/ccBGSSSE001-Fish.esm",
                          "Data/ccBGSSSE001-Fish.bsa",
                          "Data/skyrim.esm/inside.txt",
                          "Data/Interface/x.swf",
                          "Data/Video/BGS_Logo.bik",
                          "Data/Video/sub/deeper.bik",
                          "Data/Strings/Skyrim_English.STRINGS",
                          "Data/Strings/dragonborn_french.dlstrings",
                          "Data/Strings/ccbgssse001-fish_english.strings",
                          "Data/Strings/mymod_english.strings"}) {
    // Beside Skyrim.ESM a folder differing only in case exists where names keep their case.
    if (test::kOnWindows && std::string_view(rel) == "Data/skyrim.esm/inside.txt") continue;
    game.write(rel, "x");
  }

  const auto plan = vanilla_copy_plan(game.path());
  const std::vector<std::string> root(plan.begin(), plan.begin() + 4);
  EXPECT_EQ(root,
            (std::vector<std::string>{"SkyrimSE.exe", "Galaxy64.dll", "High.ini", "Skyrim/SkyrimPrefs.ini"}));

  std::vector<std::string> rest(plan.begin() + 4, plan.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Data/Dawnguard.bsa", "Data/MarketplaceTextures.bsa", "Data/Skyrim - Textures0.bsa",
                      "Data/Skyrim.ESM", "Data/Strings/Skyrim_English.STRINGS",
                      "Data/Strings/dragonborn_french.dlstrings", "Data/Update.bsa", "Data/Update.esm",
                      "Data/Video/BGS_Logo.bik", "Data/_ResourcePack.bsa", "Data/_ResourcePack.esl"}));
}

TEST(VanillaCopyPlan, MissingFolderGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(vanilla_copy_plan(dir / "absent").empty());
  EXPECT_FALSE(plan_file_exists(dir.path(), "SkyrimSE.exe"));
}

TEST(PathsOverlap, ComparesResolvedCaseInsensitiveFolders) {
  TempDir dir;
  fs::create_directories(dir / "Games/Skyrim/Data");
  fs::create_directories(dir / "Games/SkyrimCopy");
  fs::create_directories(dir / "Tolvane");
  const fs::path skyrim = dir / "Games/Skyrim";
  struct Case {
    fs::path other;
    bool overlap;
  };
  std::vector<Case> cases = {
      {dir / "games/skyrim/", true},         // other spelling of the same folder
      {dir / "Games/Skyrim/Tolvane", true},  // a base folder inside the game folder
      {dir / "Games", true},                 // the game folder inside it
      {dir / "Games/SkyrimCopy", false},     // a sibling sharing a prefix
      {dir / "Tolvane", false},
      {dir / "nowhere/../Games/Skyrim/New", true},  // not there yet, spelled with ".."
      {dir / "Games/Skyrim/../SkyrimCopy/x", false},
  };
  if (test::links_possible()) {
    fs::create_directory_symlink(dir / "Games/Skyrim/Data", dir / "alias");
    cases.push_back({dir / "alias/Tolvane", true});  // through a link into the game folder
  }
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap(skyrim, c.other), c.overlap) << c.other;
    EXPECT_EQ(paths_overlap(c.other, skyrim), c.overlap) << c.other;
  }
  EXPECT_EQ(path_key(dir / "Games/Skyrim/").back(), static_cast<char>(fs::path::preferred_separator));
}

TEST(VanillaCopyComplete, IsTheMarkersPresence) {
  TempDir dir;
  EXPECT_FALSE(vanilla_copy_complete(dir.path()));
  dir.write("vanilla-copy-complete.json", "{\"files\":3}\n");
  EXPECT_TRUE(vanilla_copy_complete(dir.path()));
}

std::string whole(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A game folder whose plan holds a large file, an empty one, a read-only one and an executable
// one, in three folders.
std::vector<std::string> make_copy_source(const fs::path& game) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"SkyrimSE.exe", test::stand_in_bytes(70'000, 1)},
      {"Data/Skyrim.esm", test::stand_in_bytes((5 << 20) + 123, 2)},  // past one read of the copy
      {"Data/Update.esm", test::stand_in_bytes(5'000, 3)},
      {"Data/Dawnguard.esm", ""},
      {"Data/Video/BGS_Logo.bik", test::stand_in_bytes(40'000, 4)},
      {"Data/Strings/skyrim_english.strings", test::stand_in_bytes(300, 5)}};
  for (const auto& [rel, bytes] : files) test::write_bytes(game / rel, bytes);
  fs::permissions(game / "SkyrimSE.exe",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  fs::permissions(game / "Data/Update.esm", fs::perms::owner_read | fs::perms::group_read);
  return vanilla_copy_plan(game);
}

// The copy holds the player's bytes and modes whether the system copies the files itself (the
// same file system) or refuses and they are read and written (from tmpfs to disk).
TEST(VanillaCopyFiles, HoldTheSourcesBytesAndModes) {
  TempDir dir;
  std::vector<fs::path> games = {dir / "game"};
  const fs::path shm = "/dev/shm";
  fs::path on_tmpfs;
  if (!test::kOnWindows && fs::is_directory(shm)) {
    on_tmpfs = shm / dir.path().filename();
    games.push_back(on_tmpfs / "game");
  }
  for (const auto& game : games) {
    SCOPED_TRACE(game.string());
    const auto plan = make_copy_source(game);
    ASSERT_EQ(plan.size(), 6u);
    const fs::path copy = dir / "copy" / game.parent_path().filename() / "skyrim";
    fs::create_directories(copy);
    std::vector<std::size_t> order;
    const auto copied = copy_vanilla_files(game, copy, plan, [&](std::size_t i) { order.push_back(i); });
    ASSERT_TRUE(copied) << copied.error().file << ": " << copied.error().error;
    EXPECT_EQ(order.size(), plan.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const auto& rel : plan) {
      EXPECT_TRUE(whole(copy / rel) == whole(game / rel)) << rel;
      const auto want = platform::stat_file(game / rel, false);
      const auto got = platform::stat_file(copy / rel, false);
      ASSERT_TRUE(want && got) << rel;
      EXPECT_EQ(got->kind, platform::FileStat::Kind::Regular) << rel;
      // Windows: a copy takes its folder's permissions and is never marked read-only.
      EXPECT_EQ(got->mode, test::kOnWindows ? 0644u : want->mode) << rel;
    }
    EXPECT_EQ(list_files_relative(copy).size(), plan.size()) << "no temporary file is left";
    EXPECT_FALSE(vanilla_copy_complete(copy)) << "the marker is the caller's";
  }
  if (!on_tmpfs.empty()) {
    std::error_code ec;
    platform::remove_tree(on_tmpfs, ec);
  }
}

// A run over what an earlier one left: a longer file is replaced whole, a link is replaced and
// never written through, and a killed writer's temporary file goes.
TEST(VanillaCopyFiles, WhatAnEarlierRunLeftIsReplacedNeverWrittenThrough) {
  TOLVANE_SKIP_ON_WINDOWS(
      "it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  TempDir dir;
  const auto plan = make_copy_source(dir / "game");
  const fs::path copy = dir / "skyrim";
  test::write_bytes(copy / "Data/Strings/skyrim_english.strings", std::string(5'000, 'x'));
  const fs::path outside = test::write_bytes(dir / "player/Update.esm", "the player's own");
  fs::create_symlink(outside, copy / "Data/Update.esm");
  test::write_bytes(copy / "Data/Video/BGS_Logo.bik.tolvane-99999999-0.tmp", "half");
  const auto copied = copy_vanilla_files(dir / "game", copy, plan, [](std::size_t) {});
  ASSERT_TRUE(copied) << copied.error().file << ": " << copied.error().error;
  for (const auto& rel : plan) EXPECT_TRUE(whole(copy / rel) == whole(dir / "game" / rel)) << rel;
  EXPECT_FALSE(fs::is_symlink(copy / "Data/Update.esm"));
  EXPECT_EQ(test::read_bytes(outside), "the player's own");
  EXPECT_EQ(list_files_relative(copy).size(), plan.size());
}

// The copy made again over an earlier one whose files are read-only, as a player's game files
// often are (and as the copy keeps them here): each is replaced, under Wine too as an ordinary
// account, which may not reopen a read-only file to clear its mark.
TEST(VanillaCopyFiles, AnEarlierCopysReadOnlyFilesAreReplaced) {
  TempDir dir;
  const auto plan = make_copy_source(dir / "game");
  const fs::path copy = dir / "skyrim";
  for (const auto& rel : plan) {
    fs::create_directories((copy / rel).parent_path());
    test::put_read_only_file(copy / rel, "an earlier copy's");
  }
  const auto copied = copy_vanilla_files(dir / "game", copy, plan, [](std::size_t) {});
  ASSERT_TRUE(copied) << copied.error().file << ": " << copied.error().error;
  for (const auto& rel : plan) EXPECT_TRUE(whole(copy / rel) == whole(dir / "game" / rel)) << rel;
}

// A plan entry that cannot be copied names itself, and the held executable's temporary file goes.
TEST(VanillaCopyFiles, AFailureNamesTheFileAndLeavesNoExecutable) {
  TempDir dir;
  auto plan = make_copy_source(dir / "game");
  plan.push_back("Data/Missing.esm");
  const fs::path copy = dir / "skyrim";
  fs::create_directories(copy);
  const auto copied = copy_vanilla_files(dir / "game", copy, plan, [](std::size_t) {});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().file, "Data/Missing.esm");
  EXPECT_FALSE(copied.error().error.empty());
  for (const auto& rel : list_files_relative(copy))
    EXPECT_FALSE(iequals_ascii(rel, "SkyrimSE.exe") || rel.find(".tolvane-") != std::string::npos) << rel;
}

#ifdef __linux__
// A disk whose writes fail once they reach it: an ext4 file system in a sparse image on a tmpfs
// too small for what is written, mounted through a loop device. A write is taken into the page
// cache; the error comes when it is written back. Making it takes root.
class FailingDisk {
 public:
  FailingDisk(const fs::path& dir, std::uint64_t backing_bytes) : dir_(dir) {
    fs::create_directories(dir_ / "backing");
    fs::create_directories(mount_point());
    if (!test::mount_small_disk(dir_ / "backing", backing_bytes, &why_)) return;
    backing_ = true;
    const fs::path image = dir_ / "backing/disk.img";
    {
      std::ofstream(image, std::ios::binary).close();
      fs::resize_file(image, 256u << 20);
    }
    if (!run("mkfs.ext4",
             {"-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=1,nodiscard", image.string()}))
      return;
    mounted_ = run("mount", {"-o", "loop,errors=continue", image.string(), mount_point().string()});
  }
  ~FailingDisk() {
    if (mounted_) run("umount", {mount_point().string()});
    if (backing_) test::unmount_small_disk(dir_ / "backing");
  }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  bool ready() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path mount_point() const { return dir_ / "disk"; }

 private:
  bool run(const std::string& program, const std::vector<std::string>& args) {
    const fs::path out = dir_ / (program + ".out");
    test::ChildProcess child(program, args, out, out);
    const auto code = child.started() ? child.wait_exit(std::chrono::minutes(2)) : std::nullopt;
    if (code == 0) return true;
    why_ = program + " failed: " + test::read_text(out);
    return false;
  }

  fs::path dir_;
  std::string why_;
  bool backing_ = false;
  bool mounted_ = false;
};
#endif

// A write that fails on its way to the disk is reported by one file system-wide flush only, the
// first to see it; another program's sync may be that one. The copy flushes each file once more
// after its pass, which sees the error whoever saw it first, so the copy never counts as made.
TEST(VanillaCopyFiles, AWriteErrorAnotherSyncSawFirstFailsTheCopy) {
#ifndef __linux__
  GTEST_SKIP() << "the failing disk is a loop-mounted ext4 file system, which only Linux has here";
#else
  TempDir dir;
  auto plan = make_copy_source(dir / "game");
  test::write_bytes(dir / "game/Data/Skyrim - Textures0.bsa", test::stand_in_bytes(32u << 20, 6));
  plan = vanilla_copy_plan(dir / "game");
  FailingDisk disk(dir / "failing", 16u << 20);
  if (!disk.ready()) GTEST_SKIP() << "no failing disk here: " << disk.why();
  const fs::path copy = disk.mount_point() / "skyrim";
  fs::create_directories(copy);
  const auto copied = copy_vanilla_files(dir / "game", copy, plan, [&](std::size_t i) {
    if (i + 1 < plan.size()) return;
    // Another program's sync of the whole file system, just before the copy's own flush pass.
    const int fd = ::open(disk.mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::syncfs(fd), 0) << "the disk took every write: it is not failing";
    ::close(fd);
  });
  ASSERT_FALSE(copied) << "a copy whose writes failed counts as made";
  EXPECT_FALSE(copied.error().file.empty());
  EXPECT_FALSE(copied.error().error.empty());
  EXPECT_FALSE(fs::exists(copy / "SkyrimSE.exe")) << "the copy counts as there";
#endif
}

TEST(IsolatedStatus, ReadsSettingsAndTheCopy) {
  test::Sandbox sandbox;
  const auto specs = gamecopy_commands();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "game_isolated_status");
  EXPECT_EQ(specs[0].runs, RunKind::Main);
  EXPECT_TRUE(specs[0].args.empty());
  auto call = [&] { return specs[0].body(CommandArgs(nlohmann::json::object(), nullptr)); };

  auto status = call();
  EXPECT_EQ(status["base"], "") << "no default is filled in";
  EXPECT_EQ(status["dir"], (default_base_dir() / "skyrim").string());
  EXPECT_EQ(status["ready"], false);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "dir", "enabled", "ready"}));

  const fs::path base = sandbox.root() / "Base";
  EXPECT_TRUE(store_set("baseDirPath", base.string()));
  EXPECT_TRUE(store_set("isolatedGame", "true"));
  test::write_bytes(base / "skyrim" / "SkyrimSE.exe", "MZ");
  status = call();
  EXPECT_EQ(status["base"], base.string());
  EXPECT_EQ(status["dir"], (base / "skyrim").string());
  EXPECT_EQ(status["enabled"], false) << "only the JSON value true switches the copy on";
  EXPECT_EQ(status["ready"], true);

  EXPECT_TRUE(store_set("isolatedGame", true));
  EXPECT_EQ(call()["enabled"], true);
}

TEST(InstallPlanRecord, RoundTripsItsJsonAndToleratesAnyValue) {
  const nlohmann::json plan_json = {
      {"version", "1.2"},
      {"build", 7},
      {"mods",
       {{{"name", "Client"},
         {"modId", 5},
         {"version", nullptr},
         {"hash", "h"},
         {"size", 3},
         {"files",
          {{{"to", "a.esp"},
            {"archive", "k"},
            {"from", "x/a.esp"},
            {"sha256", nullptr},
            {"size", nullptr}}}}}}},
      {"archives",
       {{{"id", "k"},
         {"name", "k.7z"},
         {"hash", nullptr},
         {"size", nullptr},
         {"source", {{"type", "manual"}, {"name", "k.7z"}}}}}},
      {"root", {{{"to", "Data\\x.dll"}, {"archive", "k"}, {"from", "x.dll"}, {"sha256", "s"}, {"size", 1}}}},
      {"rootHash", std::string(64, 'a')},
      {"order", {"Client", "-Sep_separator"}},
      {"plugins", {"*a.esp"}},
      {"creations", {{"hash", 1}, {"files", nlohmann::json::array()}}},
      {"settings", "[General]"},
      {"initweaks", nullptr}};
  const auto plan = plan_json.get<InstallPlan>();
  EXPECT_EQ(plan.root.at(0).to, "Data\\x.dll");
  EXPECT_FALSE(plan.mods.at(0).files.at(0).keep) << "set only by the partial update, never read";
  EXPECT_EQ(nlohmann::json(plan), plan_json);

  const auto empty = nlohmann::json("not a plan").get<InstallPlan>();
  EXPECT_TRUE(empty.root.empty());
  EXPECT_TRUE(empty.creations.is_null());
  EXPECT_EQ(nlohmann::json(empty)["archives"], nlohmann::json::array());
}

}  // namespace
}  // namespace tolvane
