// A path resolved to the name the system gives it, also on a volume without a drive letter, and
// renames onto a link to a folder.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {
namespace {

using wintest::is_reparse_point;
using wintest::MadeLink;
using wintest::Scratch;

bool write_new(const fs::path& path) {
  std::error_code ec;
  File f = create_exclusive(path, 0644, ec);
  return f.is_open() && f.close();
}

TEST(ResolveLinks, MissingTailIsJoinedAsWrittenWithoutASeparatorAtTheEnd) {
  Scratch scratch;
  const auto real = resolve_links(scratch.dir());
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->has_filename()) << utf8_of(*real);
  const struct {
    fs::path missing, expected;
  } cases[] = {
      {scratch.dir() / L"missing.txt", *real / L"missing.txt"},
      {scratch.dir() / L"missing" / L"deeper.txt", *real / L"missing" / L"deeper.txt"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_links(c.missing);
    ASSERT_TRUE(resolved) << utf8_of(c.missing);
    EXPECT_EQ(resolved->native(), c.expected.native()) << utf8_of(c.missing);
  }
}

// A path on a share is normalised below \\server\share, never above it, as the system opens it
// (the C++ library would take it for a folder of the current drive). Nothing of this share exists.
TEST(ResolveLinks, DotDotOnAShareStopsAtTheShare) {
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"\\\\tolvane-nowhere.invalid\\share\\a\\..\\..\\..\\other\\file.txt",
       L"\\\\tolvane-nowhere.invalid\\share\\other\\file.txt"},
      {L"//tolvane-nowhere.invalid/share/./Data/../Data/Skyrim.esm.",
       L"\\\\tolvane-nowhere.invalid\\share\\Data\\Skyrim.esm."},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_links(fs::path(c.in));
    ASSERT_TRUE(resolved) << utf8_of(fs::path(c.in));
    EXPECT_EQ(resolved->native(), c.out);
  }
}

// A path with the \\?\ prefix is taken as written, ".." too: a ".." in its missing end would
// cancel a missing folder, and the link after it would be passed over.
TEST(ResolveLinks, ALinkAfterADotDotInAPrefixedPathIsNeverPassedOver) {
  Scratch scratch;
  fs::create_directories(scratch.dir() / L"Data");
  fs::create_directories(scratch.dir() / L"outside");
  MadeLink link(scratch.dir() / L"outside", scratch.dir() / L"Data" / L"Interface", MadeLink::Kind::ToFolder);
  if (!link.made()) GTEST_SKIP() << "no link to a folder can be made here";
  const fs::path prefixed = L"\\\\?\\" + scratch.dir().native();
  const auto resolved = resolve_links(prefixed / L"Data" / L"missing" / L".." / L"Interface" / L"new.txt");
  EXPECT_FALSE(resolved) << utf8_of(*resolved);
}

const std::wstring VOLUME = L"\\\\?\\Volume{5e1f0c2a-0000-0000-0000-100000000000}\\";

// What the system answers, given by the test: the final name in each volume form, the folders
// VOLUME is mounted at and the path the file was opened by. A volume without a drive letter: the
// system refuses the name with one for every file on it.
struct Answers {
  Answers(std::optional<std::wstring> dos, std::optional<std::wstring> nt = {},
          std::optional<std::wstring> guid = {}, std::vector<std::wstring> mounts = {},
          std::optional<fs::path> plain = {})
      : dos(std::move(dos)),
        nt(std::move(nt)),
        guid(std::move(guid)),
        mounts(std::move(mounts)),
        plain(std::move(plain)) {}
  std::optional<std::wstring> dos, nt, guid;
  std::vector<std::wstring> mounts;
  std::optional<fs::path> plain;

  NameAnswers seam() const {
    NameAnswers out;
    out.final_name = [this](DWORD form) -> std::optional<std::wstring> {
      switch (form) {
        case VOLUME_NAME_DOS:
          return dos;
        case VOLUME_NAME_NT:
          return nt;
        case VOLUME_NAME_GUID:
          return guid;
        default:
          return std::nullopt;
      }
    };
    // C: as the mount manager gives it, R: given by hand to a RAM disk, S: a folder given a letter.
    out.letter_device = [](wchar_t letter) -> std::optional<std::wstring> {
      switch (letter) {
        case L'C':
          return L"\\Device\\HarddiskVolume3";
        case L'R':
          return L"\\Device\\ImDisk0";
        case L'S':
          return L"\\??\\C:\\Games";
        default:
          return std::nullopt;
      }
    };
    out.mount_points = [this](const std::wstring& volume) {
      return volume == VOLUME ? mounts : std::vector<std::wstring>{};
    };
    if (plain) out.plain_path = [this] { return plain; };
    return out;
  }
};

