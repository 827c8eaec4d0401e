/*
 * Runs the SKSE installer against a local file host and a made-up game folder inside a sandbox.
 * The fixture packs a small archive, serves it and points the installer at it through environment
 * variables, so serve() has to come before an install. An archive passes two gates, its own digest
 * and then the digests of the single binaries in the table, and the tests check that a failure at
 * either leaves the game's old loader in place. Results are read back from the game folder, the
 * mod folder, the log and the settings store, where the digests of an install are recorded for
 * later checks.
 */
#include "install/skse.hpp"

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "install/acquisition_fixture.hpp"
#include "install/troubleshoot.hpp"
#include "mo2/mod_names.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// SetUp puts the digest of this text in the table and standard() packs the same text, so the two
// stay in step when it is changed here.
const std::string kLoader = "MZ stand-in loader";
const std::string kLibrary = "MZ stand-in library 1170";

// Holds one game folder, one file table and one served archive for each test. The table and the
// archive can be replaced in the middle of a test, and the next install then sees the new ones.
class Skse : public ::testing::Test {
 protected:
  // The sandbox comes first, since the game folder, the table and the data folder all lie inside
  // it. The game looks like the Steam edition until a test adds the file that marks another one.
  void SetUp() override {
    sandbox_ = std::make_unique<test::Sandbox>();
    fs::create_directories(sandbox_->data_dir());
    test::keep_base_dir_in(*sandbox_);
    recorder_ = test::record_acquisition_events();
    clock_override_ = std::make_unique<ClockOverride>(std::make_shared<FakeClock>());
    game_ = sandbox_->root() / "game";
    fs::create_directories(game_ / "Data");
    std::ofstream(game_ / "SkyrimSE.exe") << "exe";
    std::ofstream(game_ / "steam_api64.dll") << "steam";
    table_ = sandbox_->root() / "skse-files.json";
    write_table(json{{"Steam",
                      {{{"name", "skse64_loader.exe"}, {"sha256", sha256_hex(kLoader)}},
                       {{"name", "skse64_1_6_1170.dll"}, {"sha256", sha256_hex(kLibrary)}}}},
                     {"GOG", json::array()}});
    // With this off, the archive's Data folder goes into the game's own Data folder. Tests of the
    // SKSE mod folder turn it on themselves.
    EXPECT_TRUE(store_set("mo2Enabled", false));
  }
  // Undone in the reverse order of SetUp: the environment is put back while the sandbox its values
  // point into still exists.
  void TearDown() override {
    env_.reset();
    clock_override_.reset();
    sandbox_.reset();
  }
  // Opening the stream empties the file, so a second call replaces the table and adds nothing to
  // the old one.
  void write_table(const json& table) { std::ofstream(table_) << table.dump(); }
  // Serves the archive of these files and points the installer at it with its digest.
  void serve(const std::map<std::string, std::string>& files, bool pin = true) {
    // The bytes are kept so that a test can take their digest or place the very same archive in
    // the downloads folder.
    archive_ = test::make_7z(sandbox_->root(), files);
    host_.put("/skse/skse64_2_02_06.7z", archive_);
    // The old override has to go before the new one is built. A plain assignment would build the
    // new one first and then destroy the old one, which would put the earlier environment back
    // over the new values.
    env_.reset();
    env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_SKSE_URL", host_.url("/skse/")},
        {"TOLVANE_SKSE_SHA256", pin ? std::optional<std::string>(sha256_hex(archive_)) : std::nullopt},
        {"TOLVANE_SKSE_FILES", table_.string()}});
  }
  // Each file stands for one rule: two binaries of the table, a text file that is not installed, a
  // library the table does not know and a Data folder. The top folder makes the installer look one
  // level down for its root.
  std::map<std::string, std::string> standard(const std::string& top = "skse64_2_02_06/") {
    return {{top + "skse64_loader.exe", kLoader},   {top + "skse64_1_6_1170.dll", kLibrary},
            {top + "skse64_readme.txt", "readme"},  {top + "extra_tool.dll", "MZ not in the table"},
            {top + "Data/Scripts/SKSE.pex", "pex"}, {top + "Data/Scripts/Source/SKSE.psc", "psc"}};
  }
  std::string log() const { return test::read_text(sandbox_->data_dir() / "install.log"); }

  std::unique_ptr<test::Sandbox> sandbox_;
  std::shared_ptr<test::Recorder> recorder_;
  std::unique_ptr<ClockOverride> clock_override_;
  // Empty until serve() is called, so a test that skips it sees the environment of the test run.
  std::unique_ptr<test::EnvOverride> env_;
  test::FileHost host_;
  fs::path game_;
  fs::path table_;
  std::string archive_;
};

