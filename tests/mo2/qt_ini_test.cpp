#include "mo2/qt_ini.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/messages.hpp"
#include "core/settings.hpp"
#include "mo2/instance.hpp"
#include "mo2/launch.hpp"
#include "mo2/release.hpp"
#include "mo2_test_util.hpp"
#include "support/child_process.hpp"

namespace tolvane {
namespace qt_ini_cases {

using test::Mo2Sandbox;

// A folder name and the bytes Qt's writer gives for a folder of that name as a text and as a
// byte array; <P> stands for the folder above it, as Mod Organizer 2 names it.
struct FolderCase {
  const char* name;
  const char* text;
  const char* bytes;
  // Windows' form where it differs: there `\` separates folders.
  const char* windows_text = nullptr;
  const char* windows_bytes = nullptr;
};

const std::vector<FolderCase>& folder_cases() {
  static const std::vector<FolderCase> cases = {
      {"José", "<P>José", "@ByteArray(<P>Jos\\xc3\\xa9)"},
      {"Zoë", "<P>Zoë", "@ByteArray(<P>Zo\\xc3\\xab)"},
      {"Скайрим", "<P>Скайрим", "@ByteArray(<P>\\xd0\\xa1\\xd0\\xba\\xd0\\xb0\\xd0\\xb9\\xd1\\x80\\xd0\\xb8\\xd0\\xbc)"},
      {"王", "<P>王", "@ByteArray(<P>\\xe7\\x8e\\x8b)"},
      {"🎮", "<P>🎮", "@ByteArray(<P>\\xf0\\x9f\\x8e\\xae)"},
      // A hex digit right after an escape would be read into it.
      {"Café1", "<P>Café1", "@ByteArray(<P>Caf\\xc3\\xa9\\x31)"},
      {"Mods;Tolvane", "\"<P>Mods;Tolvane\"", "\"@ByteArray(<P>Mods;Tolvane)\""},
      {"Skyrim, modded", "\"<P>Skyrim, modded\"", "\"@ByteArray(<P>Skyrim, modded)\""},
      {"Say \"hi\"", "<P>Say \\\"hi\\\"", "@ByteArray(<P>Say \\\"hi\\\")"},
      {"a\\b", "<P>a\\\\b", "@ByteArray(<P>a\\\\b)", "<P>a/b", "@ByteArray(<P>a/b)"},
      {"#1", "<P>#1", "@ByteArray(<P>#1)"},
      {"a=b", "\"<P>a=b\"", "\"@ByteArray(<P>a=b)\""},
      {"@home", "<P>@home", "@ByteArray(<P>@home)"},
      {" lead", "<P> lead", "@ByteArray(<P> lead)"},
      {"trail ", "\"<P>trail \"", "@ByteArray(<P>trail )"},
      {"50%", "<P>50%", "@ByteArray(<P>50%)"},
  };
  return cases;
}

std::string expand(std::string form, const std::string& parent) {
  const auto at = form.find("<P>");
  return at == std::string::npos ? form : form.replace(at, 3, parent);
}

// The writer gives Qt's bytes on both systems: a Linux folder and a Windows folder (drive,
// backslashes) of each name; and the launcher's reader takes those bytes back to the folder.
TEST(QtIni, EveryFolderNameIsWrittenAsQtWritesIt) {
  const std::string native_parent = test::kOnWindows ? "C:\\T\\" : "/T/";
  const std::string parent = test::kOnWindows ? "C:/T/" : "/T/";
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.name);
    const std::string folder = mo2_path_text(platform::path_from_utf8(native_parent + c.name));
    const char* text = test::kOnWindows && c.windows_text ? c.windows_text : c.text;
    const char* bytes = test::kOnWindows && c.windows_bytes ? c.windows_bytes : c.bytes;
    EXPECT_EQ(qt_ini_text(folder), expand(text, parent));
    EXPECT_EQ(qt_ini_bytes(folder), expand(bytes, parent));
    const QtIniValue as_text = qt_ini_read(qt_ini_text(folder));
    EXPECT_EQ(as_text.kind, QtIniValue::Kind::Text);
    EXPECT_EQ(as_text.text, folder);
    const QtIniValue as_bytes = qt_ini_read(qt_ini_bytes(folder));
    EXPECT_EQ(as_bytes.kind, QtIniValue::Kind::Bytes);
    EXPECT_EQ(as_bytes.text, folder);
  }
}

