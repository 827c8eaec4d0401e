/*
 * Checks the 7-Zip layer from two sides: its text parsers run on literal strings, while extraction
 * and listing start a tool as a child process. That tool is either a real 7-Zip working on
 * archives built in a sandbox, or a shell script put in its place through the TOLVANE_7Z variable
 * to force an exit code, an error text, a chunk boundary or a hang. The environment, the clock,
 * the read wait and the listing cache are shared by the whole process, so a test sets them up
 * before it calls extract_with_seven_zip or list_archive. Deadline tests replace the clock the
 * program reads and measure their own length with the real one.
 */
#include "mo2/seven_zip.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/clock.hpp"
#include "mo2_test_util.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"
#include "platform/program_folder.hpp"
#include "support/support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::Mo2Sandbox;

// A steady clock that moves on by a step every time it is read.
class RunningClock : public Clock {
 public:
  explicit RunningClock(std::chrono::seconds step) : step_(step) {}
  // The step is added before the value is returned, so with a step of 10s the reads give 10s, 20s,
  // 30s and so on. Code that polls a deadline gets past it by polling alone.
  std::chrono::steady_clock::time_point steady_now() override { return now_ += step_; }
  std::uint64_t wall_millis() override { return 0; }
  // Returns at once; only the clock's own time moves.
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }

 private:
  std::chrono::steady_clock::duration step_;
  std::chrono::steady_clock::time_point now_{};
};

TEST(SevenZipPercent, LastMatchOfAChunk) {
  // The chunk holds two percentages, 12 and 13, and the later one counts. The bare 3 and 4 are
  // file counts with no percent sign after them.
  EXPECT_EQ(last_percentage(" 12% 3 - a\b\b 13% 4 - b"), 13u);
  EXPECT_EQ(last_percentage("100%"), 100u);
  // Digits without a percent sign are no percentage; a chunk may end in the middle of a number.
  EXPECT_EQ(last_percentage("4"), std::nullopt);
  // The number does not fit in 32 bits, and the answer is none rather than a wrapped value.
  EXPECT_EQ(last_percentage("99999999999%"), std::nullopt);
}

TEST(SevenZipSlt, RecordsAndFields) {
  // Five blocks name a path or a size, and two become records. The one above the dashed line
  // describes the archive itself, "sub" is a folder by its D attribute, and the last has a size
  // but no path. Line ends of both kinds are mixed on purpose.
  const std::string listing =
      "7-Zip header\r\n--\r\nPath = x.7z\r\nType = 7z\r\n\r\n----------\r\n"
      "Path = sub\r\nAttributes = D\r\n\r\n"
      "Path = sub\\file.txt\r\nSize = +12\r\nAttributes = A\r\n\r\n"
      "Path = big.bin\nSize = 12 KB\n\n"
      "Size = 5\n\n";
  const auto records = parse_slt_listing(listing);
  ASSERT_EQ(records.size(), 2u);
  // The backslash of the listing comes out as "/", so callers compare one form of path.
  EXPECT_EQ(records[0].entry_path, "sub/file.txt");
  EXPECT_EQ(records[0].entry_size, 12u);
  EXPECT_EQ(records[1].entry_path, "big.bin");
  // "12 KB" is not a plain number, so the size falls to 0 and the record is still kept.
  EXPECT_EQ(records[1].entry_size, 0u);
  // Without the dashed line that ends the archive's own block, nothing counts as an entry.
  EXPECT_TRUE(parse_slt_listing("Path = a\nSize = 1\n").empty());
  // The trailing space and carriage return are cut off, the space inside the value stays.
  EXPECT_EQ(slt_field("Path = a b \r\n", "Path"), "a b");
}

