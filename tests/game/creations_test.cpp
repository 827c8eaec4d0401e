/*
 * Runs sync_creations on real folders in a sandbox and reads the outcome back from disk, from the
 * recorded progress texts, from the marker creations-complete.json and from the creationFiles
 * setting. The CreationFiles tests lay out the player's folder and the isolated copy, build a plan
 * with file_entry and plan_of, then sync. A first sync leaves a marker with the plan's hash, and
 * later syncs behave differently depending on whether that hash still matches. The last two tests
 * need no fixture: they check the marker's time text and the list of search folders directly.
 */
#include "game/creations.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "gamecopy_fixtures.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_bytes;
using test::write_bytes;

// Tests write these bytes to disk and also hand them to file_entry, so the same constant gives
// both a source file and what the plan accepts.
const std::string FISH = test::stand_in_bytes(3000, 7);
const std::string FISH_ARCHIVE = test::stand_in_bytes(5000, 8);
const std::string SURVIVAL = test::stand_in_bytes(1000, 9);

// Gives an array with one accepted version, described by size and hash together. A file of the
// right length with other bytes therefore does not match, which several tests rely on.
json accept_of(const std::string& bytes) {
  return json::array({{{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}}});
}

// The target is derived from the name, so "a.esm" goes to "Data/a.esm"; tests that need the two to
// disagree build their entry by hand. Without a kind the key is left out altogether rather than
// set to null. The tests pass "archive" to allow a copy whose bytes differ.
json file_entry(const std::string& name, const std::string& title, const std::string& accepted_bytes,
                const char* kind = nullptr) {
  json f = {{"name", name}, {"title", title}, {"to", "Data/" + name}, {"accept", accept_of(accepted_bytes)}};
  if (kind) f["kind"] = kind;
  return f;
}

// With the default hash, two plans count as the same server list, so a second sync may rely on the
// first one's marker. Passing another hash is how a test forces a new check.
InstallPlan plan_of(json files, json search_dirs = json::array({"Data"}), json hash = "h1") {
  InstallPlan plan;
  plan.creations = {{"hash", hash}, {"files", std::move(files)}, {"searchDirs", std::move(search_dirs)}};
  return plan;
}

// The isolated copy takes its Creation Club files from the player's own game folder.
class CreationFiles : public ::testing::Test {
 protected:
  // The settings are stored before copy_ is asked for and before a sync runs, so both work with
  // the sandbox's paths. The copy's Data folder is created here, the player's folder is not: a
  // test that needs it makes it. Recording starts last, so progress() holds nothing from the
  // setup.
  void SetUp() override {
    player_ = sandbox_.root() / "Player";
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(sandbox_.root() / "Base")));
    EXPECT_TRUE(store_set("isolatedGame", true));
    EXPECT_TRUE(store_set("skyrimPath", platform::utf8_of(player_)));
    copy_ = isolated_game_dir();
    fs::create_directories(copy_ / "Data");
    recorder_ = test::record_events();
  }

  // Reads from whatever recorder is current, so a test that assigns a new one sees just the texts
  // sent after that.
  std::vector<std::string> progress() const { return recorder_->progress_texts(); }

  // Declared first and so destroyed last, after the recorder has been released.
  test::Sandbox sandbox_;
  fs::path player_, copy_;
  std::shared_ptr<test::EventRecorder> recorder_;
};

