#include "game/settings_commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "core/clock.hpp"
#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

// A refusal's example for a folder field: a game folder for the game field, else the base folder.
std::string example_for(const std::string& field) {
  if (field != "skyrimPath") return platform::utf8_of(default_base_dir());
  if (test::kOnWindows) return "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition";
  return platform::utf8_of(default_base_dir().parent_path() / "Games" / "Skyrim Special Edition");
}

// Records the presence switch's calls for one test.
class PresenceRecorder {
 public:
  PresenceRecorder() {
    set_presence_allowed_hook([this](bool allowed) { calls.push_back(allowed); });
  }
  ~PresenceRecorder() { set_presence_allowed_hook(nullptr); }
  std::vector<bool> calls;
};

TEST(SettingsLoad, BackendListIsCachedAndShown) {
  test::LoopbackServer backend;
  const json servers =
      json::array({{{"id", "other"}, {"name", "Other"}}, {{"id", "tolvane"}, {"name", "Main"}}});
  int answers = 0;
  backend.server().Get("/api/servers", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(++answers == 1 ? servers.dump() : "[]", "application/json");
  });
  backend.start();
  test::Sandbox sandbox(backend.url());

  json first = settings_load();
  EXPECT_EQ(first["servers"], servers);
  EXPECT_EQ(first["activeServerId"], "tolvane");
  EXPECT_EQ(first["multiServer"], true);
  EXPECT_EQ(store_get("cachedServers"), servers);

  // An empty answer keeps the cached list.
  json second = settings_load();
  EXPECT_EQ(second["servers"], servers);
  EXPECT_EQ(answers, 2);
}

std::uint64_t inode_of(const fs::path& p) { return test::file_id_of(p); }

// The settings are asked for often: config.json is rewritten only when the list changed, and an
// answer too deep or too large to be a list of servers is never stored.
TEST(SettingsLoad, ConfigIsWrittenOnlyForAChangedReasonableList) {
  const json servers = json::array({{{"id", "tolvane"}, {"name", "Main"}}});
  std::string answer = servers.dump();
  test::LoopbackServer backend;
  backend.server().Get("/api/servers", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  backend.start();
  test::Sandbox sandbox(backend.url());
  const fs::path config = sandbox.data_dir() / "config.json";

  settings_load();
  ASSERT_EQ(store_get("cachedServers"), servers);
  const std::uint64_t first = inode_of(config);
  ASSERT_NE(first, 0u);
  settings_load();
  EXPECT_EQ(inode_of(config), first) << "rewritten although nothing changed";

  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"12,000 levels deep", "[" + std::string(12000, '[') + std::string(12000, ']') + "]"},
      {"two megabytes", json::array({{{"id", "x"}, {"pad", std::string(2u << 20, 'p')}}}).dump()},
  };
  for (const auto& [what, text] : hostile) {
    answer = text;
    settings_load();
    EXPECT_EQ(store_get("cachedServers"), servers) << what;
    EXPECT_LT(fs::file_size(config), 64u << 10) << what;
  }
}

TEST(SettingsLoad, FreshInstallWithBackendUnreachable) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  json s = settings_load();
  json voice = json::object();
  for (const char* k : {"voiceInputDevice", "voiceOutputDevice", "voiceActivation", "voiceThresholdDb",
                        "voiceGainDb", "voiceOutputVolume"}) {
    voice[k] = nullptr;
  }
  EXPECT_EQ(s, json({{"actionsHeldBack", ""},
                     {"activeServerId", ""},
                     {"baseDirPath", default_base_dir().string()},
                     {"discordPresence", true},
                     {"discordUser", nullptr},
                     {"folderRefused", json::object()},
                     {"folderWarnings", json::object()},
                     {"isolatedGame", true},
                     {"mo2Enabled", true},
                     {"multiServer", false},
                     {"servers", json::array()},
                     {"settingsNotice", ""},
                     {"settingsNoticeCommand", ""},
                     {"skyrimPath", ""},
                     {"voice", voice}}));
}

TEST(SettingsLoad, ReadsStoredValuesLoosely) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  EXPECT_TRUE(store_set_many({{"mo2Enabled", "true"},
                  {"activeServerId", "gone"},
                  {"cachedServers", json::array({{{"id", 7}}})},
                  {"voiceGainDb", 3},
                  {"baseDirPath", platform::utf8_of(sandbox.root() / "base")}}));
  json s = settings_load();
  EXPECT_EQ(s["mo2Enabled"], false);
  EXPECT_EQ(s["activeServerId"], 7);
  EXPECT_EQ(s["multiServer"], false);
  EXPECT_EQ(s["voice"]["voiceGainDb"], 3);
  EXPECT_EQ(s["baseDirPath"], platform::utf8_of(sandbox.root() / "base"));
  EXPECT_EQ(store_get("activeServerId"), "gone");
}

