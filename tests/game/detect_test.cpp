/*
 * Checks how the game folder is found, from registry values and from Steam folders on the known
 * drives, and when the result is stored as skyrimPath. DetectTest replaces both sources with JSON
 * files in a sandbox, which a test writes before it calls the detection. The tests go from the
 * order of candidates and the choice of the first that holds the game, through reading and writing
 * single registry values and the ownership of files and folders, to ensure_skyrim_path and
 * run_startup_game_check, which act on the stored settings.
 */
#include "game/detect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

// These four keys are asked first, in the order GOG1, GOG2, STEAM, BETHESDA. Each begins with the
// five characters of HKLM and a backslash, which tests cut off with substr(5) for
// read_hklm_string.
const char* GOG1 = "HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1801825368";
const char* GOG2 = "HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1711230643";
const char* STEAM =
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 489830";
const char* BETHESDA = "HKLM\\SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition";

json sz(const std::string& data) { return json{{"type", "REG_SZ"}, {"data", data}}; }

class DetectTest : public ::testing::Test {
 protected:
  // The environment override needs the sandbox's path, so sandbox has to stay declared before
  // drives_env_. The file it names does not exist until a test calls drives().
  DetectTest()
      : drives_env_(std::map<std::string, std::optional<std::string>>{
            {"TOLVANE_DRIVES", (sandbox.root() / "drives.json").string()}}) {}

  void SetUp() override {
    TOLVANE_SKIP_ON_WINDOWS("the registry and drive stand-in files are the Linux build's; the Windows build reads "
                            "the real registry");
  }

  // Replaces the whole file, so keys from an earlier call are gone; loops over cases count on
  // that.
  void registry(const json& keys) { write(sandbox.root() / "registry.json", keys.dump(2)); }
  void drives(const json& map) { write(sandbox.root() / "drives.json", map.dump()); }
  // Binary mode keeps line breaks as given, and the stream closes at the end of its statement, so
  // the next call reads the complete text.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A folder under the sandbox, holding SkyrimSE.exe when game is true.
  std::string folder(const std::string& name, bool game = true) {
    fs::path p = sandbox.root() / name;
    fs::create_directories(p);
    if (game) write(p / "SkyrimSE.exe", "exe");
    return p.string();
  }

  test::Sandbox sandbox;
  test::EnvOverride drives_env_;
};

// None of these folders exists: candidates are listed as found, and whether one holds the game is
// decided later.
TEST_F(DetectTest, CandidateOrder) {
  // GOG1 and GOG2 turn up twice, first through their own keys and again when the subkeys of Games
  // are walked, there in key order: 1000, 1711230643, 1801825368. Key 2000 has no path value and
  // adds nothing. The last key shows that the long root name and other letter case are accepted.
  registry({
      {STEAM, {{"InstallLocation", sz("steam")}}},
      {GOG2, {{"path", sz("gog2")}}},
      {GOG1, {{"path", sz("gog1")}}},
      {BETHESDA, {{"installed path", sz("bethesda")}}},
      {"HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1000",
       {{"path", sz("gog-other")}, {"x", sz("ignored")}}},
      {"HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\2000", {{"nopath", sz("ignored")}}},
      {"HKEY_LOCAL_MACHINE\\Software\\GOG.com\\Games\\3000", {{"PATH", sz("gog-plain")}}},
  });
  // A drive may be written without its colon, as "e" is, while a root that is not absolute is left
  // out. Two drives with four folders each add eight candidates to the eight from the registry.
  drives({{"C:", "/drive-c"}, {"e", "/drive-e"}, {"D:", "relative-is-ignored"}});
  std::vector<std::string> expected = {"gog1",      "gog2", "steam", "bethesda",
                                       "gog-other", "gog2", "gog1",  "gog-plain"};
  for (const char* root : {"/drive-c", "/drive-e"}) {
    for (const char* f : {"Program Files (x86)/Steam", "Steam", "SteamLibrary", "Games/Steam"}) {
      expected.push_back(std::string(root) + "/" + f + "/steamapps/common/Skyrim Special Edition");
    }
  }
  EXPECT_EQ(detect_candidates(), expected);
}