TEST(SevenZipExtract, RealArchiveWithProgressAndLinkFree) {
  Mo2Sandbox box;
  const auto archive = test::make_archive(box.root() / "a.7z", {{"x/one.txt", "1"}, {"two.bin", std::string(70000, 'z')}});
  ASSERT_FALSE(archive.empty());
  const fs::path dest = box.root() / "out";
  fs::create_directories(dest);
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(extract_with_seven_zip(archive, dest, [&](std::uint32_t p) { seen.push_back(p); }));
  EXPECT_EQ(test::slurp(dest / "x" / "one.txt"), "1");
  // Starts at 1 because each value is compared with the one before it. A quick run may report one
  // percentage or none, and then the loop has nothing to check.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "a repeated percentage is not reported";
}

#ifndef _WIN32
// A launcher started under umask 000 (or 002): what 7-Zip extracts from an archive that keeps
// everyone's write in its modes is still the player's alone, as the judgement of the mods' tree
// takes it, since the process closes what it and its programs make.
TEST(SevenZipExtract, WhatItMakesUnderAnOpenUmaskIsThePlayersAlone) {
  // Restores the mask from its destructor, so a failed ASSERT, which returns from the test early,
  // does not leave later tests with an open one. It also undoes whatever mask was set in between.
  struct OpenUmask {
    mode_t was = ::umask(0);
    ~OpenUmask() { ::umask(was); }
  } open_umask;
  Mo2Sandbox box;
  const auto archive = test::make_archive(box.root() / "open.7z", {{"x/one.dll", "1"}});
  ASSERT_FALSE(archive.empty());
  // Comes after the archive is made, so that the archive is packed under the open mask, and before
  // the output folder and the extraction, which are what is judged.
  platform::close_what_is_made();
  const fs::path dest = box.root() / "out";
  fs::create_directories(dest);
  ASSERT_TRUE(extract_with_seven_zip(archive, dest, {}));
  // Both the folder and the file are judged, since each gets its own mode when it is made.
  for (const fs::path& made : {dest / "x", dest / "x" / "one.dll"}) {
    std::error_code ec;
    const auto judged = platform::judge_entry(made, ec);
    ASSERT_TRUE(judged) << made << ": " << ec.message();
    EXPECT_EQ(judged->hold, platform::EntryHold::Players) << made << " " << std::oct << test::mode_of(made);
  }
}
#endif

TEST(SevenZipExtract, ArchiveNamedLikeASwitchIsAFile) {
  Mo2Sandbox box;
  // "-r" is also a 7-Zip switch, so a name read as an option would leave the tool without its
  // archive.
  const auto archive = test::make_archive(box.root() / "-r.7z", {{"f.txt", "ok"}});
  ASSERT_FALSE(archive.empty());
  fs::create_directories(box.root() / "o");
  ASSERT_TRUE(extract_with_seven_zip(archive, box.root() / "o", nullptr));
  EXPECT_EQ(test::slurp(box.root() / "o" / "f.txt"), "ok");
}

// 7-Zip is handed full paths: it opens them by their wide names and takes long ones itself, so an
// archive and a folder under a name in another script, past 260 characters, reach it as they are.
TEST(SevenZipExtract, PathsOutsideTheCodePageAndPastTheOldLengthLimitReachIt) {
  Mo2Sandbox box;
  // The name is given as UTF-8 bytes in escapes, so it does not depend on the encoding of the
  // source. Each pass of the loop below then adds 48 characters and a separator until the path
  // reaches 300, while each single name stays well within what a file system takes.
  fs::path deep = box.root() / platform::path_from_utf8(
                                   "\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA \xE6\x97\xA5\xE6\x9C\xAC");
  while (deep.native().size() < 300) deep /= "a folder name long enough to pass the limit soon";
  std::error_code ec;
  ASSERT_TRUE(platform::make_folders(deep / "out", ec)) << ec.message();
  // Built under a short path and then moved, so that only the code under test has to cope with the
  // long one.
  const auto made = test::make_archive(box.root() / "mod.7z", {{"Data/mod.esp", "esp"}});
  ASSERT_FALSE(made.empty());
  const fs::path archive = deep / "mod.7z";
  ASSERT_TRUE(platform::rename_path(made, archive, ec)) << ec.message();
  ASSERT_TRUE(extract_with_seven_zip(archive, deep / "out", nullptr));
  EXPECT_EQ(test::slurp(deep / "out" / "Data" / "mod.esp"), "esp");
  // Listing runs 7-Zip separately from extraction, so the long path is tried there as well.
  const auto listing = list_archive(archive, /*technical=*/true);
  ASSERT_TRUE(listing);
  const auto records = parse_slt_listing(*listing);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entry_path, "Data/mod.esp");
}