TEST(QtIni, TextsAndKeysOutsideFolders) {
  struct Case {
    std::string value, text;
  };
  const std::vector<Case> texts = {
      {"", ""},
      {"@dark.qss", "@@dark.qss"},
      {"tab\there", "tab\\there"},
      {std::string("\x01") + "2", "\\x1\\x32"},
      {"{\"a\":\"1\",\"b\":\"2\"}", "\"{\\\"a\\\":\\\"1\\\",\\\"b\\\":\\\"2\\\"}\""},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(qt_ini_text(c.value), c.text) << c.value;
    EXPECT_EQ(qt_ini_read(c.text).text, c.value) << c.text;
    EXPECT_EQ(qt_ini_read_text(c.text), c.value) << c.text;
  }
  EXPECT_EQ(qt_ini_key("1/binary"), "1\\binary");
  EXPECT_EQ(qt_ini_key("50% off"), "50%25%20off");
  EXPECT_EQ(qt_ini_key("é王"), "%E9%U738B");
  EXPECT_EQ(qt_ini_read_key("50%25%20off\\%E9%U738B"), "50% off/é王");
  EXPECT_EQ(qt_ini_list({"a,b", "c"}), "\"a,b\", c");

  // What earlier builds wrote raw reads as it stands; what Qt saved reads as Qt reads it.
  EXPECT_EQ(qt_ini_read_text("Mods;Tolvane"), "Mods;Tolvane");
  EXPECT_EQ(qt_ini_read_text("Skyrim, modded"), "Skyrim, modded");
  EXPECT_EQ(qt_ini_read_text("{\"a\":\"1\"}"), "{\"a\":\"1\"}");
  EXPECT_EQ(qt_ini_read_text("\"Mods;Tolvane\"  "), "Mods;Tolvane");
  EXPECT_EQ(qt_ini_read_text("true ; a comment"), "true ; a comment");

  // A name the reader cannot hold whole is refused with the reason.
  EXPECT_EQ(qt_ini_unwritable("/T/José"), std::nullopt);
  EXPECT_EQ(qt_ini_unwritable("/T/Jos\xE9"), translate("mo2.iniNotUnicode", {{"path", "/T/Jos\xEF\xBF\xBD"}}));
  EXPECT_EQ(qt_ini_unwritable("/T/a\nb"),
            translate("mo2.iniControl", {{"path", visible_controls("/T/a\nb")}, {"char", "U+000A"}}));
}

TEST(QtIni, EntriesAsQtSplitsTheFile) {
  const std::string text =
      "\xEF\xBB\xBF[General]\r\ngamePath=\"@ByteArray(/a;b)\"\r\n; note=1\r\n[Settings]\r\n  base_directory = /x ; y\r\n"
      "[customExecutables]\nsize=1\n1\\title=SKSE\n[%General]\nkey=v\n";
  const auto entries = qt_ini_entries(text);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].section, "");
  EXPECT_EQ(qt_ini_read(entries[0].raw).text, "/a;b");
  EXPECT_EQ(entries[1].section, "Settings");
  EXPECT_EQ(entries[1].key, "base_directory");
  EXPECT_EQ(qt_ini_read(entries[1].raw).text, "/x");
  EXPECT_EQ(text.substr(entries[1].start, entries[1].end - entries[1].start), "  base_directory = /x ; y");
  EXPECT_EQ(entries[3].key, "1/title");
  EXPECT_EQ(entries[4].section, "General");
  ASSERT_TRUE(qt_ini_find(text, "settings", "BASE_DIRECTORY"));
  EXPECT_FALSE(qt_ini_find(text, "", "base_directory"));

  // A lone carriage return ends a line as a line feed does: the value stops there.
  const std::string cr = "[General]\rname=one\rmodid=2\r\nrepository=Nexus";
  const auto split = qt_ini_entries(cr);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].raw, "one");
  EXPECT_EQ(split[1].key, "modid");
  EXPECT_EQ(split[2].raw, "Nexus");
}

