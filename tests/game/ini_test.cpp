/*
 * Checks reading and editing of the game's INI files down to the byte. ini_write_values takes
 * groups of edits by section, changes only the lines concerned and replaces the file in its own
 * encoding, or refuses and leaves it alone. ini_read and ini_load parse a file into a document
 * that ini_get searches without regard to case; ini_load also reports why a file could not be
 * read. Files in a code page depend on the platform's game code page, which is a global override
 * in the encoding tests and follows the locale otherwise.
 */
#include "game/ini.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/game_readers.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::read_text;
using test::TempDir;

TEST(IniWrite, GoldenBytes) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    // Groups whose names differ only in case are one section, and the last group's entries replace
    // the earlier ones: A with x=1 followed by a with y=2 writes [A] and y=2 alone. Within a group
    // the last of a repeated key wins with its own spelling, so x=1, X=2 gives X=2.
    IniEdits edits;
    // The whole file is compared, so line ends, comments and blank lines count as much as the
    // edited values.
    std::string after;
  };
  const IniEdit display{"Display", {{"bFull Screen", "0"}, {"bBorderless", "1"}}};
  // One CRLF anywhere turns the whole file to CRLF, a file with only LF keeps LF, and one with no
  // line end at all gets CRLF. A changed line is rebuilt as key=value in the file's spelling,
  // losing its indent and trailing comment. A new key goes after the section's last line that is
  // not blank. Empty lines at the end of the file are dropped, but a line of spaces is kept even
  // though insertion treats it as blank.
  const Case cases[] = {
      {"new file", std::nullopt, {display}, "[Display]\r\nbFull Screen=0\r\nbBorderless=1\r\n"},
      {"LF stays LF",
       "[Display]\nbFull Screen=1\nbBorderless=0\n",
       {display},
       "[Display]\nbFull Screen=0\nbBorderless=1\n"},
      {"one CRLF makes CRLF throughout", "[A]\r\nx=1\ny=2\n", {{"A", {{"x", "3"}}}}, "[A]\r\nx=3\r\ny=2\r\n"},
      {"one line without line end", "x=1", {{"", {{"x", "2"}}}}, "x=2\r\n"},
      {"spacing and comment go",
       "[Display]\n   bFull Screen  =  1 ; windowed\n",
       {{"Display", {{"bFull Screen", "0"}}}},
       "[Display]\nbFull Screen=0\n"},
      {"case of file kept",
       "[DISPLAY]\nBFULL SCREEN=1\n",
       {{"Display", {{"bFull Screen", "0"}}}},
       "[DISPLAY]\nBFULL SCREEN=0\n"},
      {"insert before blank and next section",
       "[Display]\na=1\n\n[Other]\nb=2\n",
       {{"Display", {{"c", "3"}}}},
       "[Display]\na=1\nc=3\n\n[Other]\nb=2\n"},
      {"insert after a trailing comment",
       "[Display]\na=1\n; note\n\n[X]\nq=1\n",
       {{"Display", {{"c", "3"}}}},
       "[Display]\na=1\n; note\nc=3\n\n[X]\nq=1\n"},
      {"append section after one blank", "[A]\nx=1\n", {{"B", {{"y", "2"}}}}, "[A]\nx=1\n\n[B]\ny=2\n"},
      {"append section to empty file", "", {{"B", {{"y", "2"}}}}, "[B]\r\ny=2\r\n"},
      {"trailing blanks dropped", "[A]\nx=1\n\n\n\n", {{"A", {{"x", "2"}}}}, "[A]\nx=2\n"},
      {"line of spaces at the end stays", "[A]\nx=1\n  \n", {{"A", {{"y", "2"}}}}, "[A]\nx=1\ny=2\n  \n"},
      {"repeated key both rewritten", "[A]\nx=1\nx=5\n", {{"A", {{"x", "2"}}}}, "[A]\nx=2\nx=2\n"},
      {"spaced header is another section",
       "[ Display ]\na=1\n",
       {{"Display", {{"a", "2"}}}},
       "[ Display ]\na=1\n\n[Display]\na=2\n"},
      {"odd lines kept", "[A]\n=x\nnoequals\n", {{"A", {{"k", "1"}}}}, "[A]\n=x\nnoequals\nk=1\n"},
      {"header with comment is the section",
       "[A]\nx=1\n[B] ; c\ny=1\n",
       {{"B", {{"y", "2"}, {"z", "3"}}}},
       "[A]\nx=1\n[B] ; c\ny=2\nz=3\n"},
      {"non-UTF-8 byte survives",
       "; caf\xE9 r\xFF\n[A]\nx=1 ; \xE9\n",
       {{"A", {{"x", "2"}}}},
       "; caf\xE9 r\xFF\n[A]\nx=2\n"},
      {"root keys before first header", "; top\n[A]\nx=1\n", {{"", {{"k", "v"}}}}, "; top\nk=v\n[A]\nx=1\n"},
      {"root keys without headers", "a=1\n", {{"", {{"b", "2"}}}}, "a=1\nb=2\n"},
      {"later group replaces earlier",
       std::nullopt,
       {{"A", {{"x", "1"}}}, {"a", {{"y", "2"}}}},
       "[A]\r\ny=2\r\n"},
      {"key given twice written once", std::nullopt, {{"A", {{"x", "1"}, {"X", "2"}}}}, "[A]\r\nX=2\r\n"},
      {"repeated header gets keys at first end",
       "[A]\nx=1\n[B]\n[A]\ny=1\n",
       {{"A", {{"z", "3"}}}},
       "[A]\nx=1\nz=3\n[B]\n[A]\ny=1\n"},
      {"several CRs removed", "[A]\r\r\nx=1\r\n", {{"A", {{"x", "2"}}}}, "[A]\r\nx=2\r\n"},
      {"comment with equals matches nothing", "[A]\n;x=1\n", {{"A", {{"x", "2"}}}}, "[A]\n;x=1\nx=2\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path file = dir / "sub/dir/test.ini";
    // Without a starting text even the folder sub/dir is absent, so the write has to create the
    // parent folders as well.
    if (c.before) dir.write("sub/dir/test.ini", *c.before);
    Status st = ini_write_values(file, c.edits);
    ASSERT_TRUE(st.ok()) << c.what;
    EXPECT_EQ(read_text(file), c.after) << c.what;
    // Nothing else is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << c.what;
  }
}

