/*
 * Tries small pieces of the install pipeline one at a time: reading the force flag, joining
 * warnings into a result, resolving relative path texts under a root, deleting used archives and
 * clearing the busy flag. The file tests build real trees in temporary folders and then look at
 * what is left on disk. A second temporary folder stands for places outside the root, so a wrong
 * step shows up as a file missing there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/install_flags.hpp"
#include "install/check.hpp"
#include "install/finish.hpp"
#include "install/pipeline.hpp"
#include "install/prepare.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them and would fail without a
// word. The default text is one byte long, and the size check in RefusesLinkedFolders relies on
// that.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(InstallStart, ForceOnlyForModlistWithBooleanTrue) {
  EXPECT_TRUE(install_force_of("modlist", json{{"force", true}}));
  EXPECT_FALSE(install_force_of("auto", json{{"force", true}}));
  EXPECT_FALSE(install_force_of("modlist", json{{"force", "true"}}));
  EXPECT_FALSE(install_force_of("Modlist", json{{"force", true}}));
  EXPECT_FALSE(install_force_of("modlist", json::array()));
}

TEST(InstallResult, WarningsJoin) {
  // With nothing to tell, the result is JSON null and not an empty text.
  EXPECT_TRUE(join_warnings({}, std::nullopt).is_null());
  EXPECT_EQ(join_warnings({"first", "second"}, std::nullopt), "first | second");
  EXPECT_EQ(join_warnings({"first"}, std::string("extra")), "first | extra");
  // The comparison with fixed text works because nlohmann's default object keeps its keys sorted.
  EXPECT_EQ(install_result(true, 3, nullptr).dump(), R"({"modsTotal":3,"success":true,"upToDate":true,"warning":null})");
}

// Reads of the player's files never leave the root, in either system's spelling of a path.
TEST(SafeTree, RefusesUnsafeTexts) {
  test::TempDir root;
  touch(root / "Data/real/a.esp");
  SafeTree tree(root / "Data");
  EXPECT_EQ(tree.path("real/a.esp"), root / "Data" / "real" / "a.esp");
  EXPECT_EQ(tree.path("real\\a.esp"), root / "Data" / "real" / "a.esp");
  // Refusal goes by the text and not by where it ends up: "../Data/real/a.esp" would lead back
  // into the root and is refused all the same. "C:win.ini" has no slash, but on Windows it is
  // relative to the current folder of drive C.
  for (const char* bad : {"../Data/real/a.esp", "..\\Data\\real\\a.esp", "real/../../x.esp", "real\\..\\..\\x.esp",
                          "/etc/passwd", "\\Windows\\win.ini", "\\\\server\\share\\a.esp", "C:\\Windows\\win.ini",
                          "C:win.ini", "C:/Windows/win.ini", "a.esp:stream", "real/a.esp\n", ""}) {
    EXPECT_FALSE(tree.path(bad)) << bad;
  }
}

// Nor do they pass through a link below the root.
TEST(SafeTree, RefusesLinkedFolders) {
  TOLVANE_SKIP_ON_WINDOWS("it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  test::TempDir root, outside;
  touch(outside / "secret.esp");
  touch(root / "Data/real/a.esp");
  fs::create_directory_symlink(outside.path(), root / "Data/linked");
  fs::create_symlink(outside / "secret.esp", root / "Data/file-link.esp");
  SafeTree tree(root / "Data");
  EXPECT_TRUE(tree.path("real/a.esp"));
  EXPECT_FALSE(tree.path("linked/secret.esp"));
  // A link as the last part gets through path(), unlike a linked folder on the way. A caller must
  // therefore still ask regular_file_size before it reads the file.
  auto link = tree.path("file-link.esp");
  ASSERT_TRUE(link);
  EXPECT_FALSE(regular_file_size(*link));  // a link is never taken for the file
  EXPECT_EQ(regular_file_size(root / "Data/real/a.esp"), 1u);
}

// Only plain files really inside the downloads folder are deleted: a located path that leaves it
// by "..", or lies elsewhere, stays.
TEST(DownloadCleanup, DeletesOnlyInsideTheDownloadsFolder) {
  test::TempDir base, outside;
  const fs::path downloads = base / "downloads";
  touch(downloads / "a.7z");
  touch(downloads / "a.7z.meta");
  touch(downloads / "b.7z");
  touch(outside / "keep.7z");
  touch(outside / "keep.7z.meta");
  touch(base / "sibling.7z");
  const std::map<std::string, fs::path> located = {
      {"a", downloads / "a.7z"},
      {"a-again", downloads / "." / "a.7z"},
      {"b", downloads / "b.7z"},
      {"up", downloads / ".." / "sibling.7z"},
      {"out", outside / "keep.7z"},
  };
  // "a" and "a-again" spell the same file differently, so it counts once, and the .meta file that
  // goes with it is not counted: a.7z and b.7z make 2.
  EXPECT_EQ(delete_used_downloads(located, downloads), 2u);
  EXPECT_FALSE(fs::exists(downloads / "a.7z"));
  EXPECT_FALSE(fs::exists(downloads / "a.7z.meta"));
  EXPECT_FALSE(fs::exists(downloads / "b.7z"));
  EXPECT_TRUE(fs::exists(base / "sibling.7z"));
  EXPECT_TRUE(fs::exists(outside / "keep.7z"));
  EXPECT_TRUE(fs::exists(outside / "keep.7z.meta"));
}

// A located path that is a link, or passes through one, stays, and so does what it points at.
TEST(DownloadCleanup, NeverDeletesThroughALink) {
  TOLVANE_SKIP_ON_WINDOWS("it makes symbolic links, which Windows allows only with a privilege and Wine not at all");
  test::TempDir base, outside;
  const fs::path downloads = base / "downloads";
  touch(outside / "keep.7z");
  touch(outside / "keep.7z.meta");
  fs::create_directories(downloads);
  fs::create_symlink(outside / "keep.7z", downloads / "link.7z");
  fs::create_directory_symlink(outside.path(), downloads / "dirlink");
  const std::map<std::string, fs::path> located = {
      {"link", downloads / "link.7z"},
      {"through", downloads / "dirlink" / "keep.7z"},
  };
  EXPECT_EQ(delete_used_downloads(located, downloads), 0u);
  EXPECT_TRUE(fs::exists(outside / "keep.7z"));
  EXPECT_TRUE(fs::exists(outside / "keep.7z.meta"));
  // This asks about the link itself, since fs::exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(downloads / "link.7z"));
}

TEST(InstallBusy, ReleasedByTheTaskEnd) {
  test::Sandbox sandbox;
  // The flag outlives a single task, so a cancelled one has to clear it as well, or it would stay
  // set after the task is gone.
  INSTALL_BUSY.store(true);
  finish_install_task(PipelineOutcome(fail("Cancelled")));
  EXPECT_FALSE(INSTALL_BUSY.load());
}

}  // namespace
}  // namespace tolvane
