#include "platform/disk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/temp_sweep.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::TempDir;

std::map<std::string, platform::EntryType> listed(const fs::path& dir) {
  std::error_code ec;
  std::map<std::string, platform::EntryType> out;
  for (const auto& e : platform::list_folder(dir, ec)) {
    EXPECT_EQ(e.path.parent_path(), dir);
    out[platform::utf8_of(e.path.filename())] = e.type;
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

TEST(ListFolder, TellsEachEntrysOwnTypeAndNeverFollowsALink) {
  TempDir tmp;
  const fs::path dir = tmp / "dir";
  tmp.write("dir/file.txt", "x");
  tmp.write("dir/sub/inner.txt", "y");
  tmp.write("elsewhere/far.txt", "z");
  std::map<std::string, platform::EntryType> want = {{"file.txt", platform::EntryType::File},
                                                     {"sub", platform::EntryType::Folder}};
  if (test::make_folder_link(tmp / "elsewhere", dir / "linked")) want["linked"] = platform::EntryType::Link;
  EXPECT_EQ(listed(dir), want);
  // What the link leads to is told only when asked for.
  if (want.count("linked")) {
    EXPECT_EQ(platform::seen_target_type(dir / "linked"), platform::EntryType::Folder);
  }

  std::error_code ec;
  EXPECT_TRUE(platform::list_folder(tmp / "missing", ec).empty());
  EXPECT_TRUE(ec);
  EXPECT_TRUE(platform::list_folder(dir / "file.txt", ec).empty());
  EXPECT_TRUE(ec);
}

// A stamp taken without following links describes the link: under Wine a handle asked for a
// folder link opens the folder it names, whose stamp would pass for the link's.
TEST(FileStampOfALink, IsTheLinksOwn) {
  TempDir tmp;
  tmp.write("elsewhere/far.txt", "z");
  if (!test::make_folder_link(tmp / "elsewhere", tmp / "linked")) GTEST_SKIP() << "no folder links here";
  const auto own = platform::file_stamp(tmp / "linked", /*follow_link=*/false);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->kind, platform::EntryKind::link);
  const auto followed = platform::file_stamp(tmp / "linked", /*follow_link=*/true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->kind, platform::EntryKind::folder);
}

TEST(ListFolder, ALinkToAFileAndALinkLeadingNowhereAreLinks) {
  TempDir tmp;
  TOLVANE_SKIP_WITHOUT_LINKS();
  tmp.write("dir/real.txt", "x");
  std::error_code ec;
  fs::create_symlink("real.txt", tmp / "dir" / "to-file", ec);
  fs::create_symlink("missing.txt", tmp / "dir" / "dangling", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto types = listed(tmp / "dir");
  EXPECT_EQ(types.at("to-file"), platform::EntryType::Link);
  EXPECT_EQ(types.at("dangling"), platform::EntryType::Link);
  EXPECT_EQ(platform::seen_target_type(tmp / "dir" / "to-file"), platform::EntryType::File);
  EXPECT_EQ(platform::seen_target_type(tmp / "dir" / "dangling"), platform::EntryType::None);
  EXPECT_FALSE(platform::seen_path(tmp / "dir" / "dangling"));
  EXPECT_TRUE(platform::seen_entry(tmp / "dir" / "dangling"));
}

#ifndef _WIN32
// A look answers an entry, no entry, or a failure: only "not found" and "not a folder" on the
// way are no entry, so that nothing is ever written "where nothing is" after a failed look.
TEST(Look, ThreeAnswers) {
  TempDir tmp;
  const fs::path file = tmp.write("dir/file.txt", "x");
  const fs::path unseen = tmp.write("dir/unseen.txt", "kept");
  platform::fail_looks_for_tests(unseen, true);
  struct Case {
    const char* what;
    fs::path path;
    platform::EntryType type;
    bool failed;
  };
  const Case cases[] = {
      {"a file", file, platform::EntryType::File, false},
      {"a folder", tmp / "dir", platform::EntryType::Folder, false},
      {"a missing file", tmp / "dir" / "missing.txt", platform::EntryType::None, false},
      {"a missing folder on the way", tmp / "nowhere" / "file.txt", platform::EntryType::None, false},
      {"a file on the way", file / "below.txt", platform::EntryType::None, false},
      {"a look that fails", unseen, platform::EntryType::None, true},
  };
  for (const Case& c : cases) {
    for (const platform::Look look : {platform::look_at_path(c.path), platform::look_at_entry(c.path)}) {
      EXPECT_EQ(look.type, c.type) << c.what;
      EXPECT_EQ(look.failed(), c.failed) << c.what;
      EXPECT_EQ(look.nothing(), !c.failed && c.type == platform::EntryType::None) << c.what;
    }
  }
  EXPECT_EQ(platform::look_at_path(unseen).error, std::make_error_code(std::errc::io_error));
  // The two-answer names say a failed look as "nothing seen".
  EXPECT_FALSE(platform::seen_path(unseen));
  EXPECT_FALSE(platform::seen_entry(unseen));
  platform::fail_looks_for_tests(unseen, false);
  EXPECT_TRUE(platform::look_at_path(unseen).found());
}
#endif

TEST(DiskCalls, MakeFolderRemoveEntryAndSizes) {
  TempDir tmp;
  std::error_code ec;
  const fs::path made = tmp / "a" / "b" / "c";
  EXPECT_TRUE(platform::make_folders(made, ec)) << ec.message();
  EXPECT_TRUE(platform::make_folders(made, ec)) << "an existing folder is fine";
  EXPECT_TRUE(platform::seen_folder(made));

  EXPECT_TRUE(platform::make_folder(made / "d", ec));
  EXPECT_FALSE(platform::make_folder(made / "d", ec));
  EXPECT_FALSE(ec) << "a folder already there is no error";
  const fs::path file = tmp.write("a/file.bin", "12345");
  EXPECT_FALSE(platform::make_folder(file, ec));
  EXPECT_TRUE(ec) << "a file in the way is";
  EXPECT_FALSE(platform::make_folders(file / "below", ec));
  EXPECT_TRUE(ec);

  EXPECT_EQ(platform::file_size(file), 5u);
  EXPECT_FALSE(platform::file_size(made).has_value()) << "a folder has no file size";
  EXPECT_FALSE(platform::file_size(tmp / "missing").has_value());
  EXPECT_TRUE(platform::modified_time(file).has_value());
  EXPECT_TRUE(platform::seen_file(file));
  EXPECT_FALSE(platform::seen_folder(file));

  EXPECT_TRUE(platform::remove_entry(file, ec)) << ec.message();
  EXPECT_FALSE(platform::remove_entry(file, ec));
  EXPECT_FALSE(ec) << "nothing there is no error";
  EXPECT_FALSE(platform::remove_entry(tmp / "a", ec));
  EXPECT_TRUE(ec) << "a folder that is not empty stays";
  EXPECT_TRUE(platform::remove_entry(made / "d", ec)) << ec.message();
  EXPECT_FALSE(platform::seen_path(made / "d"));
}

TEST(DiskCalls, RemovingAFolderLinkLeavesWhatItLeadsTo) {
  TempDir tmp;
  if (test::under_wine()) GTEST_SKIP() << "Wine acts on the folder a link names (under Wine only)";
  tmp.write("target/keep.txt", "mine");
  if (!test::make_folder_link(tmp / "target", tmp / "link")) GTEST_SKIP() << "no folder links here";
  std::error_code ec;
  EXPECT_TRUE(platform::remove_entry(tmp / "link", ec)) << ec.message();
  EXPECT_FALSE(platform::seen_entry(tmp / "link"));
  EXPECT_EQ(test::read_text(tmp / "target" / "keep.txt"), "mine");
}

// A typed base folder may hold a ".." after a folder that does not exist yet: the linked folder
// after it must not be passed over as written. Each system either refuses the path (Linux, which
// finds nothing through a missing folder) or resolves it as it would open it (Windows, which takes
// the ".." away first): through the link, never to the link's own place.
TEST(ResolveLinks, ALinkAfterADotDotInTheMissingEndIsNeverPassedOver) {
  TempDir tmp;
  tmp.write("outside/keep.txt", "x");
  tmp.write("root/Data/plain.txt", "x");
  if (!test::make_folder_link(tmp / "outside", tmp / "root" / "Data" / "Interface"))
    GTEST_SKIP() << "no folder links here";
  const auto outside = platform::resolve_links(tmp / "outside");
  ASSERT_TRUE(outside);
  for (const fs::path& missing : {fs::path("missing") / "..", fs::path("missing") / "deeper" / ".." / ".."}) {
    SCOPED_TRACE(platform::utf8_of(missing));
    const auto resolved = platform::resolve_links(tmp / "root" / "Data" / missing / "Interface" / "new.txt");
#ifdef _WIN32
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, *outside / "new.txt");
#else
    EXPECT_FALSE(resolved) << platform::utf8_of(*resolved);
#endif
  }
}

// Mod files sit deep below the Documents folder: a tree past the old 260-character limit is made,
// written, listed, measured and removed like any other.
TEST(DiskCalls, PathsPastTheOldLengthLimitWork) {
  TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; platform::utf8_of(deep).size() < 320; ++i) deep /= "a-rather-long-folder-name-" + std::to_string(i);
  std::error_code ec;
  ASSERT_TRUE(platform::make_folders(deep, ec)) << ec.message();
  const fs::path file = deep / "textures.dds";
  ASSERT_TRUE(write_file_atomic(file, "pixels"));
  EXPECT_EQ(platform::file_size(file), 6u);
  EXPECT_TRUE(platform::seen_file(file));
  const auto files = list_files_relative(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("/textures.dds"));
  ASSERT_TRUE(platform::remove_tree(tmp.path() / "a-rather-long-folder-name-0", ec)) << ec.message();
  EXPECT_FALSE(platform::seen_entry(tmp.path() / "a-rather-long-folder-name-0"));
}