// Three runs over the same folders: the first copies, the second relies on the marker, the third
// has a new hash and checks the files again.
TEST_F(CreationFiles, CopiesFromThePlayersDataAndSkipsUnchangedFilesAfterwards) {
  write_bytes(player_ / "Data/ccBGSSSE001-Fish.esm", FISH);
  write_bytes(player_ / "Data/ccQDRSSE001-SurvivalMode.esl", SURVIVAL);
  const auto plan = plan_of({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH),
                             file_entry("ccQDRSSE001-SurvivalMode.esl", "Survival Mode", SURVIVAL)});

  auto first = sync_creations(copy_, plan);
  ASSERT_TRUE(first) << first.error().message;
  // On success the value is an optional warning text; empty means that every file matched the
  // plan.
  EXPECT_FALSE(first.value());
  EXPECT_EQ(read_bytes(copy_ / "Data/ccBGSSSE001-Fish.esm"), FISH);
  EXPECT_EQ(read_bytes(copy_ / "Data/ccQDRSSE001-SurvivalMode.esl"), SURVIVAL);
  EXPECT_EQ(store_get("creationFiles"), json({"ccBGSSSE001-Fish.esm", "ccQDRSSE001-SurvivalMode.esl"}));
  const std::string source = platform::utf8_of(player_ / "Data" / "ccBGSSSE001-Fish.esm");
  // Stops here if there are too few texts, since the indexing below would run past the end. The
  // first two belong to the first entry of the plan: looked for, then copied.
  ASSERT_GE(progress().size(), 2u);
  EXPECT_EQ(progress()[0],
            translate("creations.looking", {{"title", "Fishing"}, {"name", "ccBGSSSE001-Fish.esm"}}));
  EXPECT_EQ(progress()[1],
            translate("creations.copying",
                      {{"title", "Fishing"}, {"name", "ccBGSSSE001-Fish.esm"}, {"path", source}}));

  const std::string marker_text = read_bytes(copy_ / "creations-complete.json");
  const json marker = json::parse(marker_text);
  // Parsing and dumping again gives sorted keys and an indent of two, so the texts are equal just
  // when the file was written that way, without a line break at its end.
  EXPECT_EQ(marker_text, marker.dump(2)) << "pretty-printed, sorted, no final line break";
  EXPECT_EQ(marker["hash"], "h1");
  ASSERT_EQ(marker["files"].size(), 2u);
  EXPECT_EQ(marker["files"][0]["sha256"], sha256_hex(FISH));
  EXPECT_EQ(marker["files"][0]["size"], FISH.size());
  // The time is that of the file in the copy, not of the player's original, because a later run
  // compares the marker with the copy.
  EXPECT_EQ(marker["files"][0]["mtime"],
            mtime_text(test::modified_time(copy_ / "Data/ccBGSSSE001-Fish.esm")));

  // Same size and time, other bytes: a rerun that hashed anything would notice.
  const fs::path target = copy_ / "Data/ccBGSSSE001-Fish.esm";
  // Taken before the overwrite, which would change the file's time; it is put back afterwards so
  // that size and time both still fit the marker.
  const auto stamp = test::modified_time(target);
  write_bytes(target, std::string(FISH.size(), 'z'));
  test::set_modified_time(target, stamp);
  // Hashes remembered from the first run could hide a rerun that checks files, so they are
  // dropped.
  file_hash_cache_reset_for_tests();
  // A fresh recorder leaves the first run's texts behind; the empty list expected below then
  // speaks for the second run alone.
  recorder_ = test::record_events();
  auto second = sync_creations(copy_, plan);
  ASSERT_TRUE(second);
  EXPECT_TRUE(progress().empty());
  // The altered bytes survive, which shows that a matching hash, size and time are enough to leave
  // a file alone.
  EXPECT_EQ(read_bytes(target), std::string(FISH.size(), 'z'));
  EXPECT_EQ(read_bytes(copy_ / "creations-complete.json"), marker_text);

  // A new server list checks every present file again.
  auto third = sync_creations(copy_, plan_of(plan.creations["files"], json::array({"Data"}), "h2"));
  ASSERT_TRUE(third);
  EXPECT_EQ(read_bytes(target), FISH);
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress()[0],
            translate("creations.checking", {{"title", "Fishing"}, {"name", "ccBGSSSE001-Fish.esm"}}));
}

// A marker nested a hundred thousand levels deep counts as no marker: the files are checked again.
TEST_F(CreationFiles, DeeplyNestedMarkerCountsAsNone) {
  write_bytes(player_ / "Data/ccBGSSSE001-Fish.esm", FISH);
  // The array is spelled out for a single entry: braces around one json value can be taken as a
  // copy of that value instead of a list holding it.
  const auto plan = plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)}));
  const std::size_t depth = 100000;
  // The brackets are balanced, so the text is well-formed and stands out by its depth alone; a
  // depth of 3 would give {"hash": [[[]]]}.
  write_bytes(copy_ / "creations-complete.json",
              "{\"hash\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  auto result = sync_creations(copy_, plan);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_bytes(copy_ / "Data/ccBGSSSE001-Fish.esm"), FISH);
  // The unusable marker has been replaced by a normal one, so the next run can rely on it.
  EXPECT_EQ(json::parse(read_bytes(copy_ / "creations-complete.json"))["hash"], "h1");
}

