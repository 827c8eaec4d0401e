#include "core/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace tolvane::detail {
nlohmann::json catalogue_from_document(std::string_view document);
std::string lookup_message(const nlohmann::json& catalogue, const std::string& key,
                           const MessageParams& params);
}  // namespace tolvane::detail

namespace {

using tolvane::MessageParams;
using tolvane::translate;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> required_keys() {
  std::ifstream in(fs::path(TOLVANE_SOURCE_DIR) / "tests" / "core" / "message_keys.txt");
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) keys.push_back(line);
  return keys;
}

// Every dotted key that leads to a string, collected from the catalogue itself.
void collect_leaves(const nlohmann::json& node, const std::string& prefix, std::set<std::string>& out,
                    std::vector<std::string>& problems) {
  for (const auto& [name, value] : node.items()) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (value.is_string())
      out.insert(key);
    else if (value.is_object())
      collect_leaves(value, key, out, problems);
    else
      problems.push_back(key + " is neither a text nor a group");
  }
}

struct Case {
  const char* what;
  std::string key;
  MessageParams params;
  std::string expected;
};

TEST(Translate, LooksUpAndFillsPlaceholders) {
  const std::vector<Case> cases = {
      {"plain text", "window.title", {}, "Tolvane Launcher"},
      {"one placeholder", "folder.missing", {{"dir", "C:\\Games\\Skyrim"}}, "C:\\Games\\Skyrim does not exist yet."},
      {"missing parameter keeps the placeholder", "folder.missing", {}, "{dir} does not exist yet."},
      {"two placeholders, extra parameter ignored",
       "net.http",
       {{"status", "404"}, {"url", "https://x.test/a"}, {"detail", "nope"}},
       "HTTP 404 from https://x.test/a"},
      {"earlier value holding a later placeholder is filled",
       "net.httpDetail",
       {{"status", "500"}, {"detail", "see {url}"}, {"url", "https://x.test"}},
       "HTTP 500 from https://x.test: see https://x.test"},
      {"later value holding an earlier placeholder is kept",
       "net.httpDetail",
       {{"status", "500"}, {"url", "https://x.test"}, {"detail", "see {url}"}},
       "HTTP 500 from https://x.test: see {url}"},
      {"value holding its own placeholder is not rescanned",
       "folder.missing",
       {{"dir", "{dir}{dir}"}},
       "{dir}{dir} does not exist yet."},
      {"first of two parameters with one name wins",
       "folder.missing",
       {{"dir", "A"}, {"dir", "B"}},
       "A does not exist yet."},
      {"line feed kept", "launch.notReady", {{"problems", "a\nb"}}, "Not ready to launch:\na\nb"},
      {"unknown key", "window.nothing", {{"x", "y"}}, "window.nothing"},
      {"group key", "auth.page", {}, "auth.page"},
      {"part after a text", "window.title.more", {}, "window.title.more"},
      {"trailing dot", "window.title.", {}, "window.title."},
      {"double dot", "auth..noCode", {}, "auth..noCode"},
      {"empty key", "", {}, ""},
      {"case differs", "window.Title", {}, "window.Title"},
      {"a key is never filled itself", "{dir}", {{"dir", "X"}}, "{dir}"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.key, c.params), c.expected) << c.what;
}

TEST(Translate, EveryTextTheLauncherNamesResolves) {
  const std::vector<std::string> keys = required_keys();
  ASSERT_FALSE(keys.empty()) << "message_keys.txt not found next to the test source";
  for (const std::string& key : keys) EXPECT_NE(translate(key), key) << key;
}

