// Files and paths on Windows: UTF-8 names end to end, the replace that takes an existing
// file's place (also while another handle holds it), reserved device names and long paths.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/safe_read.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using wintest::Scratch;

bool write_new(const fs::path& path, const std::string& content) {
  std::error_code ec;
  File f = create_exclusive(path, 0644, ec);
  return f.is_open() && f.write_all(content.data(), content.size()) && f.close();
}

std::string read_back(const fs::path& path) {
  std::string error;
  return read_regular_file(path, 1 << 20, false, &error).value_or("<unreadable: " + error + ">");
}

// Makes a file by its exact name, as another tool does: the system's clean-up of the name is
// passed over, so a name it would alter is made as written.
bool write_by_exact_name(const std::wstring& exact, const std::string& content) {
  HANDLE h = CreateFileW(exact.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) &&
                  wrote == content.size();
  CloseHandle(h);
  return ok;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(utf8_of(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Utf8Paths, TextAndPathRoundTripWithTheRightUtf16Units) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"C:\\Users\\J\xC3\xB6rg\\Spiele\\", L"C:\\Users\\J\u00f6rg\\Spiele\\"},
      {"caf\xC3\xA9", L"caf\u00e9"},  // four units, never five
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.esp", L"\u65e5\u672c\u8a9e.esp"},
      {"\xF0\x9F\x8E\xAE", L"\xD83C\xDFAE"},  // outside the BMP: a surrogate pair
      {"", L""},
  };
  for (const Case& c : cases) {
    const fs::path p = path_from_utf8(c.utf8);
    EXPECT_EQ(p.native(), c.wide) << c.utf8;
    EXPECT_EQ(utf8_of(p), c.utf8);
  }
}

TEST(LowerCase, CodePointsLowerByTheSystemsTables) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},         {U'a', U'a'},           {U'1', U'1'},          {U'\u00c4', U'\u00e4'},
      {U'\u00d8', U'\u00f8'}, {U'\u03a3', U'\u03c3'}, {U'\u0416', U'\u0436'}, {U'\U00010400', U'\U00010428'},
      {U'\u65e5', U'\u65e5'}, {U'\U0010FFFF', U'\U0010FFFF'}, {0x110000, 0x110000},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(to_lower_code_point(in)), static_cast<std::uint32_t>(out)) << std::hex << static_cast<std::uint32_t>(in);
}

// The player's game folder under a profile with a non-ASCII name, in Wine's own C: drive.
class GameFolderTest : public ::testing::Test {
 protected:
  GameFolderTest() {
    fs::create_directories(spiele_);
  }
  const fs::path spiele_ = path_from_utf8("C:\\Users\\J\xC3\xB6rg\\Spiele");
  Scratch game_{spiele_};
  const std::string mod_ = "Drachenj\xC3\xA4ger \xE2\x80\x93 \xC3\x9C" "berarbeitung \xC3\x86\xC3\x98\xC3\x85.esp";
};

TEST_F(GameFolderTest, ModFileIsCreatedReplacedReadAndListedUnderItsOwnName) {
  const fs::path target = game_.dir() / path_from_utf8(mod_);
  const fs::path temp = game_.dir() / path_from_utf8(mod_ + ".1-1.tmp");
  std::error_code ec;

  ASSERT_TRUE(write_new(temp, "first"));
  ASSERT_TRUE(replace_file(temp, target, ec)) << ec.message();
  EXPECT_EQ(read_back(target), "first");

  ASSERT_TRUE(write_new(temp, "second, longer"));
  ASSERT_TRUE(replace_file(temp, target, ec)) << ec.message();
  EXPECT_EQ(read_back(target), "second, longer");
  EXPECT_EQ(names_in(game_.dir()), std::vector<std::string>{mod_});

  const auto st = stat_file(target, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileStat::Kind::Regular);
  EXPECT_EQ(st->size, 14u);
  File f = open_regular_file(target, false, nullptr);
  ASSERT_TRUE(f.is_open());
  char part[6] = {};
  EXPECT_EQ(f.read_at(8, part, 6), 6);
  EXPECT_EQ(std::string(part, 6), "longer");
  EXPECT_EQ(f.size(), std::optional<std::uint64_t>(14));
}

