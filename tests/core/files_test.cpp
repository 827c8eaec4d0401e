#include "core/files.hpp"
#include "core/safe_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/messages.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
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

  std::vector<HostilePath> cases = {
      {"absolute", "/etc/passwd"},
      {"backslash absolute", "\\Windows\\system32"},
      {"drive letter", "C:\\x"},
      {"drive letter forward", "C:/x"},
      {"bare drive", "C:"},
      {"drive root", "C:\\"},
      {"drive relative inside", "a/C:x"},
      {"UNC share", "\\\\server\\share\\x"},
      {"UNC forward", "//server/share/x"},
      {"device namespace", "\\\\?\\C:\\x"},
      {"device namespace dot", "\\\\.\\pipe\\x"},
      {"stream name", "file.txt:secret"},
      {"stream of a folder", "a/b::$DATA"},
      {"parent backslash", "..\\x"},
      {"parent late", "a/../../x"},
      {"parent only", ".."},
      {"NUL", std::string("a\0b", 3)},
      {"newline", "a\nb"},
      {"escape char", "a\x1b[31mb"},
      {"DEL", "a\x7f"},
      {"empty", ""},
      {"only dots", "./."},
  };
  // The join that leaves links unresolved refuses the same spellings.
  for (const auto& c : cases) EXPECT_FALSE(join_lexical(root, c.relative).ok()) << c.name;
  // A folder link (on Windows a junction, under Wine a host link) that leads out of the root.
  fs::create_directories(tmp / "outside");
  if (test::make_folder_link(tmp / "outside", root / "escape")) {
    cases.push_back({"through outside link", "escape/evil.txt"});
    cases.push_back({"the outside link itself", "escape"});
  }
  // A link leading nowhere yet: whatever appears where it points later would take the write.
  if (test::links_possible()) {
    fs::create_symlink(tmp / "not-yet", root / "dangling");
    cases.push_back({"through a link leading nowhere", "dangling/evil.txt"});
    cases.push_back({"the link leading nowhere itself", "dangling"});
  }
  for (const auto& c : cases) {
    auto r = join_checked(root, c.relative);
    EXPECT_FALSE(r.ok()) << c.name << " gave " << (r.ok() ? r.value().string() : "");
  }
  EXPECT_FALSE(fs::exists(tmp / "outside" / "evil.txt"));
}

// Names Windows alters: a device name opens the device, and a trailing dot or space is dropped, so
// ".. " is the parent folder there. On Linux each is a plain file name and stays one.
TEST(JoinChecked, NamesWindowsAltersAreRefusedThereOnly) {
  TempDir tmp;
  const std::vector<std::string> names = {
      "CON", "nul", "Aux.txt", "COM1", "lpt9.log", "PRN .ini", "com\xC2\xB9", "conin$", "a/NUL/b",
      ".. ", "... ", "a/.. /b", "name.", "Data /x.esm",
  };
  for (const auto& name : names) {
    EXPECT_EQ(join_checked(tmp.path(), name).ok(), !test::kOnWindows) << name;
    EXPECT_EQ(join_lexical(tmp.path(), name).ok(), !test::kOnWindows) << name;
  }
  for (const std::string name : {"CON", "Aux.txt", "name.", ".. "}) {
    EXPECT_EQ(is_single_component(name), !test::kOnWindows) << name;
  }
  for (const std::string plain : {"console.txt", "COM10", "nullable", "lpt", "x..y", "Skyrim.esm"}) {
    EXPECT_TRUE(join_checked(tmp.path(), plain).ok()) << plain;
    EXPECT_TRUE(is_single_component(plain)) << plain;
  }
}

TEST(JoinChecked, JoinsPlainPathsWithEitherSeparator) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "inside");

  struct Case {
    std::string relative;
    fs::path expected;
  };
  std::vector<Case> cases = {
      {"Data/Textures/x.dds", root / "Data" / "Textures" / "x.dds"},
      {"Data\\Meshes\\y.nif", root / "Data" / "Meshes" / "y.nif"},
      {"a//./b/", root / "a" / "b"},
      {"x..y", root / "x..y"},
  };
  if (test::make_folder_link(root / "inside", root / "harmless"))
    cases.push_back({"harmless/z.txt", root / "harmless" / "z.txt"});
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