TEST(NameOfOpenFile, VolumeWithoutADriveLetterStillGivesAPathWindowsOpens) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* what;
    Answers answers;
    std::optional<std::wstring> expected;
  } cases[] = {
      {"a drive letter",
       {L"\\\\?\\C:\\Games\\Skyrim", L"\\Device\\HarddiskVolume3\\Games\\Skyrim", VOLUME + L"Games\\Skyrim"},
       L"C:\\Games\\Skyrim"},
      {"a share", {L"\\\\?\\UNC\\nas\\games\\Skyrim"}, L"\\\\nas\\games\\Skyrim"},
      {"no letter, no reparse point on the path",
       {none, L"\\Device\\ImDisk0\\Skyrim", none, {}, fs::path(L"R:\\Skyrim")},
       L"R:\\Skyrim"},
      {"a letter given by hand", {none, L"\\Device\\ImDisk0\\Games\\Skyrim"}, L"R:\\Games\\Skyrim"},
      {"a letter given by hand, its root", {none, L"\\Device\\ImDisk0\\"}, L"R:\\"},
      {"a device whose name only begins like a lettered one", {none, L"\\Device\\ImDisk01\\Skyrim"}, none},
      {"mounted at a folder",
       {none, L"\\Device\\HarddiskVolume9\\Skyrim", VOLUME + L"Skyrim", {L"C:\\mnt\\ram\\"}},
       L"C:\\mnt\\ram\\Skyrim"},
      {"mounted at a folder, its root",
       {none, L"\\Device\\HarddiskVolume9\\", VOLUME, {L"C:\\mnt\\ram\\"}},
       L"C:\\mnt\\ram"},
      {"mounted nowhere",
       {none, L"\\Device\\HarddiskVolume9\\Skyrim", VOLUME + L"Skyrim"},
       VOLUME + L"Skyrim"},
      {"no name at all", {none}, none},
  };
  for (const Case& c : cases) {
    const auto got = name_of_open_file(c.answers.seam());
    EXPECT_EQ(got ? std::optional<std::wstring>(got->native()) : none, c.expected) << c.what;
  }
}

// The system's own answers but the one with the drive letter: its other names lead back to the
// same file.
TEST(NameOfOpenFile, WithoutTheLetteredNameTheSystemsOtherNamesLeadToTheSameFile) {
  Scratch scratch;
  const fs::path file = scratch.dir() / L"Skyrim.esm";
  ASSERT_TRUE(write_new(file));
  HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  NameAnswers answers = name_answers_of(h);
  const auto lettered = name_of_open_file(answers);
  const auto system_final_name = answers.final_name;
  answers.final_name = [&](DWORD form) {
    return form == VOLUME_NAME_DOS ? std::nullopt : system_final_name(form);
  };
  const auto other = name_of_open_file(answers);
  CloseHandle(h);
  ASSERT_TRUE(lettered);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->native(), lettered->native());
}

// Nothing takes the place of a link to a folder: refused at once, the link and the folder it
// leads to as they were.
TEST(RenamePath, OntoALinkToAFolderIsRefusedAtOnce) {
  Scratch scratch;
  const fs::path folder = scratch.dir() / L"Data elsewhere";
  const fs::path link = scratch.dir() / L"Data";
  const fs::path temp = scratch.dir() / L"Data.1-1.tmp";
  fs::create_directories(folder);
  ASSERT_TRUE(write_new(folder / L"mod.esp"));
  MadeLink made(folder, link, MadeLink::Kind::ToFolder);
  if (!made.made()) GTEST_SKIP() << "no link to a folder can be made here";
  ASSERT_TRUE(write_new(temp));
  for (auto put : {&rename_path, &replace_file}) {
    std::error_code ec;
    EXPECT_FALSE(put(temp, link, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::is_a_directory)) << ec.message();
    EXPECT_TRUE(is_reparse_point(link));
    EXPECT_TRUE(fs::exists(folder / L"mod.esp"));
    EXPECT_TRUE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace tolvane::platform