// A section, key or value is one line of the file: one holding a line break (or another control
// character) is refused and the file stays as it was, or is not made.
TEST(IniWrite, AValueThatCannotBeOneLineIsNeverWritten) {
  TempDir dir;
  const fs::path file = dir.write("a.ini", "[Display]\r\nbFull Screen=1\r\n");
  const fs::path fresh = dir / "fresh.ini";
  // The first value would smuggle in a second setting, and the fourth case a second section
  // header. In the last case the Display group is fine and only General holds a tab, yet nothing
  // may be written: the edits are applied together or not at all.
  const IniEdits cases[] = {
      {{"Display", {{"iSize W", "1920\r\nbAlwaysActive=1"}}}},
      {{"Display", {{"iSize W", "1920\n"}}}},
      {{"Display", {{"bFull\nScreen", "0"}}}},
      {{"Display]\n[General", {{"x", "0"}}}},
      {{"Display", {{"bBorderless", "1"}}}, {"General", {{"sLanguage", "EN\tx"}}}},
  };
  for (const IniEdits& edits : cases) {
    const Status written = ini_write_values(file, edits);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("a.ini was not written"), std::string::npos) << written.error().message;
    // The message has to stay on one line itself, so it cannot repeat the rejected text with its
    // line break.
    EXPECT_EQ(written.error().message.find_first_of("\r\n"), std::string::npos) << written.error().message;
    EXPECT_EQ(read_text(file), "[Display]\r\nbFull Screen=1\r\n");
    // The same edits on a path with no file must not leave an empty or partial one behind.
    EXPECT_FALSE(ini_write_values(fresh, edits));
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST(IniWrite, ReplacesThroughRename) {
  TempDir dir;
  fs::path file = dir.write("a.ini", "[A]\nx=1\n");
  // A hard link is a second name for the same file data. Writing in place would change the text
  // under both names, while a rename gives only a.ini the new data.
  fs::create_hard_link(file, dir / "old-link");
  ASSERT_TRUE(ini_write_values(file, {{"A", {{"x", "2"}}}}).ok());
  EXPECT_EQ(read_text(file), "[A]\nx=2\n");
  // The old inode is untouched: the new text went to a new file that replaced the name.
  EXPECT_EQ(read_text(dir / "old-link"), "[A]\nx=1\n");
}

TEST(IniWrite, UnreadableTargetIsAnErrorAndUntouched) {
  TempDir dir;
  // A folder sitting at the file's path cannot be read as text, so the write has to fail with a
  // message and leave the folder there.
  fs::create_directories(dir / "a.ini");
  Status st = ini_write_values(dir / "a.ini", {{"A", {{"x", "2"}}}});
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_TRUE(fs::is_directory(dir / "a.ini"));

  // Here a plain file stands where a parent folder is needed, so sub cannot be created below it.
  dir.write("file", "x");
  EXPECT_FALSE(ini_write_values(dir / "file/sub/a.ini", {{"A", {{"x", "2"}}}}).ok());
}

#ifndef _WIN32
// A file the system lists but cannot look at (an I/O error, a stale network handle) is there: the
// edited keys alone must never be written over it.
TEST(IniWrite, AFileThatCannotBeLookedAtIsAnErrorAndKeepsItsText) {
  TempDir dir;
  const fs::path file = dir.write("a.ini", "[A]\nx=1\nkept=yes\n");
  // The failure is switched on for the write alone and off again before the checks, since the text
  // has to be read back. If the file were taken for missing, kept=yes would be gone.
  platform::fail_looks_for_tests(file, true);
  const Status st = ini_write_values(file, {{"A", {{"x", "2"}}}});
  platform::fail_looks_for_tests(file, false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(read_text(file), "[A]\nx=1\nkept=yes\n");
}
#endif

TEST(IniRead, Lookups) {
  TempDir dir;
  // Line ends are mixed, and the last line has none, yet each line must still be split correctly.
  fs::path file = dir.write("a.ini",
                            "top = 1\n"
                            "; comment = no\n"
                            "# hash = no\n"
                            "[Display]\r\n"
                            "  bFull Screen =  1 ; kept  \r\n"
                            "bFull Screen=2\n"
                            "=nokey\n"
                            "novalue\n"
                            "url=a=b\n"
                            "[Empty]\n"
                            "[DISPLAY]\n"
                            "bFull Screen=3\n"
                            "later=4\n"
                            "[ Spaced ]\n"
                            "k=v\n"
                            "[B] ; c\n"
                            "afterfake=5");
  IniDocument doc = ini_read(file);
  EXPECT_EQ(ini_get(doc, "", "TOP"), "1");
  // A line starting with a semicolon gives no key, even when asked for by its exact text.
  EXPECT_EQ(ini_get(doc, "", "; comment"), std::nullopt);
  // The first of two equal keys answers, so this is not 2. Outer spaces are trimmed, but a comment
  // after the value belongs to the value when reading, although a write to the same line drops it.
  EXPECT_EQ(ini_get(doc, "display", "BFULL SCREEN"), "1 ; kept");
  // Only the first equals sign separates key from value.
  EXPECT_EQ(ini_get(doc, "Display", "url"), "a=b");
  // The reader answers from the first section of a name: a repeated one is never read.
  EXPECT_EQ(ini_get(doc, "Display", "later"), std::nullopt);
  // The line "=nokey" has no key, so it is not stored under an empty one.
  EXPECT_EQ(ini_get(doc, "Display", ""), std::nullopt);
  // Sections are stored under lower-case names, and one without keys is still present.
  EXPECT_EQ(doc.sections.count("empty"), 1u);
  // Spaces inside the brackets are part of the name, so "[ Spaced ]" and "[Spaced]" are different
  // sections.
  EXPECT_EQ(ini_get(doc, " spaced ", "k"), "v");
  EXPECT_EQ(ini_get(doc, "Spaced", "k"), std::nullopt);
  EXPECT_EQ(ini_get(doc, " spaced ", "afterfake"), std::nullopt);
  // Text after the closing bracket does not stop a line from opening a section, so this key
  // belongs to b and not to the section before it.
  EXPECT_EQ(ini_get(doc, "b", "afterfake"), "5");
}

TEST(IniRead, MissingOrInvalidGivesEmpty) {
  TempDir dir;
  EXPECT_TRUE(ini_read(dir / "missing.ini").sections.empty());
  // A folder in place of a file gives an empty document here, not an error.
  EXPECT_TRUE(ini_read(dir.path()).sections.empty());
  // Marked as UTF-16 and cut in the middle of a character.
  EXPECT_TRUE(ini_read(dir.write("bad.ini", std::string("\xFF\xFE[\0A", 5))).sections.empty());
  // Case is ignored outside ASCII too: the section and the key are found through their lower-case
  // letters, in a UTF-8 file without a mark.
  EXPECT_EQ(ini_get(ini_read(dir.write("utf8.ini", "[\xC3\x84]\n\xC3\x9C=1\n")), "\xC3\xA4", "\xC3\xBC"),
            "1");
}

// UTF-16 bytes of ASCII text, little- or big-endian, with the mark first.
std::string utf16(std::string_view ascii, bool little = true) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    // An ASCII character has a zero high byte, so A becomes 41 00 in little-endian order and 00 41
    // in big-endian.
    out += little ? c : '\0';
    out += little ? '\0' : c;
  }
  return out;
}