TEST_F(DetectTest, FirstCandidateHoldingTheGameWins) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> entries;  // key -> folder name, value name "auto"
    // Can be fewer than the registered folders, which gives a case where a key points to a folder
    // without the game.
    std::vector<std::string> games;                            // folders that hold the game
    std::string winner;
  };
  const Case cases[] = {
      {"GOG key beats Steam", {{GOG1, "g1"}, {STEAM, "st"}}, {"g1", "st"}, "g1"},
      {"Steam beats Bethesda key", {{STEAM, "st"}, {BETHESDA, "be"}}, {"st", "be"}, "st"},
      {"registered value without a game is skipped", {{GOG1, "g1"}, {STEAM, "st"}}, {"st"}, "st"},
      {"Bethesda key beats other GOG games",
       {{BETHESDA, "be"}, {"HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\42", "other"}},
       {"be", "other"},
       "be"},
  };
  for (const Case& c : cases) {
    json keys = json::object();
    for (const auto& [key, name] : c.entries) {
      // Compared as strings, since comparing the char pointers would compare addresses. Each of
      // the three kinds of key keeps its folder under a different value name.
      std::string value = std::string(key) == STEAM      ? "InstallLocation"
                          : std::string(key) == BETHESDA ? "installed path"
                                                         : "path";
      keys[key][value] = sz((sandbox.root() / name).string());
    }
    registry(keys);
    // Folders of earlier cases are cleared first. The first case puts a game into g1, and the
    // third needs g1 registered but without one, so that st wins.
    for (const auto& [key, name] : c.entries) fs::remove_all(sandbox.root() / name);
    for (const auto& g : c.games) folder(g);
    EXPECT_EQ(detect_game_dir(), (sandbox.root() / c.winner).string()) << c.what;
  }
}

TEST_F(DetectTest, SteamLibrariesByDriveThenFolder) {
  // With no keys at all, the drives are the one source left.
  registry(json::object());
  fs::path c = sandbox.root() / "c", d = sandbox.root() / "d", e = sandbox.root() / "e";
  drives({{"C:", c.string()}, {"D:", d.string()}, {"E:", e.string()}});
  fs::create_directories(c / "Steam/steamapps/common/Skyrim Special Edition");  // no game in it
  fs::path lib = e / "SteamLibrary/steamapps/common/Skyrim Special Edition";
  fs::path later = e / "Games/Steam/steamapps/common/Skyrim Special Edition";
  // An empty file is enough, because its presence counts and not its content. C has the right
  // folder without it and is passed over; on E, SteamLibrary comes before Games/Steam.
  write(lib / "SkyrimSE.exe", "");
  write(later / "SkyrimSE.exe", "");
  EXPECT_EQ(detect_game_dir(), lib.string());
}

TEST_F(DetectTest, RegistryValueKinds) {
  std::string dir = folder("game");
  // The variable is really set, so an expanded value would differ from the stored text and be
  // noticed below.
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"TOLVANE_TEST_GAME", dir}});
  // One value of each kind. The string with null characters is given its length of 3, because
  // without it the text would end at the first null.
  registry({
      {GOG1, {{"path", sz("  \t" + dir + " \n")}}},
      {GOG2, {{"path", {{"type", "REG_DWORD"}, {"data", 5}}}}},
      {STEAM, {{"InstallLocation", {{"type", "REG_EXPAND_SZ"}, {"data", "%TOLVANE_TEST_GAME%"}}}}},
      {BETHESDA, {{"installed path", {{"type", "REG_MULTI_SZ"}, {"data", {"a", "b"}}}}}},
      {"HKLM\\SOFTWARE\\Empty", {{"v", sz("")}, {"nul", sz(std::string("x\0\0", 3))}, {"bare", "plain"}}},
  });
  // The spaces, tab and line break around the stored path are trimmed. The next line reads the
  // same value with key and name in other letter case.
  EXPECT_EQ(read_hklm_string("SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1801825368", "path"), dir);
  EXPECT_EQ(read_hklm_string("software\\wow6432node\\gog.com\\games\\1801825368", "PATH"), dir);
  // A number is not a string, so it reads like a value that is not there.
  EXPECT_EQ(read_hklm_string("SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1711230643", "path"), std::nullopt);
  // Expandable strings are taken as stored.
  EXPECT_EQ(read_hklm_string(std::string(STEAM).substr(5), "InstallLocation"), "%TOLVANE_TEST_GAME%");
  // The parts of a multi-string value are joined with line breaks.
  EXPECT_EQ(read_hklm_string(std::string(BETHESDA).substr(5), "installed path"), "a\nb");
  // An empty string is still a value, unlike the nullopt for an absent value or key further down.
  EXPECT_EQ(read_hklm_string("SOFTWARE\\Empty", "v"), "");
  EXPECT_EQ(read_hklm_string("SOFTWARE\\Empty", "nul"), "x");
  EXPECT_EQ(read_hklm_string("SOFTWARE\\Empty", "bare"), "plain");
  EXPECT_EQ(read_hklm_string("SOFTWARE\\Empty", "missing"), std::nullopt);
  EXPECT_EQ(read_hklm_string("SOFTWARE\\Missing", "v"), std::nullopt);
  // The trimmed value is the one found.
  EXPECT_EQ(detect_game_dir(), dir);
}