TEST(Catalogue, HoldsExactlyTheNamedKeysInWellFormedTexts) {
  const nlohmann::json catalogue = tolvane::detail::catalogue_from_document(tolvane::embedded_catalogue_document());
  ASSERT_TRUE(catalogue.is_object());

  std::set<std::string> leaves;
  std::vector<std::string> problems;
  collect_leaves(catalogue, "", leaves, problems);
  const std::vector<std::string> keys = required_keys();
  EXPECT_EQ(leaves, std::set<std::string>(keys.begin(), keys.end()));

  // A brace that is not a whole placeholder, or a placeholder twice in one text, is a typo that
  // the lookup would silently show to the player.
  const std::regex placeholder(R"(\{[A-Za-z0-9_]+\})");
  for (const std::string& key : leaves) {
    const std::string text = translate(key);
    if (std::count(key.begin(), key.end(), '.') > 2) problems.push_back(key + " is nested too deep");
    const std::string rest = std::regex_replace(text, placeholder, "");
    if (rest.find_first_of("{}") != std::string::npos) problems.push_back(key + " has a stray brace");
    std::set<std::string> seen;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it)
      if (!seen.insert(it->str()).second) problems.push_back(key + " repeats " + it->str());
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// The refusals a player reads name what is wrong once, in a sentence that reads well, and end
// with what to do about it.
TEST(Catalogue, RefusalsNameTheCauseOnceAndTheNextStep) {
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  };
  // A folder name's character: named once (no list of the others beside it), with no "nor".
  for (const std::string c : {"?", "*", "<", ">", "|", "\"", "U+0009"}) {
    SCOPED_TRACE(c);
    const std::string text = translate("folder.nameInvalid", {{"dir", "D"}, {"name", "N"}, {"char", c}});
    EXPECT_EQ(count(text, c), 1u) << text;
    for (const std::string other : {"?", "*", "<", ">", "|", "\""}) {
      if (other != c) {
        EXPECT_EQ(count(text, other), 0u) << text;
      }
    }
    EXPECT_EQ(count(text, " nor "), 0u) << text;
    EXPECT_EQ(count(text, "Choose a name without it."), 1u) << text;
  }
  // The colon is allowed after the drive letter: said once, without a rule that contradicts it.
  const std::string colon = translate("folder.nameColon", {{"dir", "D"}, {"name", "N"}});
  EXPECT_EQ(count(colon, "colon"), 1u) << colon;
  EXPECT_EQ(count(colon, "drive letter"), 1u) << colon;
  EXPECT_EQ(count(colon, "no name"), 0u) << colon;
  EXPECT_EQ(count(colon, " nor "), 0u) << colon;
  // Names in the texts are quoted once: a name holding a quote is never doubled into "a"b".
  for (const std::string key : {"folder.nameInvalid", "folder.nameColon", "folder.nameTrimmed", "folder.nameAltered",
                                "folder.nameDotted", "folder.nameDottedLinux", "folder.namePercent"})
    EXPECT_NE(translate(key).find("\u201C{name}\u201D"), std::string::npos) << key;
  // Linux has no Explorer.
  for (const std::string key : {"folder.nameDottedLinux", "folder.deviceFormLinux"})
    EXPECT_EQ(count(translate(key), "Explorer"), 0u) << key;
  // "." and "..": what each one is, in the one quoting style of the names, on each system in its
  // own words and with what to type instead; a device name is a refusal of its own.
  struct Dotted {
    std::string key;
    std::vector<std::string> absent;  // words of the other system, or of another refusal
  };
  const std::vector<Dotted> dotted = {
      {"folder.nameDotted", {"Linux", "link", "CON", "NUL", "device", "\""}},
      {"folder.nameDottedLinux", {"Windows", "Explorer", "CON", "NUL", "device", "\""}},
  };
  for (const Dotted& d : dotted) {
    const std::string text = translate(d.key);
    SCOPED_TRACE(text);
    EXPECT_EQ(count(text, "\u201C.\u201D is the folder it stands in"), 1u);
    EXPECT_EQ(count(text, "\u201C..\u201D the folder above that one"), 1u);
    EXPECT_EQ(count(text, "another folder"), 0u);
    for (const std::string& word : d.absent) EXPECT_EQ(count(text, word), 0u) << word;
    EXPECT_EQ(count(text, "Type the path without it"), 1u);
  }
  const std::string device = translate("folder.nameAltered");
  EXPECT_EQ(count(device, "\u201C.\u201D"), 0u) << device;
  EXPECT_EQ(count(device, "\""), 0u) << device;
  EXPECT_EQ(count(device, "Choose another name."), 1u) << device;
  // The moved-folder note names the fold Windows made.
  EXPECT_NE(translate("folder.storedMoved").find("{fold}"), std::string::npos);
  for (const std::string key : {"folder.foldTrimmed", "folder.foldUp", "folder.foldHere"})
    EXPECT_NE(translate(key), key);

  // What to do next: a stalled host is tried again later; an update installer the launcher
  // refuses is the server staff's to mend; Mod Organizer 2's failed download names itself.
  const std::string stalled = translate("net.stalled", {{"seconds", "60"}});
  EXPECT_TRUE(stalled.ends_with("try again later")) << stalled;
  for (const std::string key : {"updater.noInstaller", "updater.untrusted", "updater.tooLarge", "updater.tooShort",
                                "updater.noRelease", "updater.otherProduct", "updater.notInstaller",
                                "updater.otherRelease", "updater.installerNotNewer", "updater.digestMismatch"}) {
    const std::string text = translate(key);
    EXPECT_NE(text.find("tell the server's staff") == std::string::npos &&
                  text.find("Tell the server's staff") == std::string::npos,
              true)
        << key << ": " << text;
    EXPECT_TRUE(text.ends_with(".")) << key;
  }
  const std::string mo2 = translate("mo2.downloadFailed", {{"version", "2.5.2"}, {"error", "E"}});
  EXPECT_EQ(mo2, "Could not download Mod Organizer 2 2.5.2: E");
}