TEST_F(Skse, InstallsTheTablesBinariesAndDataFromANestedRoot) {
  serve(standard());
  std::ofstream(game_ / "skse64_1_5_97.dll") << "old build";
  std::ofstream(game_ / "Data" / "Keep.esp") << "player file";
  auto st = install_skse_files(game_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), kLoader);
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1170.dll"), kLibrary);
  // The library of an older SKSE build is removed, as its name is not among the new binaries.
  EXPECT_FALSE(fs::exists(game_ / "skse64_1_5_97.dll"));
  EXPECT_EQ(test::read_text(game_ / "extra_tool.dll"), "MZ not in the table");  // every root binary
  EXPECT_FALSE(fs::exists(game_ / "skse64_readme.txt"));
  EXPECT_EQ(test::read_text(game_ / "Data" / "Scripts" / "SKSE.pex"), "pex");
  // The Data folder is merged into the game's, so files already there are left alone.
  EXPECT_EQ(test::read_text(game_ / "Data" / "Keep.esp"), "player file");
  // Neither the work folder nor the used archive is left behind after a good install.
  EXPECT_FALSE(fs::exists(base_dir() / ".skse"));
  EXPECT_FALSE(fs::exists(mo2_downloads_dir() / "skse64_2_02_06.7z"));
  // The three are the loader, the library and extra_tool.dll; the readme and the files under Data
  // are not counted.
  EXPECT_NE(log().find("[mo2] SKSE installed (3 root file(s))"), std::string::npos);
  const auto texts = recorder_->progress_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Installing SKSE…"), texts.end());
  // rfind with position 0 matches only at the very start, so this asks for a prefix and leaves the
  // rest of the progress text open.
  EXPECT_EQ(texts.front().rfind("Downloading SKSE (Steam)… ", 0), 0u) << texts.front();
  // extra_tool.dll is in the game folder but not in the table, and that alone is no problem.
  EXPECT_EQ(skse_binaries_problem(game_), std::nullopt);
}

TEST_F(Skse, UpperCaseNamesAndNoDataFolder) {
  // Names are matched without regard to case, but the files are written in the table's spelling,
  // which matters on a file system that tells the cases apart. The archive has no Data folder,
  // which is allowed.
  serve({{"SKSE64_LOADER.EXE", kLoader}, {"SKSE64_1_6_1170.DLL", kLibrary}});
  ASSERT_TRUE(install_skse_files(game_).ok());
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), kLoader);
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1170.dll"), kLibrary);

  // The same holds one folder down, and "DATA" is written into the game's existing "Data" instead
  // of a second folder beside it.
  serve(
      {{"a/DATA/Scripts/X.pex", "x"}, {"a/Skse64_Loader.exe", kLoader}, {"a/skse64_1_6_1170.dll", kLibrary}});
  ASSERT_TRUE(install_skse_files(game_).ok());
  EXPECT_EQ(test::read_text(game_ / "Data" / "Scripts" / "X.pex"), "x");
}