// A dead writer's temporary file goes however deep it lies and whatever mark it was left with
// (a read-only one too: Windows deletes no such file as it is), and the player's file beside it
// stays.
TEST(TempSweep, ADeadWritersReadOnlyLeftoverIsSweptAlsoPastTheOldLengthLimit) {
  TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; platform::utf8_of(deep).size() < 300; ++i)
    deep /= "a-rather-long-folder-name-" + std::to_string(i);
  std::error_code ec;
  ASSERT_TRUE(platform::make_folders(deep, ec)) << ec.message();
  const std::string leftover_name =
      "Skyrim.ini.tolvane-" + std::to_string(test::dead_process_id()) + "-1.tmp";
  const auto make = [](const fs::path& path, unsigned mode) {
    std::error_code error;
    platform::File file = platform::create_exclusive(path, mode, error);
    EXPECT_TRUE(file.is_open()) << error.message();
    EXPECT_TRUE(file.write_all("x", 1) && file.close());
  };
  const struct {
    const char* name;
    void (*sweep)(const fs::path& dir);
  } sweeps[] = {
      {"beside its target", [](const fs::path& dir) { platform::sweep_dead_temps(dir / "Skyrim.ini"); }},
      {"the whole folder", [](const fs::path& dir) { platform::sweep_dead_temps_in(dir); }},
  };
  for (const auto& sweep : sweeps) {
    for (const fs::path& dir : {tmp.path(), deep}) {
      SCOPED_TRACE(std::string(sweep.name) + ", " + std::to_string(platform::utf8_of(dir).size()) +
                   " characters");
      make(dir / leftover_name, 0444);
      make(dir / "Skyrim.ini", 0444);
      sweep.sweep(dir);
      EXPECT_FALSE(platform::seen_entry(dir / leftover_name));
      EXPECT_TRUE(platform::seen_file(dir / "Skyrim.ini"));
      ASSERT_TRUE(platform::add_permissions(dir / "Skyrim.ini", 0200, ec)) << ec.message();
      ASSERT_TRUE(platform::remove_entry(dir / "Skyrim.ini", ec)) << ec.message();
    }
  }
}