// The data folder's refusals speak of the system they are shown on (Linux's commands and
// settings only in the Linux texts, Windows' only in the others) and end with what to do. A
// folder of another account has a way out on Windows: take it over, or name another folder.
TEST(Catalogue, DataFolderRefusalsSpeakOfTheirSystemAndSayWhatToDo) {
  const std::vector<std::string> linux_words = {"Linux", "chmod", "XDG_", "HOME", "root"};
  const std::vector<std::string> windows_words = {"APPDATA", "Properties", "Explorer", "Windows"};
  const auto has = [](const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; };
  const std::vector<std::string> windows_keys = {"dataFolder.unknown", "dataFolder.otherOwner", "dataFolder.openToOthers"};
  const std::vector<std::string> linux_keys = {"dataFolder.unknownLinux", "dataFolder.otherOwnerLinux",
                                               "dataFolder.openToOthersLinux", "dataFolder.openAboveLinux"};
  for (const std::string& key : windows_keys) {
    const std::string text = translate(key);
    for (const std::string& word : linux_words) EXPECT_FALSE(has(text, word)) << key << ": " << text;
  }
  for (const std::string& key : linux_keys) {
    const std::string text = translate(key);
    for (const std::string& word : windows_words) EXPECT_FALSE(has(text, word)) << key << ": " << text;
  }
  for (const std::string key : {"dataFolder.unknown", "dataFolder.unknownLinux", "dataFolder.notMade", "dataFolder.link",
                                 "dataFolder.notFolder", "dataFolder.throughFile", "dataFolder.otherOwner",
                                 "dataFolder.otherOwnerLinux", "dataFolder.openToOthers", "dataFolder.openToOthersLinux",
                                 "dataFolder.openAboveLinux", "dataFolder.lookFailed"}) {
    const std::string text = translate(key);
    EXPECT_TRUE(has(text, "start the launcher again")) << key << ": " << text;
  }
  const std::string taken = translate("dataFolder.otherOwner", {{"dir", "D"}, {"variable", "APPDATA"}});
  EXPECT_TRUE(has(taken, "owner to your account")) << taken;
  // Windows sets APPDATA from the profile at every sign-in: only the folder's own Security page
  // closes it.
  const std::string open = translate("dataFolder.openToOthers");
  for (const std::string& text : {taken, open}) EXPECT_FALSE(has(text, "APPDATA")) << text;
  EXPECT_TRUE(has(open, "Properties › Security")) << open;
  EXPECT_TRUE(has(open, "{who}")) << open;
  // The refusals that name a folder in the way name it; the one above says who may change it.
  EXPECT_TRUE(has(translate("dataFolder.throughFile"), "{file}"));
  for (const std::string part : {"{above}", "{who}", "{variable}"})
    EXPECT_TRUE(has(translate("dataFolder.openAboveLinux"), part)) << part;
}