TEST(SevenZipExtract, NonZeroExitNamesArchiveAndCode) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  test::make_script(box.root() / "7z", "exit 1");
  // Stays in force until the end of the test, so the call below starts the script.
  test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
  auto st = extract_with_seven_zip(box.root() / "dir" / "broken.7z", box.root(), nullptr);
  ASSERT_FALSE(st);
  // Only the file name appears, not the folder "dir" before it. The script writes nothing to its
  // error output, so no reason follows the exit code.
  EXPECT_EQ(st.error().message, "7-Zip could not extract broken.7z (exit 1)");
}

// The reason 7-Zip names for a failed write follows the message; the path it names after the
// reason never does. The Linux tool words it with errno, the Windows one with the system's text.
TEST(SevenZipReason, SystemReasonWithoutThePathInEitherToolsWords) {
  // An empty reason means that the text names no system error.
  struct Case {
    const char* err;
    std::optional<std::string> reason;
  };
  // In "errno=13 : Permission denied : C:\..." the reason is the middle part, and the colon inside
  // the drive path must not confuse the split. "errno=5" has a number but no words, so it yields
  // none. "Data Error : a.esp" has the same colon shape yet is 7-Zip's own wording, so a colon
  // alone is not enough to find a reason.
  const std::vector<Case> cases = {
      {"\nERROR: errno=28 : No space left on device\n", "No space left on device"},
      {"ERROR:\nCannot create output directory : errno=17 : File exists : /home/p/Tolvane/.x/3/\n\n"
       "System ERROR:\nerrno=17 : File exists\n",
       "File exists"},
      {"errno=13 : Permission denied : C:\\Tolvane\\.x\\7\\a.esp\r\n", "Permission denied"},
      {"ERROR: Data Error : a.esp\n", std::nullopt},
      {"errno=5\n", std::nullopt},
      // Windows: a full disk ends the run with the system's text on the line after the heading.
      {"\r\n\r\nSystem ERROR:\r\nThere is not enough space on the disk.\r\n", "There is not enough space on the disk."},
      {"\n\nSystem ERROR:\n\nDisk full.\n", "Disk full."},
      {"ERROR: Cannot open output file : Access is denied. : C:\\Tolvane\\.x\\7\\a.esp\r\n", "Access is denied."},
      {"ERROR:\r\nCannot create output directory : The directory name is invalid. : C:\\Tolvane\\.x\\3\\\r\n",
       "The directory name is invalid."},
      // 7-Zip's own words without a system reason, and a path alone, name none.
      {"ERROR: Cannot open the file as archive\r\n", std::nullopt},
      {"ERROR: C:\\Tolvane\\downloads\\a.7z\r\nCan not open the file as archive\r\n", std::nullopt},
      {"System ERROR:\r\n", std::nullopt},
  };
  // EXPECT lets the remaining cases run after a failure, and the printed text tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(seven_zip_system_error(c.err), c.reason) << c.err;
}