TEST_F(CreationFiles, WrongTargetIsReplacedThroughATemporaryFile) {
  write_bytes(player_ / "Data/ccBGSSSE001-Fish.esm", FISH);
  // As long as the accepted file, so the size cannot give it away and the hash has to.
  const fs::path target = write_bytes(copy_ / "Data/ccBGSSSE001-Fish.esm", std::string(FISH.size(), 'w'));
  // A second name for the old file: writing into the target in place would change it too.
  fs::create_hard_link(target, sandbox_.root() / "witness");

  auto result = sync_creations(copy_, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)})));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_bytes(target), FISH);
  // The old bytes live on under the second name, so the target's name now belongs to a different
  // file.
  EXPECT_EQ(read_bytes(sandbox_.root() / "witness"), std::string(FISH.size(), 'w'));
  // The new file is the one entry left in Data; the temporary one has taken its name.
  EXPECT_EQ(list_files_relative(copy_ / "Data"), std::vector<std::string>{"ccBGSSSE001-Fish.esm"});
  ASSERT_EQ(progress().size(), 3u);
  EXPECT_EQ(progress()[0],
            translate("creations.checking", {{"title", "Fishing"}, {"name", "ccBGSSSE001-Fish.esm"}}));
}

TEST_F(CreationFiles, FailedCopyLeavesNoTemporaryFileAndNoMarker) {
  write_bytes(player_ / "Data/ccBGSSSE001-Fish.esm", FISH);
  // A folder in the target's place: the copy cannot be renamed over it.
  fs::create_directories(copy_ / "Data/ccBGSSSE001-Fish.esm/blocker");

  auto result = sync_creations(copy_, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)})));
  ASSERT_FALSE(result);
  // The system's own error wording varies, so the text is built with an empty error and compared
  // over that length. This holds because the error comes last in the message.
  const std::string prefix =
      translate("creations.copyFailed", {{"name", "ccBGSSSE001-Fish.esm"},
                                         {"path", platform::utf8_of(player_ / "Data" / "ccBGSSSE001-Fish.esm")},
                                         {"error", ""}});
  EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix);
  // The blocking folders are still there, but this list names files, not folders, so it is empty.
  EXPECT_TRUE(list_files_relative(copy_ / "Data").empty());  // no temporary file left
  EXPECT_FALSE(fs::exists(copy_ / "creations-complete.json"));
  // The setting is stored after a successful sync; a failed one leaves it unset.
  EXPECT_TRUE(store_get("creationFiles").is_null());
}

// Two archives that match nothing in the plan, with different outcomes. The first exists in the
// player's folder alone and is copied despite its hash; the second exists in the copy alone and
// stays. Both give a warning instead of an error.
TEST_F(CreationFiles, ArchivesFallBackToADifferingCopyOrKeepTheirOwn) {
  const std::string other_archive(FISH_ARCHIVE.size(), 'o');
  write_bytes(player_ / "Data/ccBGSSSE001-Fish.bsa", other_archive);
  write_bytes(copy_ / "Data/ccBGSSSE025-AdvDSGS.bsa", "kept archive");
  auto result =
      sync_creations(copy_, plan_of({file_entry("ccBGSSSE001-Fish.bsa", "Fishing", FISH_ARCHIVE, "archive"),
                                     file_entry("ccBGSSSE025-AdvDSGS.bsa", "Saints", SURVIVAL, "archive")}));
  ASSERT_TRUE(result) << result.error().message;
  const std::string used =
      translate("creations.usedDifferent", {{"name", "ccBGSSSE001-Fish.bsa"},
                                            {"path", platform::utf8_of(player_ / "Data" / "ccBGSSSE001-Fish.bsa")},
                                            {"sha", sha256_hex(other_archive)}});
  const std::string kept = translate(
      "creations.keptDifferent", {{"name", "ccBGSSSE025-AdvDSGS.bsa"}, {"sha", sha256_hex("kept archive")}});
  // Warnings follow the plan's order and are joined by "; " inside one outer text.
  EXPECT_EQ(result.value(), translate("creations.warning", {{"warnings", used + "; " + kept}}));
  EXPECT_EQ(read_bytes(copy_ / "Data/ccBGSSSE001-Fish.bsa"), other_archive);
  EXPECT_EQ(read_bytes(copy_ / "Data/ccBGSSSE025-AdvDSGS.bsa"), "kept archive");
  // Warnings do not hold back the marker, so the sync counts as complete.
  EXPECT_TRUE(fs::exists(copy_ / "creations-complete.json"));
}