TEST_F(DetectTest, BrokenRegistryFileReadsAsEmpty) {
  write(sandbox.root() / "registry.json", "{not json");
  EXPECT_EQ(read_hklm_string("SOFTWARE\\X", "v"), std::nullopt);
  // The write is refused, not started afresh from an empty registry, which would wipe whatever the
  // file held.
  EXPECT_FALSE(platform::registry_write_string("HKCU\\Software\\X", "v", "data"));
  EXPECT_EQ(read_text(sandbox.root() / "registry.json"), "{not json");
}

TEST_F(DetectTest, RegistryWriteThenRead) {
  registry({{"HKCU\\Software\\Classes\\nxm", {{"other", sz("kept")}}}});
  // The long root name and SOFTWARE in capitals lead to the key created above, so the new value
  // joins "other" instead of making a second key. The empty name is the key's default value.
  ASSERT_TRUE(platform::registry_write_string("HKEY_CURRENT_USER\\SOFTWARE\\Classes\\nxm", "", "handler"));
  auto v = platform::registry_read("HKCU\\Software\\Classes\\nxm", "");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, "REG_SZ");
  EXPECT_EQ(v->strings, std::vector<std::string>{"handler"});
  EXPECT_EQ(platform::registry_read("HKCU\\Software\\Classes\\nxm", "other")->strings[0], "kept");
  // Just the next level down is listed: Classes appears although no key of that name is stored,
  // and nxm below it does not. An unknown key gives nullopt, not an empty list.
  EXPECT_EQ(platform::registry_subkeys("HKCU\\Software"), std::vector<std::string>{"Classes"});
  EXPECT_EQ(platform::registry_subkeys("HKCU\\Software\\Nothing"), std::nullopt);
}

// The file holds JSON text: a name or value that is not UTF-8 would be stored changed.
TEST_F(DetectTest, RegistryWriteRefusesTextThatIsNotUtf8) {
  registry({{"HKCU\\Software\\X", {{"v", sz("kept")}}}});
  const std::string before = read_text(sandbox.root() / "registry.json");
  // One bad text in each place, the key, the value name and the data: a byte that never occurs in
  // UTF-8, a continuation byte without a start, and a start byte followed by a plain letter.
  EXPECT_FALSE(platform::registry_write_string("HKCU\\Software\\Y\xff", "v", "data"));
  EXPECT_FALSE(platform::registry_write_string("HKCU\\Software\\X", "v\x8b", "data"));
  EXPECT_FALSE(platform::registry_write_string("HKCU\\Software\\X", "v", "da\xc3ta"));
  EXPECT_EQ(read_text(sandbox.root() / "registry.json"), before);
  EXPECT_EQ(platform::registry_read("HKCU\\Software\\X", "v")->strings[0], "kept");
}

// Presence under that name is what counts, so a folder passes as well as a file; an empty path
// does not.
TEST_F(DetectTest, FolderNamedLikeTheExecutableCounts) {
  fs::create_directories(sandbox.root() / "odd/SkyrimSE.exe");
  EXPECT_TRUE(has_skyrim_exe((sandbox.root() / "odd").string()));
  EXPECT_FALSE(has_skyrim_exe(""));
  EXPECT_FALSE(has_skyrim_exe((sandbox.root() / "nothing").string()));
}