// Another account with write access to a folder being removed (a shared temporary folder) swaps
// a folder for a link after the walk listed it and before it is entered: the link is removed as
// itself, never followed, and what it leads to stays. The walk goes on with the rest.
TEST(RemoveTree, AFolderSwappedForALinkBeforeItIsEnteredIsRemovedAsALink) {
  TempDir tmp;
  tmp.write("home/.ssh/id_ed25519", "the player's key");
  tmp.write("home/notes.txt", "the player's");
  tmp.write("tree/a/file.txt", "x");
  tmp.write("tree/b/deeper/file.txt", "x");
  tmp.write("tree/c.txt", "x");
  // Read-only, as a game's files often are: Windows deletes no such file as it is.
  test::put_read_only_file(tmp / "tree" / "a" / "readonly.esp", "x");
  std::vector<std::string> entered;
  bool swapped = false;
  platform::before_entering_for_tests([&](const fs::path& folder) {
    entered.push_back(platform::utf8_of(folder.lexically_relative(tmp.path())));
    if (folder.filename() != "b") return;
    std::error_code ec;
    ASSERT_TRUE(platform::rename_path(folder, tmp / "b-moved", ec)) << ec.message();
    swapped = test::make_folder_link(tmp / "home", folder);
  });
  std::error_code ec;
  const bool removed = platform::remove_tree(tmp / "tree", ec);
  platform::before_entering_for_tests(nullptr);
  if (!swapped) GTEST_SKIP() << "no folder links here";
  if (test::under_wine()) {
    // Wine opens the folder a link leads to even when asked for the link itself: the opened
    // folder is not the one listed, and it is left, the refusal reported.
    EXPECT_FALSE(removed);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(platform::seen_entry(tmp / "tree" / "a"));
  } else {
    EXPECT_TRUE(removed) << ec.message();
    EXPECT_FALSE(platform::seen_entry(tmp / "tree"));
  }
  EXPECT_EQ(test::read_text(tmp / "home" / ".ssh" / "id_ed25519"), "the player's key");
  EXPECT_EQ(test::read_text(tmp / "home" / "notes.txt"), "the player's");
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<std::string>{platform::utf8_of(fs::path("tree") / "a"),
                                               platform::utf8_of(fs::path("tree") / "b")}));
}