// Folders an earlier version stored unchecked: the working folder holds a game under the stored
// relative name, yet neither is used, nor is a detected game stored over it; each field shows the
// text as stored and the dialog says why under it until the player picks a folder there.
TEST(SettingsLoad, StoredFoldersThatAreRefusedAreShownAsStoredAndSayWhy) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  const fs::path cwd = sandbox.root() / "work";
  fs::create_directories(cwd / "Steam" / "Skyrim");
  std::ofstream(cwd / "Steam" / "Skyrim" / "SkyrimSE.exe") << "MZ";
  test::WorkingFolder working(cwd);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string game = "Steam" + sep + "Skyrim";
  fs::create_directories(sandbox.data_dir());
  std::ofstream(sandbox.data_dir() / "config.json")
      << json{{"baseDirPath", "Made"}, {"skyrimPath", game}}.dump();
  const auto refused = [&](const std::string& dir, const std::string& field) {
    return translate("folder.storedRefused",
                     {{"reason", translate("folder.notAbsolute", {{"dir", dir}, {"example", example_for(field)}})}});
  };

  json s = settings_load();
  EXPECT_EQ(s["baseDirPath"], "Made");
  EXPECT_EQ(s["skyrimPath"], game);
  EXPECT_EQ(s["folderWarnings"], json({{"baseDirPath", refused("Made", "baseDirPath")}, {"skyrimPath", refused(game, "skyrimPath")}}));
  EXPECT_EQ(s["folderRefused"],
            json({{"baseDirPath", translate("folder.notAbsolute", {{"dir", "Made"}, {"example", example_for("baseDirPath")}})},
                  {"skyrimPath", translate("folder.notAbsolute", {{"dir", game}, {"example", example_for("skyrimPath")}})}}));
  EXPECT_EQ(store_get("skyrimPath"), game) << "kept for the player to see, never used";
  EXPECT_EQ(settings_load()["folderWarnings"], s["folderWarnings"]);

  ASSERT_EQ(settings_save({{"baseDirPath", ""}}), nullptr);
  s = settings_load();
  EXPECT_EQ(s["folderWarnings"], json({{"skyrimPath", refused(game, "skyrimPath")}}));
  const std::string picked = platform::utf8_of(sandbox.root() / "Games" / "Skyrim");
  ASSERT_EQ(settings_save({{"skyrimPath", picked}}), nullptr);
  s = settings_load();
  EXPECT_EQ(s["folderWarnings"], json::object());
  EXPECT_EQ(s["skyrimPath"], picked);
  EXPECT_EQ(fs::directory_iterator(cwd)->path().filename(), "Steam") << "nothing made in the working folder";
}

class SettingsSaveTest : public ::testing::Test, public test::GameSandbox {};

TEST_F(SettingsSaveTest, StoresAcceptedKeysAsSent) {
  struct Case {
    json data;
    json expect_stored;               // key -> value that must be stored
    std::vector<std::string> absent;  // keys that must not be stored
    std::vector<bool> presence;       // calls of the presence switch
  };
  fs::path steam = root() / "steam";
  put(steam / "SkyrimSE.exe", "");
  put(steam / "steam_api64.dll", "");
  const Case cases[] = {
      {{{"skyrimPath", steam.string()}, {"extra", 1}},
       {{"skyrimPath", steam.string()}, {"gameStore", "Steam"}},
       {"extra"},
       {}},
      {{{"skyrimPath", ""}}, {{"skyrimPath", ""}, {"gameStore", ""}}, {}, {}},
      {{{"skyrimPath", (root() / "nothing").string()}}, {{"gameStore", ""}}, {}, {}},
      {{{"skyrimPath", 5}}, {{"skyrimPath", 5}, {"gameStore", "Steam"}}, {}, {}},
      {{{"gameStore", "GOG"}, {"unknown", true}}, {{"gameStore", "Steam"}}, {"unknown"}, {}},
      {{{"mo2Enabled", "true"}, {"voiceGainDb", 4}}, {{"mo2Enabled", "true"}, {"voiceGainDb", 4}}, {}, {}},
      {{{"discordPresence", false}}, {{"discordPresence", false}}, {}, {true}},
      {{{"discordPresence", nullptr}}, {{"discordPresence", nullptr}}, {}, {true}},
      {json::array({1}), json::object(), {}, {}},
  };
  PRESENCE_ALLOWED.store(true);
  for (const Case& c : cases) {
    EXPECT_TRUE(store_set("gameStore", "Steam"));
    PresenceRecorder presence;
    EXPECT_EQ(settings_save(c.data), nullptr);
    for (auto& [key, value] : c.expect_stored.items())
      EXPECT_EQ(store_get(key), value) << c.data.dump() << " " << key;
    json saved = json::parse(read_text(sandbox.data_dir() / "config.json"));
    for (const auto& key : c.absent) EXPECT_FALSE(saved.contains(key)) << key;
    EXPECT_EQ(presence.calls, c.presence) << c.data.dump();
  }
  PRESENCE_ALLOWED.store(false);
}