TEST_F(Skse, AWrongArchiveTouchesNothing) {
  serve(standard());
  // serve() has already pinned the digest of the standard archive, so swapping the hosted file
  // afterwards makes the download fail its check.
  host_.put("/skse/skse64_2_02_06.7z", test::make_7z(sandbox_->root(), {{"skse64_loader.exe", "evil"}}));
  std::ofstream(game_ / "skse64_loader.exe") << "working old loader";
  fs::create_directories(mo2_downloads_dir());
  std::ofstream(mo2_downloads_dir() / "skse64_2_02_06.7z") << "truncated";  // a kept file that is wrong
  auto st = install_skse_files(game_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "skse64_2_02_06.7z: downloaded file failed verification (hash mismatch).");
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "working old loader");
  // The kept file with the wrong content stays under its name: it is not moved aside when the
  // download meant to take its place fails.
  EXPECT_EQ(test::read_text(mo2_downloads_dir() / "skse64_2_02_06.7z"), "truncated");
  EXPECT_FALSE(fs::exists(base_dir() / ".skse"));
  // Offline: the old loader stays too.
  env_ = std::make_unique<test::EnvOverride>(
      std::map<std::string, std::optional<std::string>>{{"TOLVANE_SKSE_URL", "http://127.0.0.1:1/"}});
  ASSERT_FALSE(install_skse_files(game_).ok());
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "working old loader");
}

TEST_F(Skse, ABinaryThatDiffersFromTheTableIsRefused) {
  auto files = standard();
  // serve() pins the digest of this changed archive, so the archive itself passes and the refusal
  // comes from the table's digest of the single library.
  files["skse64_2_02_06/skse64_1_6_1170.dll"] = "MZ patched library";
  serve(files);
  std::ofstream(game_ / "skse64_loader.exe") << "old";
  auto st = install_skse_files(game_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "hash mismatch for skse64_1_6_1170.dll");
  // The new loader matches its digest, yet the old one stays: one wrong binary stops the install
  // before the loader is replaced.
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "old");
  // Four single folders deep: the loader is never reached.
  serve({{"a/b/c/d/skse64_loader.exe", kLoader}, {"a/b/c/d/skse64_1_6_1170.dll", kLibrary}});
  auto deep = install_skse_files(game_);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "no skse64 exe/dll found in the SKSE archive");
  // A root that lacks one of the table's files.
  serve({{"skse64_loader.exe", kLoader}, {"other.dll", "MZ"}});
  auto partial = install_skse_files(game_);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message, "no skse64 exe/dll found in the SKSE archive");
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "old");
}

TEST_F(Skse, ModOrganizerModIsReplacedWithItsMetaIni) {
  EXPECT_TRUE(store_set("mo2Enabled", true));
  serve(standard());
  ASSERT_TRUE(install_skse_files(game_).ok());
  const fs::path mod = mo2_mods_dir() / "SKSE";
  // A leftover from the first install that the second archive does not contain, to tell a replaced
  // folder from a merged one.
  std::ofstream(mod / "Scripts" / "stale.pex") << "left from before";
  serve({{"skse64_loader.exe", kLoader}, {"skse64_1_6_1170.dll", kLibrary}, {"Data/Plugins/new.dll", "n"}});
  ASSERT_TRUE(install_skse_files(game_).ok());
  // The two files are meta.ini and Plugins/new.dll. The Data level itself is dropped, since a mod
  // folder stands for the game's Data folder.
  EXPECT_EQ(list_files_relative(mod).size(), 2u);
  EXPECT_EQ(test::read_text(mod / "Plugins" / "new.dll"), "n");
  EXPECT_FALSE(fs::exists(mod / "Scripts"));
  // The last line marks the folder as the launcher's own. Without this file, an SKSE folder is
  // treated as the player's and moved aside.
  EXPECT_EQ(
      test::read_text(mod / "meta.ini"),
      "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=SKSE\r\nrepository=\r\nbrisgardManaged=true\r\n");
  // With Mod Organizer in use, only the root binaries go into the game folder.
  EXPECT_FALSE(fs::exists(game_ / "Data" / "Plugins"));
}