TEST_F(GameFolderTest, StatGivesTheWriteTimeOnTheSystemClockAndTheReadOnlyBit) {
  const fs::path target = game_.dir() / path_from_utf8(mod_);
  ASSERT_TRUE(write_new(target, "abc"));
  // 2024-01-02 03:04:05.1234567 UTC, as FILETIME counts it.
  const std::uint64_t ticks = 133'486'382'451'234'567;
  const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);

  const auto st = stat_file(target, true);
  ASSERT_TRUE(st);
  const auto sys = std::chrono::file_clock::to_sys(st->mtime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count(),
            1'704'164'645'123'456'700);
  EXPECT_EQ(st->mode, 0644u);
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(stat_file(target, true)->mode, 0444u);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(GameFolderTest, CreateExclusiveNeverTouchesAnExistingEntry) {
  const fs::path target = game_.dir() / path_from_utf8(mod_);
  ASSERT_TRUE(write_new(target, "kept"));
  std::error_code ec;
  EXPECT_FALSE(create_exclusive(target, 0644, ec).is_open());
  EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_back(target), "kept");

  fs::create_directory(game_.dir() / L"folder");
  EXPECT_FALSE(create_exclusive(game_.dir() / L"folder", 0644, ec).is_open());
  EXPECT_TRUE(ec);
}

TEST_F(GameFolderTest, AppendCreatesThenAddsAtTheEnd) {
  const fs::path log = game_.dir() / path_from_utf8("Protokoll \xC3\xA4.log");
  for (const char* line : {"eins\n", "zwei\n"}) {
    std::error_code ec;
    File f = open_for_append(log, ec);
    ASSERT_TRUE(f.is_open()) << ec.message();
    ASSERT_TRUE(f.write_all(line, 5));
  }
  EXPECT_EQ(read_back(log), "eins\nzwei\n");
}

// A target held open the way another program holds it: without letting it be deleted or
// renamed over; the new content waits beside it. Both ways of putting a file in place, replacing
// and renaming, wait the same way: a virus scanner or Mod Organizer 2 holding the target for a
// moment must not fail the install.
using PutInPlace = bool (*)(const fs::path&, const fs::path&, std::error_code&);

class HeldTargetTest : public GameFolderTest, public ::testing::WithParamInterface<PutInPlace> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_new(target_, "old"));
    ASSERT_TRUE(write_new(temp_, "new"));
    holder_ = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
    ASSERT_NE(holder_, INVALID_HANDLE_VALUE);
  }
  void let_go() {
    if (holder_ != INVALID_HANDLE_VALUE) CloseHandle(holder_);
    holder_ = INVALID_HANDLE_VALUE;
  }
  void TearDown() override { let_go(); }

  const fs::path target_ = game_.dir() / L"plugins.txt";
  const fs::path temp_ = game_.dir() / L"plugins.txt.1-1.tmp";
  HANDLE holder_ = INVALID_HANDLE_VALUE;
};