// ---- Qt 6 itself as the judge (Linux: the Windows cross-build has no Qt) ----

fs::path judge() { return test::built_program("tests/tolvane_qt_judge"); }

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

nlohmann::json qt_read(const fs::path& file, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"read", platform::utf8_of(file)};
  args.insert(args.end(), keys.begin(), keys.end());
  const auto run = platform::run_process(judge(), args);
  if (!run || run->exit_code != 0) {
    ADD_FAILURE() << "Qt could not read " << file << ": " << (run ? run->err : "not started");
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(run->out);
}

void qt_run(const std::vector<std::string>& args) {
  const auto run = platform::run_process(judge(), args);
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : "not started");
}

// What Mod Organizer 2 sees for a text key, and for its game folder (UTF-8 bytes).
std::string text_of(const nlohmann::json& read, const std::string& key) {
  const auto& v = read.value(key, nlohmann::json::object());
  return v.value("type", "") == "text" ? v.value("text", "") : "<" + v.dump() + ">";
}
std::string folder_of_bytes(const nlohmann::json& read, const std::string& key) {
  const auto& v = read.value(key, nlohmann::json::object());
  return v.value("type", "") == "bytes" ? v.value("utf8", "") : "<" + v.dump() + ">";
}

// An earlier build's ModOrganizer.ini: every value as the raw text.
std::string earlier_builds_ini(const std::string& game, const std::string& base) {
  return "[General]\r\ngameName=Skyrim Special Edition\r\ngamePath=@ByteArray(" + game +
         ")\r\nselected_profile=@ByteArray(Tolvane)\r\nversion=2.5.2\r\nfirst_start=false\r\n\r\n[Settings]\r\n"
         "check_for_updates=false\r\nbase_directory=" + base + "\r\nmod_directory=" + base + "/mods\r\n"
         "download_directory=" + base + "/downloads\r\ncache_directory=" + base + "/webcache\r\nprofiles_directory=" +
         base + "/profiles\r\noverwrite_directory=" + base + "/overwrite\r\nlock_gui=false\r\n\r\n"
         "[customExecutables]\r\nsize=1\r\n1\\title=SKSE\r\n1\\binary=" + game + "/skse64_loader.exe\r\n"
         "1\\workingDirectory=" + game + "\r\n1\\arguments=\r\n1\\hide=false\r\n1\\toolbar=true\r\n1\\ownicon=true\r\n";
}