// An SKSE folder without our meta.ini is the player's: it is moved aside whole, logged and told,
// never replaced; the one made in its place is ours and is replaced by the next install.
TEST_F(Skse, APlayersSkseModFolderIsMovedAsideNeverReplaced) {
  EXPECT_TRUE(store_set("mo2Enabled", true));
  serve(standard());
  const fs::path mod = mo2_mods_dir() / "SKSE";
  fs::create_directories(mod / "Scripts");
  std::ofstream(mod / "Scripts" / "mine.pex") << "the player's script";
  std::vector<std::string> notices;
  auto st = install_skse_files(game_, &notices);
  ASSERT_TRUE(st.ok()) << st.error().message;
  const fs::path aside = mo2_mods_dir() / "SKSE (player's copy)";
  EXPECT_EQ(test::read_text(aside / "Scripts" / "mine.pex"), "the player's script");
  // Only the player's script is in there, so no meta.ini was added to the copy that was moved.
  EXPECT_EQ(list_files_relative(aside).size(), 1u);
  EXPECT_TRUE(is_managed_mod("SKSE"));
  EXPECT_EQ(test::read_text(mod / "Scripts" / "SKSE.pex"), "pex");
  EXPECT_FALSE(fs::exists(mod / "Scripts" / "mine.pex"));
  EXPECT_EQ(notices,
            std::vector<std::string>{
                "Your own mod folder \"SKSE\" had the name of a server mod, so it was renamed to \"SKSE "
                "(player's copy)\"; nothing in it was changed or deleted."});
  EXPECT_NE(
      log().find("[mo2] SKSE is not the launcher's: the player's copy was moved to SKSE (player's copy)"),
      std::string::npos)
      << log();

  notices.clear();
  ASSERT_TRUE(install_skse_files(game_, &notices).ok());
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(fs::exists(mo2_mods_dir() / "SKSE (player's copy 2)"));
  EXPECT_EQ(test::read_text(aside / "Scripts" / "mine.pex"), "the player's script");
}

// The message is compared as a whole below, so it must follow the installer's wording exactly,
// with the name put before the extension.
const std::string kFileMoved =
    "Your own file \"skse64_2_02_06.7z\" in the downloads folder had the name of a server archive, so it was "
    "renamed to \"skse64_2_02_06 (player's copy).7z\"; it was not changed or deleted.";

// A forced reinstall deletes nothing in the downloads folder: a file of the player's under the
// archive's name is moved aside by the download, and told; one of the archive's digest is used as
// it is.
TEST_F(Skse, AForcedInstallMovesAPlayersFileUnderTheArchivesNameAside) {
  serve(standard());
  // The command is given no game folder, so the settings have to lead it to the one of this test.
  EXPECT_TRUE(store_set("isolatedGame", false));
  EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(game_)));
  fs::create_directories(mo2_downloads_dir());
  std::ofstream(mo2_downloads_dir() / "skse64_2_02_06.7z", std::ios::binary) << "the player's SKSE download";
  const json done = install_skse_command(json{{"force", true}});
  EXPECT_EQ(done, json({{"success", true}, {"warning", kFileMoved}}));
  EXPECT_EQ(test::read_text(mo2_downloads_dir() / "skse64_2_02_06 (player's copy).7z"),
            "the player's SKSE download");
  EXPECT_FALSE(fs::exists(mo2_downloads_dir() / "skse64_2_02_06.7z"));  // used, then removed
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), kLoader);
  // The count covers the whole test, so it is taken here to compare with after the second install.
  EXPECT_EQ(host_.hits("/skse/skse64_2_02_06.7z"), 1);
  EXPECT_NE(
      log().find("[mo2] skse64_2_02_06.7z in the downloads folder is not the server's archive: the player's "
                 "file was moved to skse64_2_02_06 (player's copy).7z"),
      std::string::npos)
      << log();

  // This time the file under that name is the served archive itself, byte for byte.
  std::ofstream(mo2_downloads_dir() / "skse64_2_02_06.7z", std::ios::binary) << archive_;
  EXPECT_EQ(install_skse_command(json{{"force", true}}), json({{"success", true}, {"warning", nullptr}}));
  // Still one request in all: the file's digest matched, so it was used without a download, and
  // there was nothing to move aside or to warn of.
  EXPECT_EQ(host_.hits("/skse/skse64_2_02_06.7z"), 1);
  EXPECT_FALSE(fs::exists(mo2_downloads_dir() / "skse64_2_02_06 (player's copy 2).7z"));
}