TEST_F(DetectTest, EnsureKeepsAValidStoredFolder) {
  std::string stored = folder("stored");
  std::string other = folder("other");
  // A second game is there to be found, so an unchanged setting shows that the stored folder was
  // kept and not merely that nothing turned up.
  registry({{GOG1, {{"path", sz(other)}}}});
  EXPECT_TRUE(store_set("skyrimPath", stored));
  ensure_skyrim_path();
  EXPECT_EQ(store_get_string("skyrimPath"), stored);
  EXPECT_EQ(store_get_string("gameStore"), "");
  // No log line either, since no folder was detected.
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "install.log"));
}

// The registry stand-in names the game folder the copy is taken from and the programs the system
// starts for links: it is read, and written, only where no other account may have put it or may
// change it, as the launcher's own data folder is judged.
TEST_F(DetectTest, ARegistryFileAnotherAccountMayChangeIsNeitherReadNorWritten) {
  const std::string game = folder("game");
  const json keys = {{GOG1, {{"path", sz(game)}}}};
  const fs::path logs = sandbox.root() / "logs";
  fs::create_directories(logs);
  // Runs the system's tool, with its output kept for the failure message. The ASSERT macros return
  // from the function they stand in and so need one that returns void, as this lambda does.
  const auto setfacl = [&](const fs::path& path, const std::string& entries) {
    test::ChildProcess tool("setfacl", {"-m", entries, "--", path.string()}, logs / "acl.txt", logs / "acl.txt");
    ASSERT_TRUE(tool.started());
    ASSERT_EQ(tool.wait_exit(std::chrono::seconds(60)), 0) << read_text(logs / "acl.txt");
  };
  struct Case {
    std::string what;
    // Called after the file is written and its folders are closed, so it changes one thing about
    // an otherwise accepted file.
    std::function<void(const fs::path& file)> open;  // nothing for the closed stand-in
  };
  // The closed case is the control: it shows that the same file is read and written when nothing
  // is opened up, so the refusals come from the change each other case makes.
  const std::vector<Case> cases = {
      {"closed", nullptr},
      {"its folder open to everyone", [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::all); }},
      {"its folder with an ACL entry for another account",
       [&](const fs::path& f) { setfacl(f.parent_path(), "u:" + std::to_string(65534) + ":rwx"); }},
      {"the folder above open to everyone",
       [](const fs::path& f) { fs::permissions(f.parent_path().parent_path(), fs::perms::all); }},
      {"the file others may write", [](const fs::path& f) { fs::permissions(f, fs::perms(0666)); }},
      {"a link at its name",
       [&](const fs::path& f) {
         const fs::path real = f.parent_path() / "real.json";
         fs::rename(f, real);
         fs::create_symlink(real, f);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two folder levels for each case, so that the file's folder and the one above it can be
    // opened without affecting the sandbox or other cases.
    const fs::path file = sandbox.root() / ("case" + std::to_string(++n)) / "tolvane" / "registry.json";
    write(file, keys.dump(2));
    // Sets a known start whatever permissions new folders get by default.
    for (const fs::path& dir : {file.parent_path().parent_path(), file.parent_path()})
      fs::permissions(dir, fs::perms::owner_all);
    if (c.open) c.open(file);
    // Lasts for one round of the loop, and the next case sets its own file.
    test::EnvOverride env({{"TOLVANE_REGISTRY", platform::utf8_of(file)}});
    const std::string before = read_text(file);
    std::string error;
    // Tried before the detection, so the closed case also shows that the game is still found in
    // the file after a write.
    const bool wrote = platform::registry_write_string("HKCU\\Software\\Classes\\nxm", "", "URL:NXM Protocol", &error);
    if (!c.open) {
      EXPECT_EQ(detect_game_dir(), game);
      EXPECT_TRUE(wrote) << error;
    } else {
      // A refused file counts as no registry at all, although the game folder it names exists.
      EXPECT_EQ(detect_game_dir(), std::nullopt);
      EXPECT_FALSE(wrote);
      EXPECT_EQ(read_text(file), before);
    }
  }
}

// Needs root's help (the test command's root pass).
TEST_F(DetectTest, AGameFolderOfAnotherAccountIsNotTakenWithoutAWord) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a folder to another account needs root";
  const std::string others = folder("others");
  const std::string own = folder("own");
  ASSERT_TRUE(test::give_to_another_user(others));
  // The other account's folder comes first in the candidate order, so it would win if ownership
  // did not count.
  registry({{GOG1, {{"path", sz(others)}}}, {STEAM, {{"InstallLocation", sz(own)}}}});
  fs::create_directories(sandbox.data_dir());
  EXPECT_EQ(detect_game_dir(), own);
  EXPECT_NE(read_text(sandbox.data_dir() / "install.log").find("[detect] " + others + " belongs to another account"),
            std::string::npos);
  // Now it is the one candidate, and still not taken: such a folder is passed over, not just
  // ranked lower.
  registry({{GOG1, {{"path", sz(others)}}}});
  EXPECT_EQ(detect_game_dir(), std::nullopt);
}