TEST_P(HeldTargetTest, WaitsForAHolderThatLetsGoSoon) {
  std::thread letting_go([&] {
    std::this_thread::sleep_for(300ms);
    let_go();
  });
  std::error_code ec;
  const bool put = GetParam()(temp_, target_, ec);
  letting_go.join();
  EXPECT_TRUE(put) << ec.message();
  EXPECT_EQ(read_back(target_), "new");
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_P(HeldTargetTest, HeldOffThroughoutIsReportedAndLosesNothing) {
  std::error_code ec;
  EXPECT_FALSE(GetParam()(temp_, target_, ec));
  EXPECT_TRUE(ec);
  let_go();
  EXPECT_EQ(read_back(target_), "old");
  EXPECT_EQ(read_back(temp_), "new");
}

INSTANTIATE_TEST_SUITE_P(ReplaceAndRename, HeldTargetTest, ::testing::Values(&replace_file, &rename_path),
                         [](const ::testing::TestParamInfo<PutInPlace>& info) {
                           return std::string(info.param == &replace_file ? "Replace" : "Rename");
                         });

bool read_only(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Mod archives often carry the read-only mark, and 7-Zip keeps it: Windows never replaces such a
// file, and refuses with the answer it gives a held one. Wine replaces it: the rename is also run
// with a move that refuses as Windows does.
BOOL WINAPI move_as_windows(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const DWORD attributes = GetFileAttributesW(to);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}

// A call that must not be made: it fails as Windows fails a read-only file's rename or delete.
BOOL WINAPI move_refused(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI delete_refused(LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// A system without the ignore-read-only flags (Wine, Windows before 10 1809, FAT and many
// network file systems).
BOOL WINAPI set_info_not_offered(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

std::wstring name_of(HANDLE file) {
  std::wstring out(32768, L'\0');
  out.resize(
      GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED));
  return out;
}

// A system with them, as NTFS on Windows 10 1809 and later: a read-only target or entry is
// renamed over or deleted only when the request says to ignore its mark. The rest is Wine's own
// rename and delete (whose delete refuses a read-only file: the mark goes for that moment).
BOOL WINAPI set_info_as_windows(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind == kFileRenameInfoEx) {
    DWORD flags = 0;
    std::memcpy(&flags, info, sizeof flags);
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      const bool refused = !(flags & kRenameReplaceIfExists) ||
                           ((attributes & FILE_ATTRIBUTE_READONLY) && !(flags & kRenameIgnoreReadOnly));
      if (refused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
    }
    std::vector<unsigned char> plain(static_cast<unsigned char*>(info),
                                     static_cast<unsigned char*>(info) + size);
    const DWORD replace = TRUE;
    std::memcpy(plain.data(), &replace, sizeof replace);
    return SetFileInformationByHandle(file, FileRenameInfo, plain.data(), size);
  }
  if (kind == kFileDispositionInfoEx) {
    DWORD flags = 0;
    std::memcpy(&flags, info, sizeof flags);
    const std::wstring path = name_of(file);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool marked = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (!(flags & kDispositionDelete) || (marked && !(flags & kDispositionIgnoreReadOnly))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (marked) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) return TRUE;
    const DWORD err = GetLastError();
    if (marked) SetFileAttributesW(path.c_str(), attributes);
    SetLastError(err);
    return FALSE;
  }
  return SetFileInformationByHandle(file, kind, info, size);
}

// A file system that takes the requests but not their ignore-read-only flag (a network share's
// server): a read-only target or entry is refused as if the flag were not given.
BOOL WINAPI set_info_flag_unheeded(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind != kFileRenameInfoEx && kind != kFileDispositionInfoEx)
    return set_info_as_windows(file, kind, info, size);
  std::vector<unsigned char> request(static_cast<unsigned char*>(info),
                                     static_cast<unsigned char*>(info) + size);
  DWORD flags = 0;
  std::memcpy(&flags, request.data(), sizeof flags);
  flags &= ~(kind == kFileRenameInfoEx ? kRenameIgnoreReadOnly : kDispositionIgnoreReadOnly);
  std::memcpy(request.data(), &flags, sizeof flags);
  return set_info_as_windows(file, kind, request.data(), size);
}

// Without the flags, a move that refuses as Windows does.
RenameCalls without_flags() {
  RenameCalls calls;
  calls.set_info = set_info_not_offered;
  calls.move = move_as_windows;
  return calls;
}

// With them: the move must not be needed.
RenameCalls with_flags() {
  RenameCalls calls;
  calls.set_info = set_info_as_windows;
  calls.move = move_refused;
  return calls;
}

bool rename_without_flags(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return rename_with(from, to, ec, without_flags());
}

bool rename_with_flags(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return rename_with(from, to, ec, with_flags());
}

bool rename_flag_unheeded(const fs::path& from, const fs::path& to, std::error_code& ec) {
  RenameCalls calls;
  calls.set_info = set_info_flag_unheeded;
  calls.move = move_as_windows;
  return rename_with(from, to, ec, calls);
}

class PutInPlaceTest : public GameFolderTest, public ::testing::WithParamInterface<PutInPlace> {
 protected:
  const fs::path target_ = game_.dir() / path_from_utf8(mod_);
  const fs::path temp_ = game_.dir() / path_from_utf8(mod_ + ".1-1.tmp");
};

TEST_P(PutInPlaceTest, ReadOnlyTargetIsReplacedAndTheNewFileKeepsItsOwnMode) {
  ASSERT_TRUE(write_new(target_, "old"));
  ASSERT_TRUE(SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(write_new(temp_, "new"));
  std::error_code ec;
  EXPECT_TRUE(GetParam()(temp_, target_, ec)) << ec.message();
  EXPECT_EQ(read_back(target_), "new");
  EXPECT_FALSE(read_only(target_));
  EXPECT_EQ(names_in(game_.dir()), std::vector<std::string>{mod_});
}

TEST_P(PutInPlaceTest, ReadOnlyTargetThatCannotBeReplacedKeepsItsMark) {
  ASSERT_TRUE(write_new(target_, "old"));
  ASSERT_TRUE(SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE holder = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(write_new(temp_, "new"));
  std::error_code ec;
  EXPECT_FALSE(GetParam()(temp_, target_, ec));
  CloseHandle(holder);
  EXPECT_TRUE(ec);
  EXPECT_EQ(read_back(target_), "old");
  EXPECT_TRUE(read_only(target_));
  EXPECT_EQ(read_back(temp_), "new");
  SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A folder never gives its place to a file: refused at once, where waiting cannot help.
TEST_P(PutInPlaceTest, FolderTargetIsRefusedAtOnceAndLosesNothing) {
  const fs::path folder = game_.dir() / L"Data";
  fs::create_directories(folder);
  ASSERT_TRUE(write_new(folder / L"mod.esp", "mod"));
  ASSERT_TRUE(write_new(temp_, "new"));
  std::error_code ec;
  EXPECT_FALSE(GetParam()(temp_, folder, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::is_a_directory)) << ec.message();
  EXPECT_EQ(read_back(folder / L"mod.esp"), "mod");
  EXPECT_EQ(read_back(temp_), "new");
}

INSTANTIATE_TEST_SUITE_P(ReplaceAndRename, PutInPlaceTest,
                         ::testing::Values(&replace_file, &rename_path, &rename_without_flags,
                                           &rename_with_flags, &rename_flag_unheeded),
                         [](const ::testing::TestParamInfo<PutInPlace>& info) {
                           return std::string(info.param == &replace_file           ? "Replace"
                                              : info.param == &rename_path          ? "Rename"
                                              : info.param == &rename_without_flags ? "RenameWithoutFlags"
                                              : info.param == &rename_with_flags    ? "RenameWithFlags"
                                                                                    : "RenameFlagUnheeded");
                         });

// The file whose mark each pause between two tries looks at, and what it saw.
fs::path watched;
std::vector<bool> marks_seen;
void WINAPI look_at_the_mark(DWORD) { marks_seen.push_back(read_only(watched)); }
void WINAPI no_pause(DWORD) {}

// A process killed while the rename waits for a held target leaves the target as it found it:
// the mark is on between any two tries, with or without the system's ignore-read-only flag.
TEST_F(GameFolderTest, AReadOnlyTargetKeepsItsMarkThroughEveryWait) {
  const fs::path target = game_.dir() / L"Skyrim.ini";
  const fs::path temp = game_.dir() / L"Skyrim.ini.1-1.tmp";
  for (RenameCalls calls : {without_flags(), with_flags()}) {
    SCOPED_TRACE(calls.set_info == set_info_not_offered ? "without the flags" : "with the flags");
    ASSERT_TRUE(write_new(target, "old"));
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(write_new(temp, "new"));
    HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    watched = target;
    marks_seen.clear();
    calls.pause = look_at_the_mark;
    std::error_code ec;
    EXPECT_FALSE(rename_with(temp, target, ec, calls));
    CloseHandle(holder);
    EXPECT_TRUE(ec);
    EXPECT_EQ(marks_seen, std::vector<bool>(40, true));
    EXPECT_TRUE(read_only(target));
    EXPECT_EQ(read_back(target), "old");
    EXPECT_EQ(read_back(temp), "new");
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
    DeleteFileW(temp.c_str());
  }
}

// A read-only file is deleted; one that cannot be (a running program's file, which Windows also
// refuses) keeps its mark and its content.
TEST_F(GameFolderTest, AReadOnlyFileIsRemovedOrKeepsItsMark) {
  RemoveCalls plain_without;
  plain_without.set_info = set_info_not_offered;
  RemoveCalls running_without = plain_without;
  running_without.remove_file = delete_refused;
  RemoveCalls plain_with;
  plain_with.set_info = set_info_as_windows;
  plain_with.remove_file = delete_refused;
  RemoveCalls flag_unheeded;
  flag_unheeded.set_info = set_info_flag_unheeded;
  RemoveCalls running_flag_unheeded = flag_unheeded;
  running_flag_unheeded.remove_file = delete_refused;
  const struct {
    const char* name;
    RemoveCalls calls;
    bool removed;
  } cases[] = {
      {"without the flags", plain_without, true},
      {"without the flags, a running program's file", running_without, false},
      {"with the flags", plain_with, true},
      {"the flag not heeded", flag_unheeded, true},
      {"the flag not heeded, a running program's file", running_flag_unheeded, false},
  };
  const fs::path file = game_.dir() / L"SkyrimSE.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_new(file, "MZ"));
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    std::error_code ec;
    EXPECT_EQ(remove_plain_with(file, /*folder=*/false, ec, c.calls), c.removed) << ec.message();
    EXPECT_EQ(static_cast<bool>(ec), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(read_only(file));
      EXPECT_EQ(read_back(file), "MZ");
    }
    EXPECT_EQ(GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES, c.removed);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(file.c_str());
  }
}

// The flags of each delete request, in order.
std::vector<DWORD> disposition_flags;

BOOL WINAPI set_info_recorded(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind == kFileDispositionInfoEx) {
    DWORD flags = 0;
    std::memcpy(&flags, info, sizeof flags);
    disposition_flags.push_back(flags);
  }
  return set_info_as_windows(file, kind, info, size);
}

// FAT, ReFS and older systems: the name cannot go before the last handle closes.
BOOL WINAPI set_info_without_posix(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  DWORD flags = 0;
  if (kind == kFileDispositionInfoEx) std::memcpy(&flags, info, sizeof flags);
  if (flags & kDispositionPosixSemantics) {
    disposition_flags.push_back(flags);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return set_info_recorded(file, kind, info, size);
}

// A scanner or an indexer that holds a file with delete sharing keeps the name of a file deleted
// the old way until it lets go: the folder's removal and a new file under that name are refused
// meanwhile. The delete asks for the name to go at once, as Windows' own DeleteFileW does; a file
// system that refuses that is asked again without it, before the old calls.
TEST_F(GameFolderTest, ADeleteAsksForTheNameToGoAtOnce) {
  constexpr DWORD asked = kDispositionDelete | kDispositionIgnoreReadOnly;
  const struct {
    const char* name;
    SetInfoCall set_info;
    std::vector<DWORD> requests;
  } cases[] = {
      {"offered", set_info_recorded, {asked | kDispositionPosixSemantics}},
      {"refused", set_info_without_posix, {asked | kDispositionPosixSemantics, asked}},
  };
  const fs::path file = game_.dir() / L"Skyrim.ini";
  const fs::path folder = game_.dir() / L"Saves";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveCalls calls;
    calls.set_info = c.set_info;
    calls.remove_file = delete_refused;  // never needed
    calls.remove_folder = delete_refused;
    for (const bool is_folder : {false, true}) {
      const fs::path& entry = is_folder ? folder : file;
      if (is_folder) {
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
      } else {
        ASSERT_TRUE(write_new(file, "ini"));
      }
      disposition_flags.clear();
      std::error_code ec;
      EXPECT_TRUE(remove_plain_with(entry, is_folder, ec, calls)) << ec.message();
      EXPECT_EQ(disposition_flags, c.requests);
      EXPECT_EQ(GetFileAttributesW(entry.c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }
}

// The tag the entry shows, given as a synchronised folder's placeholder, a deduplicated file or a
// link would show it: Wine shows no reparse point but a link's.
DWORD shown_tag = 0;

std::optional<EntryLook> look_tagged(const std::wstring& path) {
  auto seen = look_at(path);
  if (seen) *seen = {seen->attributes | FILE_ATTRIBUTE_REPARSE_POINT, shown_tag};
  return seen;
}

std::optional<EntryLook> look_open_tagged(HANDLE file) {
  auto seen = look_at_open(file);
  if (seen) *seen = {seen->attributes | FILE_ATTRIBUTE_REPARSE_POINT, shown_tag};
  return seen;
}

// The open file's attributes with the reparse-point bit such an entry shows.
BOOL WINAPI describe_tagged(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!GetFileInformationByHandle(file, info)) return FALSE;
  info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

// A file system or a filter that will not give a tag.
std::optional<EntryLook> look_refused(const std::wstring&) { return std::nullopt; }
std::optional<EntryLook> look_open_refused(HANDLE) { return std::nullopt; }

// Reparse points as the system shows them, and whether each stands for another entry.
struct TagCase {
  const char* name;
  DWORD tag;
  bool link;
};
const TagCase kTagCases[] = {
    {"cloud placeholder", 0x9000601AUL /* IO_REPARSE_TAG_CLOUD_6 */, false},
    {"deduplicated", 0x80000013UL /* IO_REPARSE_TAG_DEDUP */, false},
    {"compressed system file", 0x80000017UL /* IO_REPARSE_TAG_WOF */, false},
    {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
    {"junction or mounted volume", IO_REPARSE_TAG_MOUNT_POINT, true},
};

// A read-only INI in a Documents folder a sync client keeps is a reparse point that is its own
// file: it is replaced and read like any other. Only a link's mark is never touched, nor is a
// link read as a file.
TEST_F(GameFolderTest, ReparsePointsThatAreNoLinksAreReplacedAndReadAsTheirOwnFiles) {
  const fs::path ini = game_.dir() / L"Skyrim.ini";
  const fs::path temp = game_.dir() / L"Skyrim.ini.1-1.tmp";
  // Where the system ignores the mark for the rename, no reparse point's tag matters to it.
  RenameCalls calls = without_flags();
  calls.look = look_tagged;
  calls.pause = no_pause;
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(c.name);
    shown_tag = c.tag;
    ASSERT_TRUE(write_new(ini, "old"));
    ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(write_new(temp, "new"));
    std::error_code ec;
    EXPECT_EQ(rename_with(temp, ini, ec, calls), !c.link) << ec.message();
    EXPECT_EQ(read_back(ini), c.link ? "old" : "new");
    EXPECT_EQ((GetFileAttributesW(ini.c_str()) & FILE_ATTRIBUTE_READONLY) != 0, c.link);

    std::string error;
    File opened = open_regular_with(ini, /*follow_link=*/false, &error, look_open_tagged, describe_tagged);
    EXPECT_EQ(opened.is_open(), !c.link) << error;
    if (opened.is_open()) {
      char content[8] = {};
      EXPECT_EQ(opened.read(content, sizeof content), 3);
      EXPECT_EQ(std::string(content), "new");
    }
    opened.close();
    SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(ini.c_str());
    DeleteFileW(temp.c_str());
  }
}

// Only a reparse point is asked for its tag: a plain file whose tag a file system or a filter
// will not give is read; a reparse point that will not give it is taken for a link.
TEST_F(GameFolderTest, OnlyAReparsePointIsAskedForItsTag) {
  const fs::path ini = game_.dir() / L"Skyrim.ini";
  ASSERT_TRUE(write_new(ini, "ini"));
  std::string error;
  File plain =
      open_regular_with(ini, /*follow_link=*/false, &error, look_open_refused, GetFileInformationByHandle);
  ASSERT_TRUE(plain.is_open()) << error;
  char content[8] = {};
  EXPECT_EQ(plain.read(content, sizeof content), 3);
  EXPECT_EQ(std::string(content), "ini");
  plain.close();
  EXPECT_FALSE(
      open_regular_with(ini, /*follow_link=*/false, &error, look_open_refused, describe_tagged).is_open());
  EXPECT_EQ(error, "is a link");
}

// Where the system names no drive for a file, the path it was opened by names it, unless a link
// lies on the way: a synchronised folder's placeholder or a deduplicated file does not count (an
// INI saved through a cloud-placeholder Documents folder), and a part that cannot be looked at
// does.
TEST_F(GameFolderTest, APathPassesALinkOnlyThroughANameSurrogate) {
  const fs::path ini = game_.dir() / L"Documents" / L"Skyrim.ini";
  fs::create_directories(ini.parent_path());
  ASSERT_TRUE(write_new(ini, "ini"));
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(c.name);
    shown_tag = c.tag;
    EXPECT_EQ(passes_a_link(ini, look_tagged), c.link);
  }
  EXPECT_FALSE(passes_a_link(ini, look_at));
  EXPECT_TRUE(passes_a_link(ini, look_refused));
}

// Windows refuses to rename a folder while a file in it is open without shared delete access.
TEST_F(GameFolderTest, FolderRenameWaitsWhileAFileInItIsHeld) {
  const fs::path folder = game_.dir() / path_from_utf8("Mods \xC3\x9C");
  fs::create_directories(folder);
  ASSERT_TRUE(write_new(folder / L"mod.esp", "mod"));
  HANDLE holder = CreateFileW((folder / L"mod.esp").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread letting_go([&] {
    std::this_thread::sleep_for(300ms);
    CloseHandle(holder);
  });
  std::error_code ec;
  const bool renamed = rename_path(folder, game_.dir() / L"Mods", ec);
  letting_go.join();
  EXPECT_TRUE(renamed) << ec.message();
  EXPECT_EQ(read_back(game_.dir() / L"Mods" / L"mod.esp"), "mod");

  // Never over another folder, which Windows would refuse after the wait anyway.
  fs::create_directories(game_.dir() / L"Other");
  EXPECT_FALSE(rename_path(game_.dir() / L"Mods", game_.dir() / L"Other", ec));
  EXPECT_TRUE(fs::exists(game_.dir() / L"Mods" / L"mod.esp"));
}

TEST_F(GameFolderTest, ReservedDeviceNamesAreRefusedAndNothingIsLost) {
  const fs::path temp = game_.dir() / L"mod.esp.1-1.tmp";
  ASSERT_TRUE(write_new(temp, "content"));
  for (const wchar_t* name : {L"CON", L"NUL", L"nul.txt", L"COM1", L"LPT1", L"AUX", L"Con.esp", L"PRN"}) {
    const fs::path reserved = game_.dir() / name;
    std::error_code ec;
    File f = create_exclusive(reserved, 0644, ec);
    EXPECT_FALSE(f.is_open()) << utf8_of(reserved) << " opened a device";
    EXPECT_TRUE(ec) << utf8_of(reserved);
    f.close();
    EXPECT_FALSE(replace_file(temp, reserved, ec)) << utf8_of(reserved);
    EXPECT_EQ(read_back(temp), "content") << utf8_of(reserved);
  }
  EXPECT_EQ(names_in(game_.dir()), std::vector<std::string>{"mod.esp.1-1.tmp"});
}

TEST_F(GameFolderTest, PathsOverTwoHundredSixtyCharactersWork) {
  fs::path deep = game_.dir();
  const std::string segment = "Ein sehr langer Ordnername f\xC3\xBCr Mods " + std::string(20, 'x');
  while (deep.native().size() < 300) deep /= path_from_utf8(segment);
  ASSERT_GT(deep.native().size(), 260u);
  // Making the chain is the test's business; each level is short enough to be made alone.
  fs::path made = L"\\\\?\\" + game_.dir().native();
  for (auto it = std::next(deep.begin(), std::distance(game_.dir().begin(), game_.dir().end())); it != deep.end(); ++it) {
    made /= *it;
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) << GetLastError();
  }
  const fs::path target = deep / path_from_utf8(mod_);
  const fs::path temp = deep / path_from_utf8(mod_ + ".1-1.tmp");
  ASSERT_GT(target.native().size(), MAX_PATH);
  ASSERT_TRUE(write_new(temp, "deep"));
  std::error_code ec;
  ASSERT_TRUE(replace_file(temp, target, ec)) << ec.message();
  EXPECT_EQ(read_back(target), "deep");
  const auto st = stat_file(target, true);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 4u);
  File log = open_for_append(target, ec);
  ASSERT_TRUE(log.is_open()) << ec.message();
  ASSERT_TRUE(log.write_all("er", 2));
  log.close();
  EXPECT_EQ(read_back(target), "deeper");
}

// A plugin another tool or system made as "Skyrim.esm." beside "Skyrim.esm": the system's clean-up
// would take the one for the other (stray pruning deleted the copy's master so). Each is listed,
// looked at, read, replaced and removed as itself.
TEST_F(GameFolderTest, ANameEndingInADotOrASpaceIsItsOwnEntry) {
  const fs::path data = game_.dir() / L"Data";
  fs::create_directories(data);
  const fs::path master = data / L"Skyrim.esm";
  ASSERT_TRUE(write_new(master, "the master"));
  for (const wchar_t* name : {L"Skyrim.esm.", L"Skyrim.esm "}) {
    const fs::path odd = data / name;
    SCOPED_TRACE(utf8_of(odd.filename()));
    const std::wstring exact = L"\\\\?\\" + odd.native();
    ASSERT_TRUE(write_by_exact_name(exact, "stray")) << GetLastError();

    std::error_code ec;
    const auto listed = list_folder(data, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.path == odd; });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(found->type, EntryType::File);
    const auto st = stat_file(odd, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 5u);
    EXPECT_EQ(read_back(odd), "stray");

    const fs::path temp = data / L"Skyrim.esm.1-1.tmp";
    ASSERT_TRUE(write_new(temp, "replaced"));
    ASSERT_TRUE(rename_path(temp, odd, ec)) << ec.message();
    EXPECT_EQ(read_back(odd), "replaced");
    EXPECT_TRUE(remove_entry(odd, ec)) << ec.message();
    EXPECT_EQ(GetFileAttributesW(exact.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_back(master), "the master");
  }
  EXPECT_EQ(names_in(data), std::vector<std::string>{"Skyrim.esm"});
}

// A plugin another tool made under a device name ("aux.esp" from a Linux tool, "NUL" from a
// script): at any length it is looked at, read and removed as itself, never as the device. The
// launcher itself never makes an entry of such a name, which no other program could open.
TEST_F(GameFolderTest, ADeviceNameMadeByAnotherToolIsItsOwnEntry) {
  const fs::path data = game_.dir() / L"Data";
  fs::create_directories(data);
  for (const wchar_t* name : {L"aux.esp", L"NUL", L"com1.esm"}) {
    const fs::path odd = data / name;
    SCOPED_TRACE(utf8_of(odd.filename()));
    const std::wstring exact = L"\\\\?\\" + odd.native();
    ASSERT_TRUE(write_by_exact_name(exact, "stray")) << GetLastError();

    EXPECT_EQ(seen_entry_type(odd), EntryType::File);
    const auto st = stat_file(odd, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, FileStat::Kind::Regular);
    EXPECT_EQ(st->size, 5u);
    EXPECT_EQ(read_back(odd), "stray");
    std::error_code ec;
    EXPECT_TRUE(remove_entry(odd, ec)) << ec.message();
    EXPECT_EQ(GetFileAttributesW(exact.c_str()), INVALID_FILE_ATTRIBUTES);

    const fs::path temp = data / L"plugin.1-1.tmp";
    ASSERT_TRUE(write_new(temp, "ours"));
    EXPECT_FALSE(create_exclusive(odd, 0644, ec).is_open());
    EXPECT_FALSE(open_for_append(odd, ec).is_open());
    EXPECT_FALSE(rename_path(temp, odd, ec));
    EXPECT_FALSE(make_folder(odd, ec));
    EXPECT_FALSE(make_hard_link(temp, odd, ec));
    EXPECT_EQ(GetFileAttributesW(exact.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_back(temp), "ours");
    DeleteFileW(temp.c_str());
  }
  EXPECT_TRUE(names_in(data).empty());
}

// Wine opens paths of any length without the prefix, so the form the calls get is checked here.
TEST(LongPath, LongAbsolutePathsAndNamesTheCleanUpWouldCutGetTheExtendedPrefix) {
  const std::wstring seg(100, L'x');
  const std::wstring deep = L"C:\\" + seg + L"\\" + seg + L"\\" + seg;
  struct Case {
    std::wstring in, out;
  };
  const Case cases[] = {
      {L"C:\\short\\file.txt", L"C:\\short\\file.txt"},
      {deep, L"\\\\?\\" + deep},
      {L"C:/" + seg + L"/" + seg + L"/./" + seg,
       L"\\\\?\\" + deep},  // the prefix turns off the system's clean-up
      {L"\\\\server\\share\\" + seg + L"\\" + seg + L"\\" + seg,
       L"\\\\?\\UNC\\server\\share\\" + seg + L"\\" + seg + L"\\" + seg},
      {L"\\\\?\\" + deep, L"\\\\?\\" + deep},
      {seg + L"\\" + seg + L"\\" + seg, seg + L"\\" + seg + L"\\" + seg},  // relative: left to the system
      // A name the system's clean-up would cut takes the exact-name form at any length.
      {L"C:\\Games\\Data\\Skyrim.esm.", L"\\\\?\\C:\\Games\\Data\\Skyrim.esm."},
      {L"C:/Games/Data/Skyrim.esm ", L"\\\\?\\C:\\Games\\Data\\Skyrim.esm "},
      {L"C:\\Tolvane.\\mods\\.\\a.esp", L"\\\\?\\C:\\Tolvane.\\mods\\a.esp"},
      {L"C:\\Tolvane. \\", L"\\\\?\\C:\\Tolvane. \\"},
      {L"\\\\server\\share\\Data\\Skyrim.esm.", L"\\\\?\\UNC\\server\\share\\Data\\Skyrim.esm."},
      {L"C:\\Games\\Data.\\..\\Skyrim.esm", L"C:\\Games\\Data.\\..\\Skyrim.esm"},  // no such name is left
      // So does a device name, which the clean-up takes for the device (before Windows 11 also
      // with an extension); a name that only starts like one is plain.
      {L"C:\\Games\\Data\\NUL", L"\\\\?\\C:\\Games\\Data\\NUL"},
      {L"C:\\Games\\Data\\aux.esp", L"\\\\?\\C:\\Games\\Data\\aux.esp"},
      {L"C:\\Games\\com1 .txt", L"\\\\?\\C:\\Games\\com1 .txt"},
      {L"C:\\Games\\CON\\Skyrim.esm", L"\\\\?\\C:\\Games\\CON\\Skyrim.esm"},
      {L"\\\\server\\share\\Data\\Lpt3.esp", L"\\\\?\\UNC\\server\\share\\Data\\Lpt3.esp"},
      {L"C:\\Games\\Data\\Console.esp", L"C:\\Games\\Data\\Console.esp"},
      {L"C:\\Games\\Data\\COM10.esp", L"C:\\Games\\Data\\COM10.esp"},
      {L"C:\\Games\\Data\\auxiliary.esp", L"C:\\Games\\Data\\auxiliary.esp"},
      // On a share, ".." stops at \\server\share as the system's clean-up does.
      {L"\\\\server\\share\\..\\..\\other\\" + seg + L"\\" + seg + L"\\" + seg,
       L"\\\\?\\UNC\\server\\share\\other\\" + seg + L"\\" + seg + L"\\" + seg},
      {L"//server/share/a/../../../" + seg + L"/" + seg + L"/" + seg,
       L"\\\\?\\UNC\\server\\share\\" + seg + L"\\" + seg + L"\\" + seg},
      {L"\\\\server\\share\\..\\Data\\Skyrim.esm.", L"\\\\?\\UNC\\server\\share\\Data\\Skyrim.esm."},
  };
  for (const Case& c : cases) EXPECT_EQ(long_path(fs::path(c.in)), c.out) << utf8_of(fs::path(c.in));
}

// Standard output on a pipe nobody drains, opened without the right to change its mode (as a
// parent may hand it over): the log's writes never hold the caller.
TEST(StdoutLines, AStalledReaderNeverHoldsTheCaller) {
  const std::wstring name = L"\\\\.\\pipe\\tolvane-stdout-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE writer = CreateFileW(name.c_str(), FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writer);
  auto lines = std::async(std::launch::async, [] {
    const std::string line(200, 'x');
    for (int i = 0; i < 2000; ++i) write_stdout_nonblocking(line + "\n");
  });
  const bool returned = lines.wait_for(30s) == std::future_status::ready;
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(server);  // a write still held ends now
  lines.get();
  CloseHandle(writer);
  EXPECT_TRUE(returned) << "the lines held their caller";
}

}  // namespace
}  // namespace tolvane::platform