// The troubleshooting command tells what it moved aside of the player's, as the install does: an
// "SKSE" mod folder of theirs, and a file under the archive's name, also when the install then
// fails.
TEST_F(Skse, TheTroubleshootingCommandTellsWhatItMovedAside) {
  serve(standard());
  EXPECT_TRUE(store_set("mo2Enabled", true));
  EXPECT_TRUE(store_set("isolatedGame", false));
  EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(game_)));
  fs::create_directories(mo2_mods_dir() / "SKSE" / "Scripts");
  std::ofstream(mo2_mods_dir() / "SKSE" / "Scripts" / "mine.pex") << "the player's script";
  const std::string folder_moved =
      "Your own mod folder \"SKSE\" had the name of a server mod, so it was renamed to \"SKSE (player's "
      "copy)\"; "
      "nothing in it was changed or deleted.";
  EXPECT_EQ(install_skse_command(json{{"force", true}}),
            json({{"success", true}, {"warning", folder_moved}}));
  EXPECT_EQ(test::read_text(mo2_mods_dir() / "SKSE (player's copy)" / "Scripts" / "mine.pex"),
            "the player's script");

  auto files = standard();
  // The archive downloads and passes its own check, and the table then refuses the library. The
  // install thus fails only after the player's file was moved.
  files["skse64_2_02_06/skse64_1_6_1170.dll"] = "MZ patched library";
  serve(files);
  fs::create_directories(mo2_downloads_dir());
  std::ofstream(mo2_downloads_dir() / "skse64_2_02_06.7z", std::ios::binary) << "the player's SKSE download";
  // The notice is joined to the error, as the player has to learn of the move in this case too.
  // The SKSE mod folder is not named again, because it is the launcher's own since the first
  // install.
  EXPECT_EQ(install_skse_command(json::object()),
            json({{"error", "hash mismatch for skse64_1_6_1170.dll | " + kFileMoved}, {"success", false}}));
  EXPECT_EQ(test::read_text(mo2_downloads_dir() / "skse64_2_02_06 (player's copy).7z"),
            "the player's SKSE download");
}

// No digest is known for the GOG build: the first archive fetched over https (loopback stands in
// here) from the address in force is trusted and its digest recorded; a later archive of that name
// must match it unless the variable pins another.
TEST_F(Skse, GogArchiveIsTrustedOnFirstUseThenHeldToItsDigest) {
  // This file marks the GOG edition and outweighs steam_api64.dll, which is still in the folder.
  std::ofstream(game_ / "Galaxy64.dll") << "gog";
  // The entries carry no digests, so the table can only say which names belong to the GOG build.
  write_table(json{{"GOG", {{{"name", "skse64_loader.exe"}}, {{"name", "skse64_1_6_1179.dll"}}}}});
  const std::string first = test::make_7z(
      sandbox_->root(), {{"skse64_loader.exe", kLoader}, {"skse64_1_6_1179.dll", "MZ gog library"}});
  host_.put("/skse/skse64_2_02_06_gog.7z", first);
  const auto use_env = [&](std::optional<std::string> url, std::optional<std::string> gog_pin) {
    env_.reset();  // the old override restores the environment before the new one is set
    env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_SKSE_URL", url},
        {"TOLVANE_SKSE_SHA256", std::nullopt},
        {"TOLVANE_SKSE_GOG_SHA256", gog_pin},
        {"TOLVANE_SKSE_FILES", table_.string()}});
  };
  use_env(host_.url("/skse/"), std::nullopt);
  const SkseArchive archive = skse_archive_for_game(game_);
  EXPECT_EQ(archive.edition_label, "GOG");
  EXPECT_EQ(archive.archive_url, host_.url("/skse/skse64_2_02_06_gog.7z"));
  auto st = install_skse_files(game_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1179.dll"), "MZ gog library");
  // The record is kept per edition, so one of the GOG archive says nothing about the Steam one.
  EXPECT_EQ(store_get(SKSE_RECORD_KEY)["GOG"]["sha256"], sha256_hex(first));
  EXPECT_EQ(recorded_skse_archive_digest("GOG", "skse64_2_02_06_gog.7z"), sha256_hex(first));
  EXPECT_NE(log().find("skse64_2_02_06_gog.7z trusted on first use, SHA-256 " + sha256_hex(first)), std::string::npos)
      << log();

  const std::string second = test::make_7z(
      sandbox_->root(), {{"skse64_loader.exe", kLoader}, {"skse64_1_6_1179.dll", "MZ another library"}});
  // The same name now serves other bytes, with no digest in the environment. Only the recorded
  // digest can refuse them.
  host_.put("/skse/skse64_2_02_06_gog.7z", second);
  auto changed = install_skse_files(game_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "skse64_2_02_06_gog.7z: downloaded file failed verification (hash mismatch).");
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1179.dll"), "MZ gog library");

  // A digest set in the environment goes before the recorded one, which is how a newer archive
  // under the same name can be accepted.
  use_env(host_.url("/skse/"), sha256_hex(second));
  ASSERT_TRUE(install_skse_files(game_).ok());
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1179.dll"), "MZ another library");

  // With nothing recorded, a plain-http address of a real host is never trusted.
  EXPECT_TRUE(store_set(SKSE_RECORD_KEY, nullptr));
  // Names under .invalid are reserved and do not resolve, so the test reaches no real host.
  use_env("http://skse.invalid/beta/", std::nullopt);
  auto insecure = install_skse_files(game_);
  ASSERT_FALSE(insecure.ok());
  EXPECT_NE(insecure.error().message.find("skse.invalid"), std::string::npos) << insecure.error().message;
  EXPECT_EQ(test::read_text(game_ / "skse64_1_6_1179.dll"), "MZ another library");
}