// What the walk cannot remove as it finds it, the user's own read-only entries, it opens up through
// the handles it holds: a read-only file (Windows and Wine refuse to delete one; an ordinary
// account under Wine may not reopen one to clear its mark) and, here, folders without the write,
// search or read permission their emptying takes.
TEST(RemoveTree, TheUsersReadOnlyEntriesGoThroughTheWalksOwnHandles) {
  TempDir tmp;
  fs::create_directories(tmp / "tree" / "Data");
  test::put_read_only_file(tmp / "tree" / "Tolvane.esp", "plugin");
  test::put_read_only_file(tmp / "tree" / "Data" / "Skyrim.esm", "master");
  tmp.write("outside/keep.txt", "the player's");
  std::vector<std::pair<const char*, fs::perms>> closed;
  if (!test::kOnWindows) {
    closed = {{"read-and-search", fs::perms(0500)}, {"nothing", fs::perms(0)}, {"write-and-search", fs::perms(0300)},
              {"read-only-inside", fs::perms(0700)}};
    for (const auto& [name, mode] : closed) tmp.write(std::string("tree/") + name + "/file.txt", "x");
    fs::create_directories(tmp / "tree" / "read-only-inside" / "deeper");
    tmp.write("tree/read-only-inside/deeper/file.txt", "x");
    fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "read-and-search" / "link");
    fs::permissions(tmp / "tree" / "read-only-inside" / "deeper", fs::perms(0500));
    for (const auto& [name, mode] : closed) fs::permissions(tmp / "tree" / name, mode);
    fs::permissions(tmp / "outside", fs::perms(0500));
  }
  std::error_code ec;
  EXPECT_TRUE(platform::remove_tree(tmp / "tree", ec)) << ec.message();
  EXPECT_FALSE(platform::seen_entry(tmp / "tree"));
  EXPECT_EQ(test::read_text(tmp / "outside" / "keep.txt"), "the player's");
  if (!test::kOnWindows) {
    EXPECT_EQ(test::mode_of(tmp / "outside"), 0500u);
    fs::permissions(tmp / "outside", fs::perms(0700));
  }
}
// Another account swaps a read-only folder of the tree for a link to a read-only folder of the
// player's, after a listing said folder and before its permissions change: whenever the swap comes,
// what the link leads to keeps its permissions and its files, and the link goes as itself.
TEST(RemoveTree, AFolderSwappedForALinkBeforeItIsOpenedUpIsNeverOpenedUp) {
  TOLVANE_SKIP_ON_WINDOWS("folder permissions are POSIX modes");
  for (const int swap_at : {1, 2}) {  // the first time the remover means to enter it, or a later one
    SCOPED_TRACE("swapped at the remover's look number " + std::to_string(swap_at));
    TempDir tmp;
    tmp.write("home/.ssh/id_ed25519", "the player's key");
    fs::permissions(tmp / "home" / ".ssh", fs::perms(0500));
    tmp.write("tree/ro/sub/file.txt", "x");
    fs::permissions(tmp / "tree" / "ro" / "sub", fs::perms(0500));
    fs::permissions(tmp / "tree" / "ro", fs::perms(0500));
    int looks = 0;
    platform::before_entering_for_tests([&](const fs::path& folder) {
      if (folder.filename() != "sub" || ++looks != swap_at) return;
      const fs::path ro = folder.parent_path();
      const auto mode = fs::status(ro).permissions();
      fs::permissions(ro, fs::perms(0700));
      fs::permissions(folder, fs::perms(0700));
      fs::rename(folder, tmp / "sub-moved");
      fs::create_directory_symlink(tmp / "home" / ".ssh", folder);
      fs::permissions(ro, mode);
    });
    remove_tree(tmp / "tree");
    platform::before_entering_for_tests(nullptr);
    EXPECT_EQ(test::mode_of(tmp / "home" / ".ssh"), 0500u);
    EXPECT_EQ(test::read_text(tmp / "home" / ".ssh" / "id_ed25519"), "the player's key");
    EXPECT_FALSE(platform::seen_entry(tmp / "tree"));
    fs::permissions(tmp / "home" / ".ssh", fs::perms(0700));
    if (fs::exists(tmp / "sub-moved")) fs::permissions(tmp / "sub-moved", fs::perms(0700));
  }
}

