#include "core/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/support.hpp"

namespace tolvane {
namespace {

using test::TempDir;

struct HostilePath {
  const char* name;
  std::string relative;
};

TEST(JoinChecked, RefusesEveryHostilePath) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "inside");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root / "escape");
  fs::create_directory_symlink(root / "inside", root / "harmless");

  const std::vector<HostilePath> cases = {
      {"absolute", "/etc/passwd"},
      {"backslash absolute", "\\Windows\\system32"},
      {"drive letter", "C:\\x"},
      {"drive letter forward", "C:/x"},
      {"bare drive", "C:"},
      {"stream name", "file.txt:secret"},
      {"parent backslash", "..\\x"},
      {"parent late", "a/../../x"},
      {"parent only", ".."},
      {"NUL", std::string("a\0b", 3)},
      {"newline", "a\nb"},
      {"escape char", "a\x1b[31mb"},
      {"DEL", "a\x7f"},
      {"through outside link", "escape/evil.txt"},
      {"the outside link itself", "escape"},
      {"empty", ""},
      {"only dots", "./."},
  };
  for (const auto& c : cases) {
    auto r = join_checked(root, c.relative);
    EXPECT_FALSE(r.ok()) << c.name << " gave " << (r.ok() ? r.value().string() : "");
  }
  EXPECT_FALSE(fs::exists(tmp / "outside" / "evil.txt"));
}

TEST(JoinChecked, JoinsPlainPathsWithEitherSeparator) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "inside");
  fs::create_directory_symlink(root / "inside", root / "harmless");

  struct Case {
    std::string relative;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"Data/Textures/x.dds", root / "Data" / "Textures" / "x.dds"},
      {"Data\\Meshes\\y.nif", root / "Data" / "Meshes" / "y.nif"},
      {"a//./b/", root / "a" / "b"},
      {"harmless/z.txt", root / "harmless" / "z.txt"},
      {"x..y", root / "x..y"},
  };
  for (const auto& c : cases) {
    auto r = join_checked(root, c.relative);
    ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.relative;
  }
}

TEST(JoinRelativePath, NeverLeavesTheBase) {
  const fs::path base = "/base";
  EXPECT_EQ(join_relative_path(base, "Data/Textures/x.dds"), base / "Data" / "Textures" / "x.dds");
  EXPECT_EQ(join_relative_path(base, "../x"), base / "x");
  EXPECT_EQ(join_relative_path(base, "C:/x"), base / "x");
  EXPECT_EQ(join_relative_path(base, "a//b"), base / "a" / "b");
}

TEST(SingleComponent, AcceptsOnlyOnePlainName) {
  EXPECT_TRUE(is_single_component("Skyrim.esm"));
  EXPECT_TRUE(is_single_component("mod name (v1.2)"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "C:", "x\ny", std::string("a\0", 2)}) {
    EXPECT_FALSE(is_single_component(bad)) << bad;
  }
}

TEST(FindEntryNocase, FindsAnyCase) {
  TempDir tmp;
  tmp.write("SkyrimSE.exe", "x");
  EXPECT_EQ(find_entry_nocase(tmp.path(), "skyrimse.EXE"), tmp / "SkyrimSE.exe");
  EXPECT_EQ(find_entry_nocase(tmp.path(), "missing.exe"), std::nullopt);
  EXPECT_EQ(find_entry_nocase(tmp.path(), "../x"), std::nullopt);
}

TEST(ListFilesRelative, ListsFilesAndLinksButNeverEntersLinks) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  tmp.write("root/a.txt", "a");
  tmp.write("root/sub/b.txt", "b");
  tmp.write("root/sub/deeper/c.txt", "c");
  fs::create_directories(root / "empty");
  tmp.write("elsewhere/hidden.txt", "h");
  fs::create_directory_symlink(tmp / "elsewhere", root / "link");
  fs::create_directory_symlink(root, root / "sub" / "loop");

  auto files = list_files_relative(root);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "link", "sub/b.txt", "sub/deeper/c.txt", "sub/loop"}));
  EXPECT_TRUE(list_files_relative(tmp / "missing").empty());
}