// The built-in table names the binaries only: their digests come from the verified archive at
// install time, so a changed binary is found, and a binary the archive brought is not unexpected.
TEST_F(Skse, InstalledBinariesAreCheckedAgainstTheDigestsRecordedAtInstall) {
  auto files = standard();
  // A binary from the archive that is not one of the usual two, to see that it is recorded and
  // checked like them.
  files["skse64_2_02_06/skse64_steam_loader.dll"] = "MZ steam loader";
  serve(files);
  env_.reset();  // the old override restores the environment before the new one is set
  env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
      {"TOLVANE_SKSE_URL", host_.url("/skse/")},
      {"TOLVANE_SKSE_SHA256", sha256_hex(archive_)},
      {"TOLVANE_SKSE_FILES", std::nullopt}});
  ASSERT_TRUE(install_skse_files(game_).ok());
  EXPECT_EQ(store_get(SKSE_RECORD_KEY)["Steam"]["files"]["skse64_steam_loader.dll"], sha256_hex("MZ steam loader"));
  EXPECT_EQ(skse_binaries_problem(game_), std::nullopt);
  std::ofstream(game_ / "skse64_1_6_1170.dll") << "MZ patched";
  EXPECT_EQ(skse_binaries_problem(game_), "modified SKSE file skse64_1_6_1170.dll");
  // Put back first, because the check names a single file and would otherwise report the library
  // again instead of the loader changed next.
  std::ofstream(game_ / "skse64_1_6_1170.dll") << kLibrary;
  std::ofstream(game_ / "skse64_steam_loader.dll") << "MZ swapped";
  EXPECT_EQ(skse_binaries_problem(game_), "modified SKSE file skse64_steam_loader.dll");
}