// A folder the player types: one that is not absolute would land in the working folder, and on
// Windows a part that its clean-up alters would name two folders, and a character it takes in no
// name would fail the copy. Neither is stored, nor anything sent with it; an empty folder still
// means the default. Linux takes every name it holds.
TEST_F(SettingsSaveTest, TypedFoldersAreAbsoluteAndKeptAsTyped) {
  const std::string games = platform::utf8_of(root() / "Games");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Refused {
    std::string dir;
    std::string key;   // the message
    std::string name;  // the part refused, for a name the system alters
  };
  const std::string dotted = test::kOnWindows ? "folder.nameDotted" : "folder.nameDottedLinux";
  const std::string device = test::kOnWindows ? "folder.deviceForm" : "folder.deviceFormLinux";
  std::vector<Refused> refused = {
      {"Tolvane", "folder.notAbsolute", ""},
      {"relative" + sep + "game", "folder.notAbsolute", ""},
      {"C:Tolvane", "folder.notAbsolute", ""},  // drive-relative on Windows
      {"\\Tolvane", "folder.notAbsolute", ""},  // root-relative on Windows
      {" " + games, "folder.notAbsolute", ""},
      {games + sep + ".." + sep + "Tolvane", dotted, ".."},
      {games + sep + "." + sep + "Tolvane", dotted, "."},
      {"\\\\?\\C:\\Tolvane", device, ""},
      {"\\\\.\\C:\\Tolvane", device, ""},
  };
  // A share is a whole path on Windows, a relative name here.
  const std::string share = "\\\\server\\share\\Tolvane";
  if (!test::kOnWindows) refused.push_back({share, "folder.notAbsolute", ""});
  // Names Windows cuts or takes in no name: Linux's own.
  const std::vector<Refused> windows_names = {
      {games + sep + "Tolvane.", "folder.nameTrimmed", "Tolvane."},
      {games + sep + "Tolvane ", "folder.nameTrimmed", "Tolvane "},
      {games + ". " + sep + "Tolvane", "folder.nameTrimmed", "Games. "},
      {games + sep + "Tol?vane", "folder.nameInvalid", "Tol?vane"},
      {games + sep + "Tolvane:2", "folder.nameColon", "Tolvane:2"},
  };
  if (test::kOnWindows) refused.insert(refused.end(), windows_names.begin(), windows_names.end());
#ifdef _WIN32
  refused.push_back({games + "\\CON\\Tolvane", "folder.nameAltered", "CON"});
  refused.push_back({games + "\\nul.txt", "folder.nameAltered", "nul.txt"});
#endif
  EXPECT_TRUE(store_set_many({{"skyrimPath", ""}, {"baseDirPath", ""}, {"mo2Enabled", true}}));
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    for (const Refused& r : refused) {
      MessageParams params{{"dir", r.dir}};
      if (!r.name.empty()) params.emplace_back("name", r.name);
      if (r.key == "folder.nameInvalid") params.emplace_back("char", "?");
      // Each field's example is a folder of its own kind.
      if (r.key == "folder.notAbsolute" || r.key == device) params.emplace_back("example", example_for(key));
      EXPECT_EQ(settings_save({{key, r.dir}, {"mo2Enabled", false}}),
                json({{"error", translate(r.key, params)}}))
          << key << " " << r.dir;
      EXPECT_EQ(store_get(key), "") << key << " " << r.dir;
      EXPECT_EQ(store_get("mo2Enabled"), true) << key << " " << r.dir;
    }
  }
  // A line break in a folder would split the lines of ModOrganizer.ini it is written into: refused
  // on every system, named by its code and shown as its picture on Linux.
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    const std::string dir = games + sep + "Tol\nvane";
    const std::string why =
        test::kOnWindows ? translate("folder.nameInvalid", {{"dir", games + sep + "Tol\u240Avane"}, {"name", "Tol\u240Avane"}, {"char", "U+000A"}})
                         : translate("folder.nameControlLinux", {{"dir", games + sep + "Tol\u240Avane"},
                                                                 {"name", "Tol\u240Avane"},
                                                                 {"char", "U+000A"},
                                                                 {"example", example_for(key)}});
    EXPECT_EQ(settings_save({{key, dir}, {"mo2Enabled", false}}), json({{"error", why}})) << key;
    EXPECT_EQ(store_get(key), "") << key;
    EXPECT_EQ(store_get("mo2Enabled"), true) << key;
  }
  std::vector<std::string> kept = {std::string(), games, games + sep, games + sep + "Tolvane.d" + sep + "x y"};
  if (test::kOnWindows) kept.push_back(share);
  if (!test::kOnWindows)
    for (const Refused& r : windows_names) kept.push_back(r.dir);
  for (const std::string& dir : kept) {
    EXPECT_EQ(settings_save({{"baseDirPath", dir}}), nullptr) << dir;
    EXPECT_EQ(store_get("baseDirPath"), dir);
    EXPECT_EQ(settings_save({{"skyrimPath", dir}}), nullptr) << dir;
    EXPECT_EQ(store_get("skyrimPath"), dir);
  }
}