TEST(ListFilesRelative, EntersFoldersWhoseNamesHoldColonsOrBackslashes) {
  // Legal folder names here; reading them as separators or drive letters would list the wrong
  // folder (for "a:b", the root again and again without end).
  TOLVANE_SKIP_ON_WINDOWS("colons and backslashes are not legal in Windows file names");
  TempDir tmp;
  tmp.write("root/a:b/c.txt", "c");
  tmp.write("root/x\\y/d.txt", "d");
  auto files = list_files_relative(tmp / "root");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a:b/c.txt", "x\\y/d.txt"}));
}

TEST(RemoveTree, RemovesATopLevelLinkButNotItsTarget) {
  TempDir tmp;
  tmp.write("target/keep.txt", "keep");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  remove_tree(tmp / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_EQ(test::read_text(tmp / "target" / "keep.txt"), "keep");
}

TEST(RemoveTree, RemovesLockedFoldersAndIgnoresMissingPaths) {
  TempDir tmp;
  tmp.write("tree/sub/file.txt", "x");
  tmp.write("outside/keep.txt", "keep");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "inner-link");
  fs::permissions(tmp / "tree" / "sub/file.txt", fs::perms::owner_read, fs::perm_options::replace);
  fs::permissions(tmp / "tree" / "sub", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);
  remove_tree(tmp / "tree");
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep.txt"));
  remove_tree(tmp / "never-there");  // must simply return
}

TEST(FileHash, DigestOfKnownContentAndMissingFile) {
  TempDir tmp;
  const auto p = tmp.write("abc.txt", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(file_sha256_hex(p).value(), abc);
  EXPECT_EQ(sha256_hex("abc"), abc);
  EXPECT_FALSE(file_sha256_hex(tmp / "missing").ok());
  EXPECT_EQ(cached_file_hash(tmp / "missing").error().message, "unreadable");
}

// The digest is reused only for the same, untouched file: an edit that keeps size and
// modification time, or another file put in its place, is hashed again.
TEST(FileHashCache, ReusedOnlyWhileTheFileIsUntouched) {
  file_hash_cache_reset_for_tests();
  TempDir tmp;
  const auto p = tmp.write("f.bin", "first");
  const auto first = cached_file_hash(p).value();
  EXPECT_EQ(cached_file_hash(p).value(), first);

  test::edit_keeping_size_and_time(p, "other");
  EXPECT_EQ(cached_file_hash(p).value(), sha256_hex("other"));

  const auto time = fs::last_write_time(p);
  const auto replacement = tmp.write("new.bin", "third");
  fs::last_write_time(replacement, time);
  fs::rename(replacement, p);
  EXPECT_EQ(fs::last_write_time(p), time);
  EXPECT_EQ(cached_file_hash(p).value(), sha256_hex("third"));
  file_hash_cache_reset_for_tests();
}

TEST(WriteFileAtomic, ReplacesTheFileLeavesNoTempAndHonoursOwnerOnly) {
  TempDir tmp;
  const auto target = tmp / "data" / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}", true).ok());
  EXPECT_EQ(test::read_text(target), "{\"a\":1}");
  EXPECT_EQ(list_files_relative(tmp / "data"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(test::mode_of(target) & 0777, 0600u);

  // A target that is a folder fails with the system's text and leaves nothing behind.
  fs::create_directories(tmp / "dir" / "taken");
  EXPECT_FALSE(write_file_atomic(tmp / "dir" / "taken", "x").ok());
  EXPECT_EQ(list_files_relative(tmp / "dir"), std::vector<std::string>{});
}

TEST(JsonToString, OnlyTextsAndWholeNumbers) {
  using nlohmann::json;
  EXPECT_EQ(json_to_string(json(42)), "42");
  EXPECT_EQ(json_to_string(json(-7)), "-7");
  EXPECT_EQ(json_to_string(json("abc")), "abc");
  EXPECT_EQ(json_to_string(json(9223372036854775807LL)), "9223372036854775807");
  EXPECT_EQ(json_to_string(json(18446744073709551615ULL)), std::nullopt);
  for (const json& v : {json(4.5), json(true), json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(json_to_string(v), std::nullopt) << v.dump();
  }
}

}  // namespace
}  // namespace tolvane