TEST(SkseArchive, EditionsAndBuiltInPins) {
  test::Sandbox sandbox;
  // The three variables are cleared so that the built-in values are seen whatever the environment
  // of the test run holds.
  test::EnvOverride env({{"TOLVANE_SKSE_URL", std::nullopt},
                         {"TOLVANE_SKSE_SHA256", std::nullopt},
                         {"TOLVANE_SKSE_GOG_SHA256", std::nullopt}});
  test::TempDir dir;
  // The file of the Epic edition does not select an archive of its own; it gets the Steam one.
  std::ofstream(dir / "EOSSDK-Win64-Shipping.dll") << "epic";
  const SkseArchive epic = skse_archive_for_game(dir.path());
  EXPECT_EQ(epic.edition_label, "Steam");
  EXPECT_EQ(epic.archive_name, "skse64_2_02_06.7z");
  EXPECT_EQ(epic.archive_url.rfind("https://", 0), 0u);
  EXPECT_EQ(skse_archive_digest("Steam"), "d7297f1a1d613e5265e1af4dbbfe8bd37a32719c1ccef363fc6187fa6eba0848");
  EXPECT_EQ(skse_archive_digest("GOG"), std::nullopt);
  // The variable replaces the built-in digest and is turned to lower case, so "ABCDEF" is read as
  // "abcdef". It covers Steam only: GOG still has none until its own variable is set below.
  test::EnvOverride pinned({{"TOLVANE_SKSE_SHA256", std::string("ABCDEF")}});
  EXPECT_EQ(skse_archive_digest("Steam"), "abcdef");
  EXPECT_EQ(skse_archive_digest("GOG"), std::nullopt);
  test::EnvOverride gog({{"TOLVANE_SKSE_GOG_SHA256", std::string("0A1B")}});
  EXPECT_EQ(skse_archive_digest("GOG"), "0a1b");
}

TEST_F(Skse, BinariesCheckAgainstTheTable) {
  serve(standard());
  // The library is missing at this point, and that is no problem to this check. It judges the
  // files that are there.
  std::ofstream(game_ / "skse64_loader.exe") << kLoader;
  EXPECT_EQ(skse_binaries_problem(game_), std::nullopt);
  std::ofstream(game_ / "skse64_1_6_1170.dll") << "changed";
  EXPECT_EQ(skse_binaries_problem(game_), "modified SKSE file skse64_1_6_1170.dll");
  fs::remove(game_ / "skse64_1_6_1170.dll");
  // The name looks like an SKSE library but is not in the table, so it is reported as a leftover
  // of another build.
  std::ofstream(game_ / "skse64_1_5_97.dll") << "old";
  EXPECT_EQ(skse_binaries_problem(game_), "unexpected SKSE file skse64_1_5_97.dll");
}

TEST_F(Skse, TableFileIsReadWithLimits) {
  serve(standard());
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The deep and the large text are both valid JSON, so only the limits can refuse them. A
  // malformed digest refuses the whole file, while an entry of the wrong type or with a path in
  // its name is only skipped: of the four in the last case, one is left.
  const std::vector<Case> cases = {
      {"not JSON", "{", false},
      {"too deep", std::string(40, '[') + std::string(40, ']'), false},
      {"too large", "{\"Steam\": [], \"pad\": \"" + std::string(70000, 'x') + "\"}", false},
      {"bad digest", R"({"Steam":[{"name":"skse64_loader.exe","sha256":"xyz"}]})", false},
      {"wrong types skipped", R"({"Steam":[5,{"name":7},{"name":"../x.exe"},{"name":"skse64_loader.exe"}]})",
       true},
  };
  for (const Case& c : cases) {
    // The table is read anew by each call, so rewriting the file between two calls is enough.
    std::ofstream(table_, std::ios::trunc) << c.text;
    auto table = skse_file_table();
    EXPECT_EQ(table.ok(), c.ok) << c.what;
    if (c.ok) {
      ASSERT_NE(table.value().find("Steam"), nullptr);
      ASSERT_EQ(table.value().find("Steam")->binaries.size(), 1u);
      // An entry without a digest is kept and has none, so the table can vouch for its name only.
      EXPECT_FALSE(table.value().find("Steam")->binaries[0].sha256);
    }
  }
  // Without the variable, the table built into the program is used, and it knows the GOG build
  // too.
  test::EnvOverride none({{"TOLVANE_SKSE_FILES", std::nullopt}});
  auto builtin = skse_file_table();
  ASSERT_TRUE(builtin.ok());
  ASSERT_NE(builtin.value().find("GOG"), nullptr);
  EXPECT_EQ(builtin.value().find("GOG")->binaries[1].name, "skse64_1_6_1179.dll");
}

}  // namespace
}  // namespace tolvane