TEST_F(DetectTest, EnsureStoresDetectedFolderAndEdition) {
  std::string game = folder("gog");
  write(fs::path(game) / "galaxy64.dll", "");
  registry({{GOG1, {{"path", sz(game)}}}});
  fs::create_directories(sandbox.data_dir());
  // Points to a folder that does not exist, so the stored setting does not stand in the way of the
  // detected one.
  EXPECT_TRUE(store_set("skyrimPath", (sandbox.root() / "gone").string()));
  run_startup_game_check();
  EXPECT_EQ(store_get_string("skyrimPath"), game);
  EXPECT_EQ(store_get_string("gameStore"), "GOG");
  // Read from the file, to show that both settings reached the disk and not just the store in
  // memory.
  json saved = json::parse(read_text(sandbox.data_dir() / "config.json"));
  EXPECT_EQ(saved["skyrimPath"], game);
  EXPECT_EQ(saved["gameStore"], "GOG");
  // The whole log is compared, so this one line is all the check wrote.
  EXPECT_EQ(read_text(sandbox.data_dir() / "install.log"),
            "[detect] Skyrim path auto-detected: " + game + "\n");
}

// A found folder is stored only where nothing usable is: a stored text this build refuses keeps
// its text and its warning, and a stored folder that could not be looked at (a drive or share that
// did not answer) may hold the game the next time; only a folder that surely lacks SkyrimSE.exe,
// or none, takes the found one.
TEST_F(DetectTest, EnsureStoresAFoundFolderOnlyWhereNothingUsableIsStored) {
  const std::string found = folder("found");
  registry({{GOG1, {{"path", sz(found)}}}});
  const fs::path shut = sandbox.root() / "shut";
  struct Case {
    const char* what;
    std::string stored;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"nothing stored", "", true},
      {"a folder without the game", folder("empty", false), true},
      {"a refused text", "Steam/Skyrim", false},
      {"a folder that cannot be looked at", platform::utf8_of(shut / "Skyrim"), false},
  };
  fs::create_directories(shut / "Skyrim");
  // Without permissions on the parent, looking inside fails instead of answering that nothing is
  // there; the last case depends on that difference.
  fs::permissions(shut, fs::perms::none);
  // Some accounts can look in despite the permissions. Then the last case cannot be set up, and
  // the loop leaves it out.
  const bool shut_out = platform::look_at_path(shut / "Skyrim" / "SkyrimSE.exe").failed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored.starts_with(platform::utf8_of(shut)) && !shut_out) continue;  // an account that sees everything
    // Warnings from an earlier case would otherwise count for this one.
    reset_stored_folder_warnings_for_tests();
    // The edition is emptied too, because a case that stored the found folder may have left one.
    EXPECT_TRUE(store_set_many({{"skyrimPath", c.stored}, {"gameStore", ""}}));
    ensure_skyrim_path();
    EXPECT_EQ(store_get_string("skyrimPath"), c.replaced ? found : c.stored);
    // The refused text is the one case with a warning; a folder that cannot be looked at stays
    // stored without one.
    EXPECT_EQ(stored_folder_warnings().contains("skyrimPath"), c.stored == "Steam/Skyrim");
  }
  // Opened again so that the sandbox can be removed.
  fs::permissions(shut, fs::perms::owner_all);
}

TEST_F(DetectTest, EnsureWithNothingFoundChangesNothing) {
  registry(json::object());
  // The stored folder does not exist, yet with nothing to put in its place it is left as it is and
  // not cleared.
  EXPECT_TRUE(store_set("skyrimPath", "/nowhere"));
  ensure_skyrim_path();
  EXPECT_EQ(store_get_string("skyrimPath"), "/nowhere");
}

}  // namespace
}  // namespace tolvane