// Each encoding and grammar the game's profile reader takes, read and saved as that reader reads
// it: the keys found, the file written back in its own encoding with one section of a name, or
// refused with its own cause and left as it was.
TEST(IniEncodings, ReadAndSavedAsTheGameReadsThem) {
  struct Case {
    const char* what;
    unsigned code_page;
    std::string before;
    std::string key;      // in [Display]
    std::optional<std::string> read;
    std::string value;    // saved under key
    std::optional<std::string> after;  // nullopt: refused, file untouched
    const char* refusal = nullptr;      // the refusal's message key
    int displays = 1;                   // [Display] sections in the file
  };
  const std::string mark = "\xEF\xBB\xBF";
  // Keys are given and read as UTF-8 whatever the file holds. On page 1252 the byte E7 reads as C3
  // A7 and is saved as E7 again, and the stray 81 in the comment comes through unchanged. The
  // UTF-16 case cut to 9 bytes has a 2-byte mark, three whole characters and one odd byte, so it
  // is not text. A letter that page 1252 lacks is refused instead of being replaced by a similar
  // one.
  const Case cases[] = {
      {"UTF-8 mark kept", 1252, mark + "[Display]\r\niSize W=2560\r\n", "iSize W", "2560", "1920",
       mark + "[Display]\r\niSize W=1920\r\n"},
      {"mark before a key line", 1252, mark + "iSize W=2560\n[Display]\niSize W=2\n", "iSize W", "2", "3",
       mark + "iSize W=2560\n[Display]\niSize W=3\n"},
      {"comment after the section line", 1252, "[Display] ; the game's\niSize H=1440\n", "iSize H", "1440",
       "1080", "[Display] ; the game's\niSize H=1080\n"},
      {"a key added to the commented section", 1252, "[Display]  ;x\r\niSize H=1440\r\n\r\n[Low]\r\n",
       "iSize W", std::nullopt, "2560", "[Display]  ;x\r\niSize H=1440\r\niSize W=2560\r\n\r\n[Low]\r\n"},
      {"repeated section: the first is read and written", 1252,
       "[Display]\nbA=1\n[Display]\niSize W=9\n", "iSize W", std::nullopt, "4",
       "[Display]\nbA=1\niSize W=4\n[Display]\niSize W=9\n", nullptr, 2},
      {"code page 1252 carried through", 1252, "; Caf\xE9 \x81\n[Display]\nsName=Fran\xE7" "ais\nx=1\n", "sName",
       "Fran\xC3\xA7" "ais", "Fran\xC3\xA7ois", "; Caf\xE9 \x81\n[Display]\nsName=Fran\xE7ois\nx=1\n"},
      {"code page 1251 carried through", 1251, "[Display]\nsName=\xCF\xF0\xE8\n", "sName",
       "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x94\xD0\xB0", "[Display]\nsName=\xC4\xE0\n"},
      {"a letter the code page cannot hold", 1252, "[Display]\nsName=Fran\xE7" "ais\n", "sName",
       "Fran\xC3\xA7" "ais", "\xC5\x81\xC3\xB3" "d\xC5\xBA", std::nullopt, "game.iniCodePage"},
      {"UTF-16 little-endian", 1252, utf16("[Display]\r\niSize W=2560\r\n"), "iSize W", "2560", "800",
       utf16("[Display]\r\niSize W=800\r\n")},
      {"UTF-16 big-endian", 1252, utf16("[Display]\niSize W=2560\n", false), "iSize W", "2560", "800",
       utf16("[Display]\niSize W=800\n", false)},
      {"UTF-16 cut mid-character", 1252, utf16("[Display]\niSize W=2560\n").substr(0, 9), "iSize W",
       std::nullopt, "800", std::nullopt, "game.iniNotText"},
  };
  for (const Case& c : cases) {
    // This override is global, so it is set for each case and cleared after the loop, or later
    // tests would read files in the wrong page.
    platform::set_game_code_page_for_tests(c.code_page);
    TempDir dir;
    const fs::path file = dir.write("SkyrimPrefs.ini", c.before);
    // A refusal names its own cause, never a program that may hold the file.
    const std::string refusal = c.refusal ? translate(c.refusal, {{"file", platform::utf8_of(file)},
                                                                  {"line", c.key + "=" + c.value},
                                                                  {"page", std::to_string(c.code_page)}})
                                          : "";
    Result<IniDocument> doc = ini_load(file);
    // Only text that cannot be decoded fails to load. The code page refusal concerns the new
    // value, so that file loads normally and fails at the save.
    ASSERT_EQ(doc.ok(), c.refusal == nullptr || std::string(c.refusal) != "game.iniNotText") << c.what;
    if (doc) {
      EXPECT_EQ(ini_get(doc.value(), "Display", c.key), c.read) << c.what;
    } else {
      EXPECT_EQ(doc.error().message, refusal) << c.what;
    }
    const Status saved = ini_write_values(file, {{"Display", {{c.key, c.value}}}});
    EXPECT_EQ(saved.ok(), c.after.has_value()) << c.what;
    // A refused save is compared with the starting bytes, which proves the file was left alone.
    EXPECT_EQ(read_text(file), c.after.value_or(c.before)) << c.what;
    if (!saved) {
      EXPECT_EQ(saved.error().message, refusal) << c.what;
    }
#ifdef _WIN32
    // The game's own reader sees the saved value in the one section it reads; a file in a code
    // page is judged where that page is the system's.
    const bool marked = c.before.starts_with("\xEF\xBB\xBF") || c.before.starts_with("\xFF\xFE") ||
                        c.before.starts_with("\xFE\xFF");
    if (saved && (marked || c.code_page == GetACP())) {
      EXPECT_EQ(test::profile_reader_value(file, "Display", c.key), c.value) << c.what;
      EXPECT_EQ(test::profile_reader_sections(file, "Display"), c.displays) << c.what;
    }
#endif
  }
  platform::set_game_code_page_for_tests(std::nullopt);
}