TEST(SevenZipExtract, SystemReasonWithoutThePath) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  // The doubled backslashes leave "\n" for the shell's printf to turn into line ends. The script's
  // working folder fills %s, so a real path follows the reason, and all of it goes to the error
  // output.
  test::make_script(box.root() / "7z",
                    "printf 'ERROR:\\nCannot create output directory : errno=17 : File exists : %s/out/\\n' \"$PWD\" >&2; "
                    "exit 2");
  test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
  auto st = extract_with_seven_zip(box.root() / "broken.7z", box.root() / "out", nullptr);
  ASSERT_FALSE(st);
  // The reason is added after the exit code, and the path that followed it in the tool's text is
  // gone.
  EXPECT_EQ(st.error().message, "7-Zip could not extract broken.7z (exit 2): File exists");
}

TEST(SevenZipExtract, PercentagesAcrossChunksAndRepeats) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  // The pauses make the pieces arrive as separate chunks; "%%" is printf's way to write one
  // percent sign.
  test::make_script(box.root() / "7z", "printf ' 12%% 13%%'; sleep 0.2; printf '4'; sleep 0.2; printf '5%%'; sleep 0.2; printf '5%%'");
  test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(extract_with_seven_zip(box.root() / "a.7z", box.root() / "o", [&](std::uint32_t p) { seen.push_back(p); }));
  // The first chunk gives 13, its last percentage. "4" alone gives nothing, "5%" gives 5 because
  // it is not joined to the chunk before, and the second "5%" is a repeat and is not reported.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{13, 5}));
}

TEST(SevenZipExtract, DeadlineKillsAHangingTool) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  auto clock = std::make_shared<FakeClock>();
  ClockOverride use(clock);
  // With exec the sleep takes the place of the shell, so killing the tool ends the sleep itself
  // and leaves no child holding the output pipe open.
  test::make_script(box.root() / "7z", "printf '5%%'; exec sleep 1000");
  test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
  seven_zip_set_read_wait_for_tests(20ms);
  const auto real_start = std::chrono::steady_clock::now();
  // The script's "5%" triggers the callback, which moves the clock on by 601 s. The deadline
  // passes without any real waiting.
  auto st = extract_with_seven_zip(box.root() / "a.7z", box.root() / "o", [&](std::uint32_t) { clock->advance(601s); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "7-Zip timed out");
  // The script would sleep for 1000 s, so ending within 30 real seconds shows that it was not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

// A zip of stored entries whose names are taken as given (no archiver would write these), made
// by an MS-DOS host so that a backslash in a name counts as a separator.
std::string zip_with_names(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The CRC-32 that zip uses, worked out bit by bit. Bytes are taken as unsigned, or a character
  // above 0x7F would be sign-extended and spoil the upper bits.
  auto crc32 = [](const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
      crc ^= c;
      // 0 minus the lowest bit is all ones when that bit is set and 0 otherwise, so the polynomial
      // is mixed in only for a set bit.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  // Zip numbers are stored low byte first: 0x0800 becomes the bytes 00 08.
  auto put16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  // A zip is the entries with their data, then a directory that repeats each header, then an end
  // record. Both parts grow in one pass and are joined at the end.
  std::string body, directory;
  for (const auto& [name, data] : entries) {
    // Taken before the header is added, as the directory must point at its start. With a 10-byte
    // name and 1 byte of data the first entry fills 30 + 10 + 1 bytes, so the second starts at 41.
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    put32(body, 0x04034b50u);
    for (std::uint32_t v : {20u, 0x0800u, 0u, 0u, 0x21u}) put16(body, v);  // version, UTF-8 names, stored, time, date
    // The size stands twice, packed and unpacked, and both are the same because the data is stored
    // as it is.
    for (std::uint32_t v : {crc, size, size}) put32(body, v);
    put16(body, name_size);
    put16(body, 0);
    body += name + data;
    put32(directory, 0x02014b50u);
    // The first 20 is the version that made the entry; its zero high byte is what marks an MS-DOS
    // host.
    for (std::uint32_t v : {20u, 20u, 0x0800u, 0u, 0u, 0x21u}) put16(directory, v);
    for (std::uint32_t v : {crc, size, size}) put32(directory, v);
    for (std::uint32_t v : {name_size, 0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  std::string out = body + directory;
  put32(out, 0x06054b50u);
  for (std::uint32_t v : {0u, 0u}) put16(out, v);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  // The directory begins right where the entries end, so the size of the body is its offset.
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// Whatever an archive's names say (parent folders, drives, roots, either separator, device
// names), nothing is written outside the folder it is extracted to.
TEST(SevenZipExtract, HostileEntryNamesStayInsideTheFolder) {
  Mo2Sandbox box;
  // The output folder lies two levels below "work", so "../up1.txt" would land in work/deep, where
  // the walk over "work" finds it.
  const fs::path work = box.root() / "work";
  const fs::path dest = work / "deep" / "out";
  fs::create_directories(dest);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"../up1.txt", "h"},        {"..\\up2.txt", "h"},       {"a/../../up3.txt", "h"},
      {"a\\..\\..\\up4.txt", "h"}, {"/root1.txt", "h"},        {"\\root2.txt", "h"},
      {"C:\\drive1.txt", "h"},    {"C:drive2.txt", "h"},      {"//server/share/unc.txt", "h"},
      {"NUL", "h"},               {"CON.esp", "h"},           {"ok.txt", "fine"}};
  // The result of the extraction is not checked: a refused name may make it fail, and only where
  // files end up matters here.
  const fs::path archive = Mo2Sandbox::put(work / "hostile.zip", zip_with_names(entries));
  (void)extract_with_seven_zip(archive, dest, nullptr);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() || it->path() == archive) continue;
    // For a file at work/deep/up1.txt this gives "../up1.txt", whose first part gives it away; a
    // file inside the folder starts with a plain name.
    const auto rel = it->path().lexically_relative(dest);
    EXPECT_TRUE(!rel.empty() && *rel.begin() != "..") << platform::utf8_of(it->path());
  }
  // Rooted and drive names could land outside "work", where the walk does not look. On Linux the
  // two drive names would be plain file names in the current folder.
  for (const char* outside : {"/root1.txt", "/root2.txt", "C:\\drive1.txt", "C:drive2.txt"})
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(outside))) << outside;
  // The ordinary entry must still come out, or extracting nothing at all would pass the checks
  // above.
  EXPECT_EQ(test::slurp(dest / "ok.txt"), "fine");
}

