#include "core/safe_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/files.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/temp_sweep.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using test::TempDir;

std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

using test::mode_of;

TEST(ParseJsonBounded, RefusesDeepOrInvalidDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"scalar", "5", true},
      {"at the limit", nested(JSON_MAX_DEPTH), true},
      {"one past the limit", nested(JSON_MAX_DEPTH + 1), false},
      {"objects past the limit", [] {
         std::string s;
         for (std::size_t i = 0; i <= JSON_MAX_DEPTH; ++i) s += "{\"a\":";
         s += "1";
         for (std::size_t i = 0; i <= JSON_MAX_DEPTH; ++i) s += "}";
         return s;
       }(), false},
      {"a hundred thousand levels", nested(100000), false},
      {"a hundred thousand levels, unclosed", std::string(100000, '['), false},
      {"brackets inside a string do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"not JSON", "{\"a\":", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.name;
    EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), !c.ok) << c.name;
  }
  auto refused = parse_json_bounded(nested(100000));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("nested deeper than"), std::string::npos);
}

TEST(JsonByKey, WrongTypesCountAsAbsent) {
  const nlohmann::json message = {{"kind", 5}, {"op", "close"}, {"flag", "true"}, {"yes", true}};
  EXPECT_FALSE(json_text_at(message, "kind"));
  EXPECT_EQ(json_text_at(message, "op"), "close");
  EXPECT_FALSE(json_text_at(message, "missing"));
  EXPECT_FALSE(json_text_at(nlohmann::json::array(), "op"));
  EXPECT_FALSE(json_bool_at(message, "flag"));
  EXPECT_EQ(json_bool_at(message, "yes"), true);
}

TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const fs::path regular = dir.write("ok.txt", "hello");
  dir.write("big.txt", std::string(2000, 'x'));
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    bool follow;
    bool ok;
  };
  std::vector<Case> cases = {
      {"ok.txt", true, true}, {"big.txt", true, false}, {"folder", true, false}, {"missing", true, false},
      {"NUL", true, false},  // a device on Windows, a missing file elsewhere
  };
  // FIFOs and /dev/zero are POSIX's; Wine cannot make links.
  const bool posix = !test::kOnWindows;
  if (posix) {
    ASSERT_TRUE(test::make_fifo(dir / "fifo"));
    fs::create_symlink("/dev/zero", dir / "zero");
    cases.insert(cases.end(), {{"fifo", true, false}, {"zero", true, false}});
  }
  if (test::links_possible()) {
    fs::create_symlink(regular, dir / "link");
    cases.insert(cases.end(), {{"link", true, true}, {"link", false, false}});
  }
  for (const auto& c : cases) {
    auto read = read_regular_file(dir / c.name, 1000, c.follow);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.name << " follow=" << c.follow;
    if (read) {
      EXPECT_EQ(read.value(), "hello") << c.name;
    }
  }
  // The helpers every reader already uses refuse the same way.
  if (!posix) return;
  EXPECT_FALSE(read_file(dir / "fifo"));
  EXPECT_FALSE(read_file(dir / "zero"));
  EXPECT_FALSE(file_sha256_hex(dir / "fifo"));
  EXPECT_FALSE(file_sha256_hex(dir / "zero"));
  EXPECT_FALSE(cached_file_hash(dir / "zero"));
}