TEST(Catalogue, BrokenDocumentsGiveTheKeyBack) {
  const std::vector<std::string> documents = {
      "{ not json",
      R"({"other": {"window": {"title": "T"}}})",
      R"(["launcher"])",
      R"({"launcher": "window.title"})",
  };
  for (const std::string& doc : documents) {
    const nlohmann::json catalogue = tolvane::detail::catalogue_from_document(doc);
    EXPECT_EQ(tolvane::detail::lookup_message(catalogue, "window.title", {{"x", "y"}}), "window.title") << doc;
  }
  const nlohmann::json good =
      tolvane::detail::catalogue_from_document(R"({"extra": 1, "launcher": {"window": {"title": "T {x}"}}})");
  EXPECT_EQ(tolvane::detail::lookup_message(good, "window.title", {{"x", "y"}}), "T y");
}

TEST(Translate, FirstLookupsFromManyThreadsAgree) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = translate("presence.online", {{"players", "3"}, {"max", "9"}}); });
  for (auto& t : threads) t.join();
  for (const std::string& text : got) EXPECT_EQ(text, "3/9 players online");
}

// The page's copy of the catalogue must show exactly the native side's texts.
std::string expected_page_copy() {
  const nlohmann::json catalogue = tolvane::detail::catalogue_from_document(tolvane::embedded_catalogue_document());
  return "window.EN_LOC = " + catalogue.dump() + ";\n";
}

TEST(PageCopy, MatchesTheCatalogue) {
  const std::string built = read_file(fs::path(TOLVANE_TEST_BIN_DIR) / "ui" / "en_loc.js");
  ASSERT_FALSE(built.empty()) << "en_loc.js was not generated";
  EXPECT_EQ(built, expected_page_copy());
  // Compact, sorted and UTF-8 as is: no escaped characters beyond the line feed of one text.
  EXPECT_EQ(built.find("\\u"), std::string::npos);
  EXPECT_NE(built.find("\xE2\x80\xA6"), std::string::npos);  // the ellipsis, unescaped
}

TEST(PageCopy, RegeneratingGivesTheSameBytes) {
  fs::path tool = fs::path(TOLVANE_TEST_BIN_DIR) / "tolvane_genloc";
  if (tolvane::test::kOnWindows) tool += ".exe";
  if (!fs::exists(tool)) GTEST_SKIP() << "generator not built";
  tolvane::test::TempDir tmp;
  const fs::path out = tmp / "en_loc.js";
  const std::string source = std::string(TOLVANE_SOURCE_DIR) + "/localization/en_loc.json";
  for (int round = 0; round < 2; ++round) {
    std::string error;
    const auto run = tolvane::platform::run_process(
        tool, {source, tolvane::platform::utf8_of(out)}, {}, &error);
    ASSERT_TRUE(run) << error;
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(read_file(out), expected_page_copy()) << "round " << round;
  }
}

// A server's own text inside a message: at most SERVER_TEXT_LIMIT characters, cut between
// characters (never inside one) and marked.
TEST(ServerText, CutAtACharacterBoundaryAndMarked) {
  using tolvane::server_text;
  using tolvane::SERVER_TEXT_LIMIT;
  const std::string e = "\xC3\xA9";           // é, two bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  const std::string ell = "\xE2\x80\xA6";       // the mark
  const std::string full(SERVER_TEXT_LIMIT, 'a');
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"banned", "banned"},
      {"", ""},
      {full, full},
      {full + "b", full + ell},
      {std::string(SERVER_TEXT_LIMIT - 1, 'a') + e + e, std::string(SERVER_TEXT_LIMIT - 1, 'a') + e + ell},
      {std::string(SERVER_TEXT_LIMIT - 1, 'a') + emoji + "z", std::string(SERVER_TEXT_LIMIT - 1, 'a') + emoji + ell},
      {std::string(1 << 20, 'x'), std::string(SERVER_TEXT_LIMIT, 'x') + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(server_text(c.text), c.shown) << c.text.size();
  std::string multibyte;
  for (std::size_t i = 0; i < SERVER_TEXT_LIMIT; ++i) multibyte += e;
  EXPECT_EQ(server_text(multibyte), multibyte) << "characters are counted, not bytes";
}

}  // namespace