TEST(SevenZipExtract, SymbolicLinkFailsAndIsRemoved) {
  TOLVANE_SKIP_ON_WINDOWS("it makes a symbolic link, which Windows allows only with a privilege and Wine not at all");
  Mo2Sandbox box;
  const fs::path src = box.root() / "src";
  test::Mo2Sandbox::put(src / "real.txt", "r");
  fs::create_symlink("/etc/passwd", src / "evil");
  for (const std::string kind : {"tar", "zip"}) {
    const fs::path archive = box.root() / ("l." + kind);
    // -snl stores the link as a link instead of the file it points to, and -bso0 silences the
    // normal output. The archive's extension picks the format.
    std::vector<std::string> args = {"a", "-snl", "-bso0", archive.string(), "real.txt", "evil"};
    platform::RunOptions opts;
    // The two names in the arguments are relative, so the tool has to run in the folder that holds
    // them.
    opts.cwd = src;
    auto made = platform::run_process(test::real_7zip(), args, opts);
    ASSERT_TRUE(made && made->exit_code == 0);
    const fs::path dest = box.root() / ("out-" + kind);
    fs::create_directories(dest);
    auto st = extract_with_seven_zip(archive, dest, nullptr);
    ASSERT_FALSE(st) << kind;
    EXPECT_NE(st.error().message.find("symbolic link"), std::string::npos) << st.error().message;
    // The plain file beside the link stays, so the failure does not empty the output folder.
    EXPECT_EQ(test::slurp(dest / "real.txt"), "r");
    std::error_code ec;
    // symlink_status looks at the link itself. A check that follows links would answer for the
    // target, and would miss a link left behind whose target does not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "evil", ec))) << kind;
  }
}