// "Try again once the drive answers" is said where trying again may help; a path the system
// refuses every time is said to be unusable, with the system's reason. The same classes from
// Linux's errno and Windows' error codes.
TEST(LookFailed, AdviceFollowsTheClassOfTheSystemsError) {
  struct Case {
    const char* what;
    std::errc here;
    int on_windows;
    bool may_pass;
  };
  const std::vector<Case> cases = {
      {"I/O error", std::errc::io_error, 1117 /* ERROR_IO_DEVICE */, true},
      {"drive not ready", std::errc::no_such_device, 21 /* ERROR_NOT_READY */, true},
      {"network gone", std::errc::network_unreachable, 64 /* ERROR_NETNAME_DELETED */, true},
      {"network path", std::errc::timed_out, 53 /* ERROR_BAD_NETPATH */, true},
      {"sharing violation", std::errc::device_or_resource_busy, 32 /* ERROR_SHARING_VIOLATION */, true},
      {"a loop of links", std::errc::too_many_symbolic_link_levels, 1921 /* ERROR_CANT_RESOLVE_FILENAME */, false},
      {"name too long", std::errc::filename_too_long, 206 /* ERROR_FILENAME_EXCED_RANGE */, false},
      {"invalid name", std::errc::illegal_byte_sequence, 123 /* ERROR_INVALID_NAME */, false},
      {"access denied", std::errc::permission_denied, 5 /* ERROR_ACCESS_DENIED */, false},
  };
  const fs::path file = fs::path("Data") / "SKSE" / "hotkeys.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::error_code ec(test::kOnWindows ? c.on_windows : static_cast<int>(c.here), std::system_category());
    EXPECT_EQ(platform::look_error_may_pass(ec), c.may_pass);
    const std::string message = look_failed(file, ec).message;
    const MessageParams params{{"file", platform::utf8_of(file)}, {"error", ec.message()}};
    EXPECT_EQ(message, translate(c.may_pass ? "game.lookFailed" : "game.lookRefused", params));
    EXPECT_EQ(message.find("once the drive answers") != std::string::npos, c.may_pass) << message;
    EXPECT_NE(message.find(ec.message()), std::string::npos) << message;
  }
}

TEST(FindEntryNocase, FindsAnyCase) {
  TempDir tmp;
  tmp.write("SkyrimSE.exe", "x");
  // Windows may hand back the name as asked: the same file there, whatever the case.
  const auto found = find_entry_nocase(tmp.path(), "skyrimse.EXE");
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, tmp / "SkyrimSE.exe"));
  EXPECT_EQ(find_entry_nocase(tmp.path(), "missing.exe"), std::nullopt);
  EXPECT_EQ(find_entry_nocase(tmp.path(), "../x"), std::nullopt);
}

TEST(ListFilesRelative, ListsFilesAndLinksButNeverEntersLinks) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  TempDir tmp;
  const fs::path root = tmp / "root";
  tmp.write("root/a.txt", "a");
  tmp.write("root/sub/b.txt", "b");
  tmp.write("root/sub/deeper/c.txt", "c");
  fs::create_directories(root / "empty");
  tmp.write("elsewhere/hidden.txt", "h");
  ASSERT_TRUE(test::make_folder_link(tmp / "elsewhere", root / "link"));
  ASSERT_TRUE(test::make_folder_link(root, root / "sub" / "loop"));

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

// Links inside the tree and the tree itself a link: players keep game folders on other drives so.
TEST(RemoveTree, RemovesLinksAsThemselvesAndNeverEntersThem) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  TempDir tmp;
  tmp.write("target/keep.txt", "keep");
  tmp.write("target/sub/deeper.txt", "keep");
  tmp.write("tree/own.txt", "ours");
  tmp.write("tree/sub/own.txt", "ours");
  ASSERT_TRUE(test::make_folder_link(tmp / "target", tmp / "tree" / "sub" / "Textures"));
  ASSERT_TRUE(test::make_folder_link(tmp / "target", tmp / "link"));

  remove_tree(tmp / "tree");
  remove_tree(tmp / "link");
  EXPECT_EQ(test::read_text(tmp / "target" / "keep.txt"), "keep");
  EXPECT_EQ(test::read_text(tmp / "target" / "sub" / "deeper.txt"), "keep");
  EXPECT_FALSE(platform::seen_entry(tmp / "tree" / "own.txt"));
  EXPECT_FALSE(platform::seen_entry(tmp / "tree" / "sub" / "own.txt"));
  // Wine would delete the folder a link names instead of the link: there the links stay.
  if (test::under_wine()) return;
  EXPECT_FALSE(platform::seen_entry(tmp / "tree"));
  EXPECT_FALSE(platform::seen_entry(tmp / "link"));
}

TEST(RemoveTree, RemovesLockedFoldersAndIgnoresMissingPaths) {
  TempDir tmp;
  tmp.write("tree/sub/file.txt", "x");
  tmp.write("outside/keep.txt", "keep");
  if (test::links_possible()) fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "inner-link");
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
  if (!test::kOnWindows) {
    EXPECT_EQ(test::mode_of(target) & 0777, 0600u);
  }

  // A target that is a folder fails with the system's text and leaves nothing behind.
  fs::create_directories(tmp / "dir" / "taken");
  EXPECT_FALSE(write_file_atomic(tmp / "dir" / "taken", "x").ok());
  EXPECT_EQ(list_files_relative(tmp / "dir"), std::vector<std::string>{});
}

// Windows refuses to replace a file that another program holds open without sharing its deletion
// (as the C runtime's own streams open files): the write fails with the system's reason after its
// retries, and the old file stays whole. Elsewhere the replace goes through.
TEST(WriteFileAtomic, ATargetHeldOpenIsReportedAndKeptWhole) {
  TempDir tmp;
  const auto target = tmp / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"old\":1}").ok());
  {
    std::ifstream held(target, std::ios::binary);
    ASSERT_TRUE(held.is_open());
    const Status written = write_file_atomic(target, "{\"new\":2}");
    EXPECT_EQ(written.ok(), !test::kOnWindows);
    if (!written.ok()) {
      EXPECT_FALSE(written.error().message.empty());
    }
  }
  EXPECT_EQ(test::read_text(target), test::kOnWindows ? "{\"old\":1}" : "{\"new\":2}");
  EXPECT_EQ(list_files_relative(tmp.path()), std::vector<std::string>{"config.json"});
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