TEST_F(CreationFiles, MissingFilesAreGroupedByTitle) {
  // The copy has this file with the wrong bytes and the player has none, so it is listed as
  // another version and not just by its name.
  write_bytes(copy_ / "Data/ccBGSSSE001-Fish.esm", "another version");
  const json files = {file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH),
                      file_entry("ccQDRSSE001-SurvivalMode.esl", "Survival Mode", SURVIVAL),
                      file_entry("ccBGSSSE001-Fish.bsa", "Fishing", FISH_ARCHIVE, "archive")};
  // An earlier value, to show that a failed sync does not overwrite the setting.
  EXPECT_TRUE(store_set("creationFiles", json::array({"previous"})));
  // An empty Data folder gives the plain list of names; without the folder the message says so
  // instead, as the second half checks.
  fs::create_directories(player_ / "Data");

  auto result = sync_creations(copy_, plan_of(files));
  ASSERT_FALSE(result);
  // Titles come in order of first appearance and gather their files: entries one and three both
  // belong to Fishing and share its brackets, although Survival Mode stands between them in the
  // plan.
  const std::string list = "Fishing (" +
                           translate("creations.otherVersion", {{"name", "ccBGSSSE001-Fish.esm"}}) +
                           ", ccBGSSSE001-Fish.bsa), Survival Mode (ccQDRSSE001-SurvivalMode.esl)";
  EXPECT_EQ(result.error().message,
            translate("creations.missing", {{"list", list}, {"where", (player_ / "Data").string()}}));
  EXPECT_FALSE(fs::exists(copy_ / "creations-complete.json"));
  EXPECT_EQ(store_get("creationFiles"), json::array({"previous"}));

  fs::remove_all(player_);
  result = sync_creations(copy_, plan_of(files));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(translate("creations.noDataFolder", {{"path", player_.string()}})),
            std::string::npos);
}

// Here the synced folder is the player's game itself, not a copy. The plan names no search
// folders, so "disabled CC mods" is found by its name.
TEST_F(CreationFiles, SetAsideFilesInTheGameFolderAreMovedBack) {
  EXPECT_TRUE(store_set("isolatedGame", false));
  const fs::path game = player_;
  write_bytes(game / "disabled CC mods/ccBGSSSE001-Fish.esm", FISH);
  auto result =
      sync_creations(game, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)}), json::array()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_bytes(game / "Data/ccBGSSSE001-Fish.esm"), FISH);
  // The file is moved, not copied: the source is gone, and no copying text follows the looking
  // one.
  EXPECT_FALSE(fs::exists(game / "disabled CC mods/ccBGSSSE001-Fish.esm"));
  EXPECT_EQ(progress(), (std::vector<std::string>{translate(
                            "creations.looking", {{"title", "Fishing"}, {"name", "ccBGSSSE001-Fish.esm"}})}));
}