TEST_F(SettingsSaveTest, PresenceSwitchStoresTheFlagWithoutAHook) {
  set_presence_allowed(true);
  EXPECT_TRUE(PRESENCE_ALLOWED.load());
  set_presence_allowed(false);
  EXPECT_FALSE(PRESENCE_ALLOWED.load());
}

#ifndef _WIN32
// A config.json that could not be read at start (here an I/O error that does not pass while the
// launcher waits) is told to the page at start with its path, and every save answers why nothing
// was kept, so the page never shows a value as stored that the next start would not have.
TEST(SettingsNotice, ASettingsFileThatCannotBeReadIsToldAndEverySaveRefused) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  store_reset_for_tests();
  const fs::path config = sandbox.data_dir() / "config.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << R"({"mo2Enabled": false, "skyrimPath": "/games/sse"})";
  ClockOverride fast(std::make_shared<FakeClock>());
  platform::fail_looks_for_tests(config, true);
  const json loaded = settings_load();
  const std::string notice = loaded.value("settingsNotice", std::string());
  EXPECT_NE(notice.find(platform::utf8_of(config)), std::string::npos) << notice;
  for (const json& change : {json{{"mo2Enabled", true}}, json{{"discordPresence", false}},
                             json{{"activeServerId", "x"}}, json{{"voiceGainDb", 3}}}) {
    const json answer = settings_save(change);
    ASSERT_TRUE(answer.is_object()) << change;
    EXPECT_NE(answer.value("error", std::string()).find("not saved"), std::string::npos) << answer;
  }
  platform::fail_looks_for_tests(config, false);
  store_reset_for_tests();
  EXPECT_FALSE(store_get_bool("mo2Enabled")) << "the file was never written over";
  EXPECT_EQ(settings_load()["settingsNotice"], "");
  store_reset_for_tests();
}

// A save the disk refuses (here config.json is a folder, so the new file cannot take its name) is
// answered with why, and the memory stays as the file is: the page reads the stored value back.
TEST(SettingsSaveRefused, TheStoredValueStaysAndIsWhatTheNextLoadShows) {
  test::Sandbox sandbox("http://127.0.0.1:9");
  store_reset_for_tests();
  const fs::path config = sandbox.data_dir() / "config.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << R"({"mo2Enabled": false, "discordPresence": true, "isolatedGame": true,
                              "activeServerId": "first", "voiceGainDb": 2})";
  const json before = settings_load();
  fs::remove(config);
  fs::create_directories(config / "held");
  const json changes[] = {
      {{"mo2Enabled", true}, {"isolatedGame", false}},
      {{"discordPresence", false}},
      {{"activeServerId", "second"}},
      {{"voiceGainDb", 7}},
  };
  for (const json& change : changes) {
    const json answer = settings_save(change);
    ASSERT_TRUE(answer.is_object()) << change;
    EXPECT_FALSE(answer.value("error", std::string()).empty()) << answer;
    const json after = settings_load();
    for (const char* key : {"mo2Enabled", "isolatedGame", "discordPresence", "activeServerId", "voice"})
      EXPECT_EQ(after[key], before[key]) << change << " " << key;
  }
  fs::remove_all(config);
  store_reset_for_tests();
}
#endif

}  // namespace
}  // namespace tolvane