// A relative path with "/" between its parts on every system.
std::string slashed(const fs::path& rel) {
  std::string text = platform::utf8_of(rel);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Every entry below root, relative to it, folders with a trailing "/".
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  // An error ends the walk and what was gathered so far is returned, so a missing root gives an
  // empty set.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(slashed(it->path().lexically_relative(root)) + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// A name handed to 7-Zip is the one file or folder it names, wherever it stands: in a folder on
// the way to the archive and the output folder (the base folder), or as the archive's own name.
// "*" and "?" are no patterns, a "*" in the output folder is not the archive's name, "[" and "]"
// are plain, a leading "@" or "-" is neither a list file nor a switch. Beside each named archive
// lie archives its pattern would take.
TEST(SevenZipNames, OnlyTheNamedArchiveIsReadAndNothingIsWrittenOutsideTheNamedFolder) {
  // The lookalikes are names that would be hit if the name were read as a pattern, a list file or
  // a switch.
  struct Row {
    std::string name;
    std::vector<std::string> lookalikes;
  };
  // As patterns, "Tol*vane" takes both of its lookalikes, "Tol?vane" needs exactly one character
  // in the gap, and "[Tolvane]" stands for a single letter out of the set, hence "T" and "o".
  const std::vector<Row> rows = {
      {"Tol*vane", {"Tolvane", "TolXYvane"}}, {"Tol?vane", {"TolXvane"}}, {"Tol[v]ane", {"Tolvane"}},
      {"[Tolvane]", {"T", "o"}},              {"@Tolvane", {"Tolvane"}},  {"-Tolvane", {"Tolvane"}},
      {"*", {"Tolvane", "x"}},                {"?", {"x"}},
  };
  for (const Row& row : rows) {
    // Windows holds "*" and "?" in no name.
    if (test::kOnWindows && row.name.find_first_of("*?") != std::string::npos) continue;
    for (const bool as_folder : {true, false}) {
      SCOPED_TRACE(row.name + (as_folder ? " as the base folder" : " as the archive's name"));
      Mo2Sandbox box;
      // A listing kept from an earlier round must not answer for this one.
      archive_listing_cache_reset_for_tests();
      const fs::path place = box.root() / "place";
      // For "Tol*vane" this gives place/Tol*vane/mod.7z as a folder and place/Tol*vane.7z as an
      // archive name. The lookalikes go through the same function, so they differ from the named
      // archive in that one part only.
      const auto archive_at = [&](const std::string& name) {
        return as_folder ? place / platform::path_from_utf8(name) / "mod.7z"
                         : place / platform::path_from_utf8(name + ".7z");
      };
      const fs::path archive = test::make_archive(archive_at(row.name), {{"named.txt", "named"}});
      ASSERT_FALSE(archive.empty());
      for (const auto& other : row.lookalikes)
        ASSERT_FALSE(test::make_archive(archive_at(other), {{"other.txt", "not named"}}).empty());
      // In the folder case the output lies inside the named folder, so the odd character stands in
      // both paths handed to the tool.
      const fs::path dest = as_folder ? archive.parent_path() / "out" : place / "out";
      // Taken before the output folder exists, so that folder has to be left out of the later
      // comparison.
      const std::set<std::string> before = tree_of(box.root());
      fs::create_directories(dest);

      ASSERT_TRUE(extract_with_seven_zip(archive, dest, nullptr));
      EXPECT_EQ(tree_of(dest), std::set<std::string>{"named.txt"});
      EXPECT_EQ(test::slurp(dest / "named.txt"), "named");
      std::set<std::string> outside;
      // The final "/" makes the prefix match the folder's own entry and all below it, but not a
      // neighbour whose name merely begins the same way.
      const std::string dest_rel = slashed(dest.lexically_relative(box.root())) + "/";
      for (const auto& entry : tree_of(box.root()))
        if (entry.rfind(dest_rel, 0) != 0) outside.insert(entry);
      EXPECT_EQ(outside, before) << "nothing is written outside the named folder";

      for (const bool technical : {false, true}) {
        const auto listing = list_archive(archive, technical);
        ASSERT_TRUE(listing) << technical;
        EXPECT_NE(listing->find("named.txt"), std::string::npos) << *listing;
        EXPECT_EQ(listing->find("other.txt"), std::string::npos) << *listing;
      }
    }
  }
}

TEST(SevenZipList, CachedPerPathAndKindNotPerStem) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  const auto a7z = test::make_archive(box.root() / "a.7z", {{"in7z.txt", "1"}});
  const auto azip = test::make_archive(box.root() / "a.zip", {{"inzip.txt", "2"}});
  // The two archives share the stem "a", so a cache keyed on the stem would hand the second one
  // the first one's listing.
  const auto slt7z = list_archive(a7z, true);
  const auto sltzip = list_archive(azip, true);
  ASSERT_TRUE(slt7z && sltzip);
  EXPECT_NE(slt7z->find("in7z.txt"), std::string::npos);
  EXPECT_NE(sltzip->find("inzip.txt"), std::string::npos);
  EXPECT_EQ(sltzip->find("in7z.txt"), std::string::npos);
  const auto plain = list_archive(a7z, false);
  ASSERT_TRUE(plain);
  // The plain listing is asked for after the technical one of the same archive, so finding no
  // field lines shows that the two kinds are cached apart.
  EXPECT_EQ(plain->find("Attributes = "), std::string::npos);
  EXPECT_NE(slt7z->find("Attributes = "), std::string::npos);

  // A changed archive is listed again; an unchanged one comes from the cache.
  test::make_script(box.root() / "7z", "exit 2");
  {
    // From here the tool can only fail, so a listing that still comes back must be from the cache.
    test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
    EXPECT_EQ(list_archive(a7z, true), slt7z);
    // The new content differs in length too, so the change shows even where two writes fall on the
    // same file time.
    test::Mo2Sandbox::put(a7z, "no longer an archive, and longer than before");
    EXPECT_EQ(list_archive(a7z, true), std::nullopt);
  }
}