TEST_F(CreationFiles, HostileNamesAndFoldersTouchNothingOutside) {
  const fs::path outside = sandbox_.root() / "Outside";
  write_bytes(outside / "victim.esm", FISH);
  write_bytes(player_ / "Data/victim.esm", FISH);
  // Where links cannot be made, "escape" simply does not exist and its case expects the same
  // failure.
  if (test::links_possible()) fs::create_directory_symlink(outside, player_ / "escape");
  const std::string abs = platform::utf8_of(outside);
  struct Case {
    // Kept as json because they go into the plan exactly as written here.
    json name, to, search_dirs;
  };
  // The first cases vary the name, the middle ones the search folder, the last ones the target.
  // From Player/Data, for example, "../../Outside/victim.esm" climbs to the sandbox root and would
  // reach the accepted bytes in Outside if it were followed.
  const std::vector<Case> cases = {
      {"../../Outside/victim.esm", "Data/x.esm", {"Data"}},
      {abs + "/victim.esm", "Data/x.esm", {"Data"}},
      {"..", "Data/x.esm", {"Data"}},
      {"Data/victim.esm", "Data/x.esm", {"."}},
      {"victim.esm", "Data/x.esm", {"../Outside"}},
      {"victim.esm", "Data/x.esm", {abs}},
      {"victim.esm", "Data/x.esm", {"escape"}},
      {"victim.esm", "Data/x.esm", {"Data/../../Outside"}},
      {"victim.esm", "Data/x.esm", {"..\\Outside"}},
      {"victim.esm", "../Outside/victim.esm", {"Data"}},
      {"victim.esm", "../../Outside/new.esm", {"Data"}},
      {"victim.esm", abs + "/new.esm", {"Data"}},
      {"victim.esm", "Data/../../../Outside/new.esm", {"Data"}},
      {"victim.esm", "", {"Data"}},
  };
  fs::remove(player_ / "Data/victim.esm");  // the only good copy is outside
  // Taken once before the loop, so a change made by one case also shows in those after it.
  const auto before = test::snapshot(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump() + " " + c.to.dump() + " " + c.search_dirs.dump());
    // Built by hand because file_entry would derive the target from the name.
    json file = {{"name", c.name}, {"to", c.to}, {"accept", accept_of(FISH)}};
    auto result = sync_creations(copy_, plan_of(json::array({file}), c.search_dirs));
    EXPECT_FALSE(result) << "treated as missing";
    EXPECT_EQ(test::snapshot(outside), before);
    EXPECT_FALSE(fs::exists(copy_ / "Data/x.esm"));
  }
}

// Data folders that are links (a common layout) are the game's own: both the copy's and the
// player's work; search folders written with a leading separator are joined like any other.
TEST_F(CreationFiles, LinkedDataFoldersAndLeadingSeparatorsAreAccepted) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  struct Case {
    const char* what;
    bool player_data_link;
    bool copy_data_link;
    json search_dirs;
    // Written with forward slashes even where the search folder has backslashes: "\\Extra\\Deep"
    // has to reach Extra/Deep.
    const char* source_folder;  // where the player's copy lies, under the player's folder
  };
  const std::vector<Case> cases = {
      {"the copy's Data a link", false, true, {"Data"}, "Data"},
      {"the player's Data a link", true, false, {"Data"}, "Data"},
      {"both links", true, true, {"Data"}, "Data"},
      {"a search folder with a leading slash", false, false, {"/Extra"}, "Extra"},
      {"a search folder with a leading backslash", false, false, {"\\Extra"}, "Extra"},
      {"a search folder spelt with backslashes", false, false, {"\\Extra\\Deep"}, "Extra/Deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing. Removing a tree deletes a link without following it, so the
    // linked folders in Elsewhere need a removal of their own.
    fs::remove_all(sandbox_.root() / "Player");
    fs::remove_all(sandbox_.root() / "Elsewhere");
    fs::remove_all(copy_);
    // Made again without Data, so that a link can take that name.
    fs::create_directories(copy_);
    const fs::path real_player_data = c.player_data_link ? sandbox_.root() / "Elsewhere/PlayerData" : player_ / "Data";
    const fs::path real_copy_data = c.copy_data_link ? sandbox_.root() / "Elsewhere/CopyData" : copy_ / "Data";
    fs::create_directories(real_player_data);
    fs::create_directories(real_copy_data);
    // With a linked Data nothing has created the player's folder yet, and the link needs a parent.
    fs::create_directories(player_);
    if (c.player_data_link) fs::create_directory_symlink(real_player_data, player_ / "Data");
    if (c.copy_data_link) fs::create_directory_symlink(real_copy_data, copy_ / "Data");
    write_bytes(std::string(c.source_folder) == "Data" ? real_player_data / "ccBGSSSE001-Fish.esm"
                                                       : player_ / c.source_folder / "ccBGSSSE001-Fish.esm",
                FISH);

    auto result = sync_creations(copy_, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)}), c.search_dirs));
    ASSERT_TRUE(result) << result.error().message;
    // Read from the real folder: the file went through the link, and the link was not replaced by
    // a folder.
    EXPECT_EQ(read_bytes(real_copy_data / "ccBGSSSE001-Fish.esm"), FISH);
  }
}