// The emptied top is removed in its parent, held open since the walk began, and only while its
// name there still leads to the folder the walk emptied: an empty folder another account put in
// its place meanwhile stays, and the removal says so.
TEST(RemoveTree, TheEmptiedTopGoesOnlyWhileItsNameLeadsToIt) {
  TempDir tmp;
  tmp.write("tree/a/file.txt", "x");
  bool swapped = false;
  platform::before_entering_for_tests([&](const fs::path& folder) {
    std::error_code ec;
    swapped = platform::rename_path(folder.parent_path(), tmp / "tree-moved", ec) &&
              platform::make_folder(tmp / "tree", ec);
  });
  std::error_code ec;
  const bool removed = platform::remove_tree(tmp / "tree", ec);
  platform::before_entering_for_tests(nullptr);
  if (!swapped) GTEST_SKIP() << "the system renames no folder the walk holds open";
  EXPECT_FALSE(removed);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(platform::seen_plain_folder(tmp / "tree"));
  // Wine opens an entry relative to a folder handle by the name the folder had when it was
  // opened: there the moved folder's entries are not found, and stay.
  if (!test::under_wine()) {
    EXPECT_FALSE(platform::seen_entry(tmp / "tree-moved" / "a"));
  }
}
}  // namespace
}  // namespace tolvane