TEST(SevenZipList, LargeTechnicalListingDoesNotBlock) {
  Mo2Sandbox box;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1500; ++i) files["d/file-with-a-long-name-" + std::to_string(i) + ".txt"] = std::to_string(i);
  const auto archive = test::make_archive(box.root() / "many.7z", files);
  const auto slt = list_archive(archive, true);
  ASSERT_TRUE(slt);
  // 65536 bytes is the usual capacity of a Linux pipe. A larger listing makes the tool wait unless
  // its output is read while it runs, so this line keeps the test meaningful.
  EXPECT_GT(slt->size(), 65536u);
  EXPECT_EQ(parse_slt_listing(*slt).size(), 1500u);
}

TEST(SevenZipList, PastItsDeadlineTheToolIsKilled) {
  TOLVANE_SKIP_WITH_SCRIPT_TOOL();
  Mo2Sandbox box;
  // Listing takes no progress callback that could move a clock, so this one moves by itself, 10 s
  // with each read.
  ClockOverride use(std::make_shared<RunningClock>(10s));
  test::make_script(box.root() / "7z", "printf 'start'; exec sleep 1000");
  test::EnvOverride env({{"TOLVANE_7Z", (box.root() / "7z").string()}});
  seven_zip_set_read_wait_for_tests(20ms);
  // The content does not matter, as the script never opens the file.
  test::Mo2Sandbox::put(box.root() / "x.7z", "x");
  const auto real_start = std::chrono::steady_clock::now();
  EXPECT_EQ(list_archive(box.root() / "x.7z", false), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

}  // namespace
}  // namespace tolvane