// A link in a set-aside folder that leads out of the player's folder is not searched.
TEST_F(CreationFiles, LinksOutOfThePlayersFolderAreNotSearched) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  const fs::path outside = sandbox_.root() / "Outside";
  write_bytes(outside / "ccBGSSSE001-Fish.esm", FISH);
  write_bytes(outside / "inner/ccBGSSSE001-Fish.esm", FISH);
  fs::create_directories(player_ / "Data/disabled CC");
  // Three ways out: a link to the file, a link to a folder inside a set-aside folder, and a
  // set-aside folder that is itself a link.
  fs::create_symlink(outside / "ccBGSSSE001-Fish.esm", player_ / "Data/disabled CC/ccBGSSSE001-Fish.esm");
  fs::create_directory_symlink(outside / "inner", player_ / "Data/disabled CC/inner");
  fs::create_directory_symlink(outside, player_ / "Data/KZL elsewhere");

  auto result = sync_creations(copy_, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)})));
  EXPECT_FALSE(result) << "treated as missing";
  EXPECT_FALSE(fs::exists(copy_ / "Data/ccBGSSSE001-Fish.esm"));

  // A link that stays inside the player's folder is followed.
  write_bytes(player_ / "Data/Backup/ccBGSSSE001-Fish.esm", FISH);
  // The name has to be free before a new link can take it. The two folder links leading out stay
  // in place and do not disturb the search.
  fs::remove(player_ / "Data/disabled CC/ccBGSSSE001-Fish.esm");
  fs::create_symlink(player_ / "Data/Backup/ccBGSSSE001-Fish.esm", player_ / "Data/disabled CC/ccBGSSSE001-Fish.esm");
  auto inside = sync_creations(copy_, plan_of(json::array({file_entry("ccBGSSSE001-Fish.esm", "Fishing", FISH)})));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(read_bytes(copy_ / "Data/ccBGSSSE001-Fish.esm"), FISH);
}

// From 1601 to 2020 there are 153036 days, which make 13222310400 seconds, and ten million
// intervals of 100 nanoseconds in each give the expected number.
TEST(CreationMarkerTime, CountsIntervalsSince1601) {
  const auto time = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::January / 1 / 2020}});
  EXPECT_EQ(mtime_text(time), "SystemTime { intervals: 132223104000000000 }");
}

TEST(CreationSearchDirs, KnownFoldersOnceAndSetAsideFolders) {
  test::TempDir source;
  for (const char* dir : {"Data/Sub", "KZL backup/inner", "Data/Disabled Creations/more", "Data/unrelated"})
    fs::create_directories(source / dir);
  // "data/" and "Data/../Data" add nothing beside "Data", and "Missing" is dropped because it does
  // not exist.
  const auto dirs =
      collect_cc_search_dirs(source.path(), {"Data", "data/", "Missing", "Data/../Data", "Data/Sub"});
  std::vector<std::string> rel;
  for (const auto& d : dirs) rel.push_back(d.lexically_relative(source.path()).generic_string());
  // Listed folders come first, then the set-aside ones with their subfolders. Data/unrelated is
  // neither listed nor named like a set-aside folder, so it stays out.
  EXPECT_EQ(rel, (std::vector<std::string>{"Data", "Data/Sub", "KZL backup", "KZL backup/inner",
                                           "Data/Disabled Creations", "Data/Disabled Creations/more"}));
}

}  // namespace
}  // namespace tolvane