#ifndef _WIN32
// The code page follows the locale as Wine resolves it (checked against Wine's GetACP): LC_ALL,
// else LC_CTYPE, else LANG, and 1252 for "C" or a locale the system does not have.
TEST(GameCodePage, FollowsTheLocaleAsWineDoes) {
  TempDir locales;
  const std::optional<fs::path> localedef = platform::find_on_path("localedef");
  // Builds a Russian locale in the temporary folder, because the machine may not have one
  // installed. Without the tool or its source files, made is false and the Russian cases expect
  // the 1252 fallback.
  const bool made = localedef && fs::exists("/usr/share/i18n/locales/ru_RU") &&
                    platform::run_process(*localedef, {"-i", "ru_RU", "-f", "UTF-8",
                                                       (locales / "ru_RU.UTF-8").string()})
                        .has_value() &&
                    fs::exists(locales / "ru_RU.UTF-8");
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    Env env;
    unsigned page;
  };
  const std::optional<std::string> none;
  // The order of the variables shows in the last two cases: LC_CTYPE beats a LANG of "C", and an
  // LC_ALL of "C" beats Russian in both of the others.
  const std::vector<Case> cases = {
      {{{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", none}}, 1252},
      {{{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", "C"}}, 1252},
      {{{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", "xx_YY.UTF-8"}}, 1252},
      // A Cyrillic language the system lacks: Wine stays at "C".
      {{{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", "uk_UA.UTF-8"}}, 1252},
      {{{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", "ru_RU.UTF-8"}}, made ? 1251u : 1252u},
      {{{"LC_ALL", none}, {"LC_CTYPE", "ru_RU.UTF-8"}, {"LANG", "C"}}, made ? 1251u : 1252u},
      {{{"LC_ALL", "C"}, {"LC_CTYPE", "ru_RU.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, 1252},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    // LOCPATH points the C library at the locale built above.
    env["LOCPATH"] = locales.path().string();
    test::EnvOverride scoped(env);
    EXPECT_EQ(platform::game_code_page(), c.page) << c.env.at("LANG").value_or("-");
  }
  // The cases have already run by now, so the skip hides no failure; it only records that page
  // 1251 was not really tested.
  if (!made) GTEST_SKIP() << "localedef could not make ru_RU here: the Cyrillic cases took the fallback";
}
#endif

TEST(IniEdits, AddIniEdit) {
  IniEdits list;
  add_ini_edit(list, "Display", "a", "1");
  add_ini_edit(list, "display", "b", "2");
  add_ini_edit(list, "DISPLAY", "A", "3");
  add_ini_edit(list, "Other", "c", "4");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].section, "Display");
  using E = std::vector<std::pair<std::string, std::string>>;
  // A repeated key is removed and added at the end in its new spelling: a=1, b=2, then A=3 leaves
  // b=2, A=3. Merging into one group matters because ini_write_values would let a second group for
  // the section replace the first.
  EXPECT_EQ(list[0].entries, (E{{"b", "2"}, {"A", "3"}}));
  EXPECT_EQ(list[1].entries, (E{{"c", "4"}}));
}

}  // namespace
}  // namespace tolvane