// Each name as the base folder (so also the isolated copy's folder below it) and as the game
// folder the player chose: Qt reads every folder the instance's files name as that folder, in
// a fresh file and in one an earlier build wrote and the launcher patched.
TEST(QtIni, ModOrganizerReadsEveryFolderWhole) {
  TOLVANE_SKIP_ON_WINDOWS("Qt 6 is the judge on Linux only");
  Mo2Sandbox box;
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path base = box.root() / platform::path_from_utf8(c.name) / "Tolvane";
    ASSERT_TRUE(store_set("baseDirPath", platform::utf8_of(base)));
    ASSERT_EQ(base_dir(), base);
    fs::create_directories(base);
    const std::vector<fs::path> games = {base / "skyrim", box.root() / "games" / platform::path_from_utf8(c.name)};
    for (const fs::path& game : games) {
      const std::string g = mo2_path_text(game);
      const std::string b = mo2_path_text(base);
      const fs::path ini = base / "ModOrganizer.ini";
      for (const bool earlier : {false, true}) {
        SCOPED_TRACE(g + (earlier ? " (an earlier build's file, patched)" : " (fresh)"));
        fs::remove(ini);
        if (earlier) Mo2Sandbox::put(ini, earlier_builds_ini(g, b));
        setup_mo2_instance(game, std::nullopt);
        const auto read = qt_read(ini, {"gamePath", "selected_profile", "Settings/base_directory",
                                        "Settings/mod_directory", "Settings/download_directory",
                                        "Settings/cache_directory", "Settings/profiles_directory",
                                        "Settings/overwrite_directory", "customExecutables/size",
                                        "customExecutables/1/title", "customExecutables/1/binary",
                                        "customExecutables/1/workingDirectory"});
        EXPECT_EQ(folder_of_bytes(read, "gamePath"), g);
        EXPECT_EQ(folder_of_bytes(read, "selected_profile"), "Tolvane");
        EXPECT_EQ(text_of(read, "Settings/base_directory"), b);
        for (const char* sub : {"mods", "downloads", "webcache", "profiles", "overwrite"}) {
          const std::string key = std::string(sub) == "mods"       ? "mod_directory"
                                  : std::string(sub) == "downloads" ? "download_directory"
                                  : std::string(sub) == "webcache"  ? "cache_directory"
                                                                    : std::string(sub) + "_directory";
          EXPECT_EQ(text_of(read, "Settings/" + key), b + "/" + sub);
        }
        EXPECT_EQ(text_of(read, "customExecutables/size"), "1");
        EXPECT_EQ(text_of(read, "customExecutables/1/title"), "SKSE");
        EXPECT_EQ(text_of(read, "customExecutables/1/binary"), g + "/skse64_loader.exe");
        EXPECT_EQ(text_of(read, "customExecutables/1/workingDirectory"), g);
        EXPECT_TRUE(has_skse_executable(ini));
      }
    }
    register_nxm_handler();
    const auto handler = qt_read(base / "nxmhandler.ini", {"handlers/size", "handlers/1/executable"});
    EXPECT_EQ(text_of(handler, "handlers/1/executable"), mo2_path_text(mo2_exe_path()));
  }
}

// Qt's writer and the launcher's agree byte for byte, and what Qt wrote the launcher reads as Qt
// reads it: texts, byte arrays and a list, under keys Qt escapes.
TEST(QtIni, TheLauncherReadsWhatQtWritesAsQtReadsIt) {
  TOLVANE_SKIP_ON_WINDOWS("Qt 6 is the judge on Linux only");
  Mo2Sandbox box;
  std::vector<std::string> values;
  for (const auto& c : folder_cases()) values.push_back(std::string("/T/") + c.name);
  for (const std::string extra : {"@lead", "@@two", "", "tab\tand\nline", "end\\", "é1 a", "{\"a\":\"1\",\"b\":\"2\"}"})
    values.push_back(extra);
  const fs::path file = box.root() / "qt.ini";
  std::vector<std::string> args = {"write", platform::utf8_of(file)};
  for (size_t i = 0; i < values.size(); ++i) {
    args.push_back("Settings/t" + std::to_string(i) + "=t:" + hex(values[i]));
    args.push_back("Settings/b" + std::to_string(i) + "=b:" + hex(values[i]));
  }
  args.push_back("Settings/50% off=l:" + hex("a,b") + "," + hex(" c") + "," + hex("d"));
  qt_run(args);
  const std::string written = test::slurp(file);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const auto t = qt_ini_find(written, "Settings", "t" + std::to_string(i));
    const auto b = qt_ini_find(written, "Settings", "b" + std::to_string(i));
    ASSERT_TRUE(t && b);
    EXPECT_EQ(t->raw, qt_ini_text(values[i]));
    EXPECT_EQ(b->raw, qt_ini_bytes(values[i]));
    EXPECT_EQ(qt_ini_read(t->raw).text, values[i]);
    EXPECT_EQ(qt_ini_read_text(t->raw), values[i]);
    EXPECT_EQ(qt_ini_read(b->raw).kind, QtIniValue::Kind::Bytes);
    EXPECT_EQ(qt_ini_read(b->raw).text, values[i]);
  }
  const auto list = qt_ini_find(written, "Settings", "50% off");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->raw, qt_ini_list({"a,b", " c", "d"}));
  EXPECT_EQ(qt_ini_read(list->raw).items, (std::vector<std::string>{"a,b", " c", "d"}));
  EXPECT_NE(written.find(qt_ini_key("50% off") + "="), std::string::npos);
}

}  // namespace qt_ini_cases
}  // namespace tolvane