TEST(TempFiles, NeverWrittenThroughAPlantedLink) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  TempDir dir;
  const fs::path outside = dir.write("outside.txt", "keep");
  const fs::path target = dir / "target.txt";
  // Every name the helpers could pick next is taken by a link to the outside file.
  for (int i = 0; i < 5; ++i) {
    auto temp = create_temp_beside(target);
    ASSERT_TRUE(temp);
    temp.value().file.close();
    fs::remove(temp.value().path);
    fs::create_symlink(outside, temp.value().path);
  }
  fs::create_symlink(outside, dir / "target.txt.tmp");
  const fs::path source = dir.write("source.txt", "new");
  EXPECT_TRUE(write_file_atomic(target, "written"));
  EXPECT_TRUE(copy_file_atomic(source, dir / "copy.txt"));
  EXPECT_EQ(test::read_text(outside), "keep");
  EXPECT_EQ(test::read_text(target), "written");
  EXPECT_EQ(test::read_text(dir / "copy.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(target));
}

// Only names carrying the launcher's mark whose writer is gone are swept; a player's file of
// any other form stays, however much it looks like a temporary name.
TEST(CreateTempBeside, SweepsDeadWritersTempsOnceForEachFolder) {
  TempDir dir;
  const std::string dead = std::to_string(test::dead_process_id());
  const std::string mine = std::to_string(platform::process_id());
  const std::vector<std::string> swept = {
      "Other.esp.tolvane-" + dead + "-3.tmp", "a.b.c.tolvane-" + dead + "-0.tmp",
      "mod.7z.tolvane-" + dead + "-1.tmp.tolvane-" + dead + "-2.tmp",  // a download's beside its partial
  };
  const std::vector<std::string> kept = {
      "Other.esp.tolvane-" + mine + "-9.tmp",  // being written
      "notes.tmp",
      dead + "-1.tmp",
      ".tolvane-" + dead + "-1.tmp",
      "x.tolvane-" + dead + "-a.tmp",
      "x.tolvane-" + dead + "-1.tmp.bak",
      // The player's own, of the form the launcher once used.
      "notes." + dead + "-12.tmp",
      "Skyrim.ini.backup." + dead + "-1.tmp",
      "x." + dead + "-4.tmp",
      "my save list." + dead + "-0.tmp",
      "Other.esp." + dead + "-3.tmp",
  };
  for (const auto& n : swept) dir.write("sub/" + n, "half");
  for (const auto& n : kept) dir.write("sub/" + n, "keep");
  ASSERT_TRUE(write_file_atomic(dir / "sub" / "target.txt", "x"));
  for (const auto& n : swept) EXPECT_FALSE(fs::exists(dir / "sub" / n)) << n;
  for (const auto& n : kept) EXPECT_EQ(test::read_text(dir / "sub" / n), "keep") << n;
  // Swept once in this run: a later write into the folder lists it no more.
  const fs::path later = dir.write("sub/target.txt.tolvane-" + dead + "-5.tmp", "half");
  ASSERT_TRUE(write_file_atomic(dir / "sub" / "target.txt", "y"));
  EXPECT_TRUE(fs::exists(later));
}

// The sweep beside one target takes that target's own temporary files and nothing else.
TEST(CreateTempBeside, SweepBesideATargetTakesOnlyItsOwn) {
  TempDir dir;
  const std::string dead = std::to_string(test::dead_process_id());
  const std::string own = "registry.json.tolvane-" + dead + "-1.tmp";
  const std::vector<std::string> kept = {"other.json.tolvane-" + dead + "-1.tmp",
                                         "registry.json." + dead + "-1.tmp",
                                         own + ".tolvane-" + dead + "-2.tmp"};
  dir.write(own, "half");
  for (const auto& n : kept) dir.write(n, "keep");
  platform::sweep_dead_temps(dir / "registry.json");
  EXPECT_FALSE(fs::exists(dir / own));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

// Every temporary name the launcher makes carries its mark and the writer's process id.
TEST(CreateTempBeside, TheTemporaryNameCarriesTheLaunchersMark) {
  TempDir dir;
  auto temp = create_temp_beside(dir / "Skyrim.ini");
  ASSERT_TRUE(temp);
  temp.value().file.close();
  const std::string name = platform::utf8_of(temp.value().path.filename());
  const std::string prefix = "Skyrim.ini.tolvane-" + std::to_string(platform::process_id()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(name.substr(prefix.size(), name.size() - prefix.size() - 4).find_first_not_of("0123456789"),
            std::string::npos)
      << name;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The name a temporary file of target_name gets with this mark ("<pid>-<n>"): the target's name
// cut at a character boundary where the whole would pass 255 bytes (the stricter of the two
// systems' limits: Linux counts bytes, Windows UTF-16 units, never more than bytes).
std::string temp_name_with(const std::string& target_name, const std::string& mark) {
  const std::string suffix = ".tolvane-" + mark + ".tmp";
  std::size_t keep = std::min(target_name.size(), 255 - suffix.size());
  while (keep < target_name.size() && (static_cast<unsigned char>(target_name[keep]) & 0xC0) == 0x80) --keep;
  return target_name.substr(0, keep) + suffix;
}

void create_with(const fs::path& path, const std::string& content) {
  std::error_code ec;
  platform::File file = platform::create_exclusive(path, 0644, ec);
  ASSERT_TRUE(file.is_open()) << ec.message();
  ASSERT_TRUE(file.write_all(content.data(), content.size()));
  ASSERT_TRUE(file.close());
}

// Names up to the limit write atomically: the temporary name gives up the end of the target's
// name, never the mark, and never half a character. (Paths past 260 characters: the platform's
// calls only.)
TEST(CreateTempBeside, NamesUpToTheLimitWriteAtomically) {
  TempDir dir;
  const std::vector<std::string> names = {
      std::string(240, 'a'),
      std::string(255, 'b'),
      repeated("\xC3\xA9", 115),               // é: 230 bytes, 115 UTF-16 units
      repeated("\xE9\x9B\xAA", 84),            // 雪: 252 bytes
      "x" + repeated("\xF0\x9F\x98\x80", 63),  // 😀, two UTF-16 units each: 253 bytes
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name.size());
    const fs::path folder = dir / std::to_string(i);
    fs::create_directories(folder);
    const fs::path target = folder / platform::path_from_utf8(name);
    const auto written = write_file_atomic(target, "whole");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_regular_file(target, 100).value_or("unreadable"), "whole");
    EXPECT_EQ(list_files_relative(folder), std::vector<std::string>{name}) << "no temporary file left";

    auto temp = create_temp_beside(target);
    ASSERT_TRUE(temp) << temp.error().message;
    temp.value().file.close();
    const std::string temp_name = platform::utf8_of(temp.value().path.filename());
    const std::string mine = ".tolvane-" + std::to_string(platform::process_id()) + "-";
    const auto mark = temp_name.find(mine);
    ASSERT_NE(mark, std::string::npos) << temp_name;
    EXPECT_EQ(temp_name.rfind(".tolvane-"), mark) << "one mark: " << temp_name;
    EXPECT_EQ(temp_name, temp_name_with(name, temp_name.substr(mark + 9, temp_name.size() - mark - 13)));
  }
}

// A dead writer's temporary file of a long name is found beside its target by its shortened
// name, whatever the length of its mark; a name cut shorter (another target's) or without the
// mark is no temporary file of it.
TEST(CreateTempBeside, TheSweepFindsATargetsShortenedTemporaryFiles) {
  TempDir dir;
  const std::string dead = std::to_string(test::dead_process_id());
  const std::string mine = std::to_string(platform::process_id());
  const std::string target = repeated("\xD0\x96", 125);  // Ж: 250 bytes
  const std::vector<std::string> swept = {temp_name_with(target, dead + "-7"),
                                          temp_name_with(target, dead + "-1234567")};
  const std::string cut = swept[0].substr(0, swept[0].find(".tolvane-"));
  const std::vector<std::string> kept = {
      temp_name_with(target, mine + "-7"),                            // being written
      cut.substr(0, cut.size() - 2) + ".tolvane-" + dead + "-7.tmp",  // a shorter target's
      cut + "." + dead + "-7.tmp",
  };
  const auto at = [&](const std::string& name) { return dir.path() / platform::path_from_utf8(name); };
  for (const auto& n : swept) create_with(at(n), "half");
  for (const auto& n : kept) create_with(at(n), "keep");
  platform::sweep_dead_temps(at(target));
  for (const auto& n : swept) EXPECT_FALSE(platform::seen_entry(at(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(platform::seen_entry(at(n))) << n;
}

TEST(CopyFileAtomic, KeepsTheModeAndReplacesALinkAtTheTarget) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  TempDir dir;
  const fs::path source = dir.write("source.esm", "master");
  fs::permissions(source, fs::perms(0640));
  const fs::path outside = dir.write("outside.esm", "player's own");
  fs::create_symlink(outside, dir / "to.esm");
  ASSERT_TRUE(copy_file_atomic(source, dir / "to.esm"));
  EXPECT_FALSE(fs::is_symlink(dir / "to.esm"));
  EXPECT_EQ(test::read_text(dir / "to.esm"), "master");
  EXPECT_EQ(test::read_text(outside), "player's own");
  EXPECT_EQ(mode_of(dir / "to.esm"), 0640u);
  EXPECT_FALSE(copy_file_atomic(dir / "missing", dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(RewriteFileKeeping, KeepsModeAndWritesThroughLinksInsideTheRoots) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  TempDir dir;
  const fs::path game = dir / "game";
  const fs::path ini = dir.write("game/Skyrim.ini", "old");
  fs::permissions(ini, fs::perms(0444));
  const fs::path real = dir.write("game/real/Prefs.ini", "old");
  fs::create_symlink(real, game / "SkyrimPrefs.ini");
  const fs::path outside = dir.write("outside/secret.ini", "keep");
  fs::create_symlink(outside, game / "Outside.ini");

  ASSERT_TRUE(rewrite_file_keeping(ini, "new", {game}));
  EXPECT_EQ(test::read_text(ini), "new");
  EXPECT_EQ(mode_of(ini), 0444u);

  ASSERT_TRUE(rewrite_file_keeping(game / "SkyrimPrefs.ini", "new", {game}));
  EXPECT_TRUE(fs::is_symlink(game / "SkyrimPrefs.ini"));
  EXPECT_EQ(test::read_text(real), "new");

  EXPECT_FALSE(rewrite_file_keeping(game / "Outside.ini", "new", {game}));
  EXPECT_FALSE(rewrite_file_keeping(game / "Outside.ini", "new", {fs::path()})) << "an unknown root allows nothing";
  EXPECT_EQ(test::read_text(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(game / "Outside.ini"));

  ASSERT_TRUE(rewrite_file_keeping(game / "sub" / "New.ini", "fresh", {game}));
  EXPECT_EQ(test::read_text(game / "sub" / "New.ini"), "fresh");
}

// A junction at the file's name (on Windows C++ library calls take it for a plain folder): refused
// as a link leading out of the roots, never replaced by a plain file.
TEST(RewriteFileKeeping, RefusesAFolderLinkLeadingOutOfTheRoots) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game);
  const fs::path outside = dir.write("outside/keep.txt", "keep");
  ASSERT_TRUE(test::make_folder_link(outside.parent_path(), game / "Skyrim.ini"));

  const auto written = rewrite_file_keeping(game / "Skyrim.ini", "new", {game});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("leads outside the game folder"), std::string::npos)
      << written.error().message;
  EXPECT_TRUE(platform::seen_link(game / "Skyrim.ini"));
  EXPECT_EQ(test::read_text(outside), "keep");
}

// A link the player made stays a link: one that names nothing is refused, never replaced by a
// plain file.
TEST(RewriteFileKeeping, RefusesALinkLeadingNowhere) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  struct Case {
    const char* what;
    const char* link_to;  // relative to the game folder
  };
  const Case cases[] = {
      {"a missing file", "missing.txt"},
      {"a missing file in an existing folder", "Data/missing.txt"},
      {"a link to a missing file", "chained.txt"},
      {"itself", "controlmap.txt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game / "Data");
    fs::create_symlink(game / "missing.txt", game / "chained.txt");
    const fs::path link = game / "controlmap.txt";
    fs::create_symlink(game / c.link_to, link);

    const auto written = rewrite_file_keeping(link, "new", {game});
    ASSERT_FALSE(written) << c.what;
    EXPECT_NE(written.error().message.find("leads nowhere"), std::string::npos) << written.error().message;
    EXPECT_TRUE(fs::is_symlink(link)) << c.what;
    EXPECT_EQ(fs::read_symlink(link), game / c.link_to) << c.what;
    EXPECT_FALSE(fs::exists(game / "missing.txt")) << c.what;
    EXPECT_FALSE(fs::exists(game / "Data/missing.txt")) << c.what;
  }
}

// A linked folder on the way leads a write as surely as a link at the file's name; a root that is
// itself a link, or lies below one (a documents folder moved to another drive), keeps working.
TEST(RewriteFileKeeping, FollowsFolderLinksOnlyToInsideTheRoots) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  TempDir dir;
  fs::create_directories(dir / "real-game/Data/Inside/PC");
  fs::create_directories(dir / "drive/My Games");
  const fs::path outside = dir.write("outside/PC/controlmap.txt", "keep");
  ASSERT_TRUE(test::make_folder_link(dir / "real-game", dir / "game"));
  ASSERT_TRUE(test::make_folder_link(dir / "outside", dir / "real-game/Data/Interface"));
  ASSERT_TRUE(test::make_folder_link(dir / "real-game/Data/Inside", dir / "real-game/Data/Linked"));
  ASSERT_TRUE(test::make_folder_link(dir / "drive", dir / "Documents"));
  const fs::path game = dir / "game";

  for (const char* rel : {"Data/Interface/PC/controlmap.txt", "Data/Interface/New/controlmap.txt"}) {
    const auto written = rewrite_file_keeping(game / rel, "new", {game});
    ASSERT_FALSE(written) << rel;
    EXPECT_NE(written.error().message.find("outside the game folder"), std::string::npos)
        << written.error().message;
  }
  EXPECT_EQ(test::read_text(outside), "keep");
  EXPECT_FALSE(fs::exists(dir / "outside/New")) << "no folder is made outside the roots either";

  ASSERT_TRUE(rewrite_file_keeping(game / "Data/Linked/PC/controlmap.txt", "inside", {game}));
  EXPECT_EQ(test::read_text(dir / "real-game/Data/Inside/PC/controlmap.txt"), "inside");
  const fs::path prefs = dir / "Documents/My Games/Skyrim/Skyrim.ini";
  ASSERT_TRUE(rewrite_file_keeping(prefs, "moved", {prefs.parent_path()}));
  EXPECT_EQ(test::read_text(dir / "drive/My Games/Skyrim/Skyrim.ini"), "moved");
  ASSERT_TRUE(
      rewrite_file_keeping(game / "Data/Interface/PC/controlmap.txt", "chosen", {game, dir / "outside"}))
      << "a root of its own";
  EXPECT_EQ(test::read_text(outside), "chosen");
}

TEST(FileSizeMtime, AgreesWithTheLibrary) {
  TempDir dir;
  const fs::path file = dir.write("a.bin", "12345");
  auto stamp = file_size_mtime(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_EQ(stamp->mtime, test::modified_time(file));
}

// Standard output redirected into a pipe: the log never kills or stops the launcher.
using test::StdoutPipe;

TEST(InstallLog, SurvivesAClosedOrFullStandardOutput) {
  {
    Sandbox sandbox;
    fs::create_directories(sandbox.data_dir());
    StdoutPipe out;
    out.close_reader();
    log_line("[test] nobody reads this");  // SIGPIPE's default action would end the test program
    EXPECT_EQ(test::read_text(sandbox.data_dir() / "install.log"), "[test] nobody reads this\n");
  }
  {
    Sandbox sandbox;
    fs::create_directories(sandbox.data_dir());
    StdoutPipe out;  // nobody drains it: a blocking write stops after 64 KiB
    const std::string filler(200, 'x');
    for (int i = 0; i < 2000; ++i) log_line("[test] " + filler);
    std::ifstream in(sandbox.data_dir() / "install.log");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 2000);
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The registry stand-in and the drive map read at every start: a folder, a FIFO, a device or a
// document nested without end there reads as absent, at once.
TEST(RegistryStandIn, HostileFilesReadAsAbsent) {
  TOLVANE_SKIP_ON_WINDOWS("the registry and drive stand-in files are the Linux build's; the Windows build reads the real registry");
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
      {"fifo", [](const fs::path& p) { ASSERT_TRUE(test::make_fifo(p)); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"deeply nested", [](const fs::path& p) {
         std::ofstream(p) << "{\"HKLM\\\\A\":" << std::string(100000, '[') << std::string(100000, ']') << "}";
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    make(dir / "registry.json");
    make(dir / "drives.json");
    test::EnvOverride env({{"TOLVANE_REGISTRY", (dir / "registry.json").string()},
                           {"TOLVANE_DRIVES", (dir / "drives.json").string()}});
    EXPECT_FALSE(platform::registry_read("HKLM\\A", "V"));
    EXPECT_FALSE(platform::registry_subkeys("HKLM"));
    EXPECT_FALSE(platform::drive_root('C'));
    EXPECT_FALSE(platform::registry_write_string("HKLM\\A", "V", "x")) << "an unreadable file is never replaced";
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(JoinLexical, JoinsAsWrittenAndRefusesEscapes) {
  const fs::path root = "/games/Skyrim";
  struct Case {
    const char* relative;
    bool lead_ok;
    const char* joined;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"Data/x.esm", false, "/games/Skyrim/Data/x.esm"},
      {"Data\\Sub\\x.esm", false, "/games/Skyrim/Data/Sub/x.esm"},
      {"Data//./x.esm", false, "/games/Skyrim/Data/x.esm"},
      {"/Extra", true, "/games/Skyrim/Extra"},
      {"\\Extra\\Deep", true, "/games/Skyrim/Extra/Deep"},
      {"/Extra", false, nullptr},
      {"../x", false, nullptr},
      {"Data/../../x", true, nullptr},
      {"C:/x", false, nullptr},
      {"a\nb", false, nullptr},
      {"", false, nullptr},
      {"/", true, nullptr},
  };
  for (const auto& c : cases) {
    auto joined = join_lexical(root, c.relative, c.lead_ok);
    if (c.joined) {
      ASSERT_TRUE(joined) << c.relative;
      EXPECT_EQ(joined.value(), fs::path(c.joined)) << c.relative;
    } else {
      EXPECT_FALSE(joined) << c.relative;
    }
  }
}

TEST(NoLinksBelow, RootMayBeALinkEntriesBelowMayNot) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  TempDir dir;
  fs::create_directories(dir / "real/Data/Sub");
  ASSERT_TRUE(test::make_folder_link(dir / "real", dir / "game"));
  ASSERT_TRUE(test::make_folder_link(dir / "real/Data/Sub", dir / "real/Data/Linked"));
  EXPECT_TRUE(no_links_below(dir / "game", dir / "game/Data/Sub"));
  EXPECT_FALSE(no_links_below(dir / "game", dir / "game/Data/Linked"));
  EXPECT_FALSE(no_links_below(dir / "game", dir / "game/Data/Linked/x"));
  EXPECT_FALSE(no_links_below(dir / "game", dir / "elsewhere"));
}

}  // namespace
}  // namespace tolvane
