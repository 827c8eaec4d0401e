// The three answers of a look on Windows: an entry, no entry (the system's "not found" and "path
// not found" alone) or a failed look, whose error is the system call's own.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {
namespace {

using wintest::Scratch;

TEST(Look, AFileAMissingFileAndAMissingFolderOnTheWay) {
  Scratch scratch;
  const fs::path file = scratch.dir() / L"SkyrimPrefs.ini";
  std::ofstream(file) << "[Display]\n";
  struct Case {
    const char* what;
    fs::path path;
    EntryType type;
  };
  const Case cases[] = {
      {"a file", file, EntryType::File},
      {"the file named in another case", scratch.dir() / L"skyrimprefs.INI", EntryType::File},
      {"a folder", scratch.dir(), EntryType::Folder},
      {"a missing file", scratch.dir() / L"missing.ini", EntryType::None},
      {"a missing folder on the way", scratch.dir() / L"nowhere" / L"file.ini", EntryType::None},
      {"a file on the way", file / L"below.ini", EntryType::None},
  };
  for (const Case& c : cases) {
    for (const Look look : {look_at_path(c.path), look_at_entry(c.path)}) {
      EXPECT_FALSE(look.failed()) << c.what << ": " << look.error.message();
      EXPECT_EQ(look.type, c.type) << c.what;
    }
  }
}

DWORD g_answer = ERROR_SUCCESS;
BOOL WINAPI failing_attributes(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID) {
  SetLastError(g_answer);
  return FALSE;
}

// Wine answers every look at a file it can reach; the system's other answers are given here. A
// failed look may pass when asked again (a drive or network that does not answer, a file another
// program holds) or is the path's own for good (denied, a name the system never takes).
TEST(Look, OnlyNotFoundAndPathNotFoundMeanNoEntry) {
  Scratch scratch;
  const fs::path file = scratch.dir() / L"controlmap.txt";
  std::ofstream(file) << "Forward\t0x11\n";
  struct Case {
    const char* what;
    DWORD error;
    bool no_entry;
    bool may_pass;
  };
  const Case cases[] = {
      {"not found", ERROR_FILE_NOT_FOUND, true, true},
      {"path not found", ERROR_PATH_NOT_FOUND, true, true},
      {"access denied", ERROR_ACCESS_DENIED, false, false},
      {"sharing violation", ERROR_SHARING_VIOLATION, false, true},
      {"lock violation", ERROR_LOCK_VIOLATION, false, true},
      {"network path gone", ERROR_BAD_NETPATH, false, true},
      {"network name deleted", ERROR_NETNAME_DELETED, false, true},
      {"unexpected network error", ERROR_UNEXP_NET_ERR, false, true},
      {"device not ready", ERROR_NOT_READY, false, true},
      {"I/O device error", ERROR_IO_DEVICE, false, true},
      {"a loop of links", ERROR_CANT_RESOLVE_FILENAME, false, false},
      {"name too long", ERROR_FILENAME_EXCED_RANGE, false, false},
      {"invalid name", ERROR_INVALID_NAME, false, false},
      {"bad path name", ERROR_BAD_PATHNAME, false, false},
  };
  for (const Case& c : cases) {
    for (const bool follow : {true, false}) {
      g_answer = c.error;
      std::error_code ec;
      EXPECT_FALSE(stat_file_with(file, follow, ec, failing_attributes)) << c.what;
      EXPECT_EQ(ec.value(), static_cast<int>(c.error)) << c.what;
      EXPECT_EQ(is_no_entry(ec), c.no_entry) << c.what;
      EXPECT_EQ(look_error_may_pass(ec), c.may_pass) << c.what;
    }
  }
  // The real calls' own answers for what is not there.
  std::error_code ec;
  EXPECT_FALSE(stat_file(scratch.dir() / L"missing.txt", true, ec));
  EXPECT_TRUE(is_no_entry(ec)) << ec.message();
  EXPECT_FALSE(stat_file(scratch.dir() / L"nowhere" / L"missing.txt", true, ec));
  EXPECT_TRUE(is_no_entry(ec)) << ec.message();
  EXPECT_TRUE(stat_file(file, true, ec));
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace tolvane::platform
