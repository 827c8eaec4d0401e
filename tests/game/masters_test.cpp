/*
 * Drives clean_masters against small made-up master files and checks the result it returns, the
 * bytes left on disk, the progress events and the requests a loopback server received. The suite
 * makes its original, cleaned and patch bytes once; each test then gets its own sandbox, server
 * and patch table whose digests and sizes come from those bytes. A test places masters in a game
 * folder, offers patches through the cache, the shipped folder or the server, and calls run.
 * Strict runs are expected to report an error, lenient ones a warning. The isolatedGame setting
 * and the folder passed in decide whether backups are kept and whether force may restore.
 */
#include "game/masters.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "gamecopy_fixtures.hpp"
#include "platform/disk.hpp"
#include "platform/private_temp.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::read_bytes;
using test::write_bytes;

// Small stand-ins for one unpatched master version, its cleaned form and the patch between them.
struct Version {
  // Bytes of a master before patching; the length serves as the table's size before.
  std::string original;
  // What applying the patch to the original must give, byte for byte.
  std::string cleaned;
  // The xdelta patch's own bytes, not a path, so a test can ship, cache or serve them, or put
  // wrong ones in their place.
  std::string patch;
};

// Fixture for the cleaning tests. SetUp leaves isolatedGame alone and points skyrimPath at
// player_, so a test works on an isolated copy once it calls use_isolated_copy.
class MasterCleaning : public ::testing::Test {
 protected:
  // The stand-ins and their patches, made once for the suite.
  static void SetUpTestSuite() {
    // Needed just while patches are made: make_patch hands back the bytes, so nothing in versions_
    // points into this folder after it is gone.
    test::TempDir work;
    unsigned seed = 1;
    // No two sizes here are equal, originals and cleaned forms alike, so a file's size alone picks
    // its row. GOG and Steam forms of one master differ by 3 bytes, as with 5003 and 5000. The map
    // iterates in key order, so seeds go to the Dawnguard rows first and the Update rows last.
    for (const auto& [patch, sizes] : std::map<std::string, std::pair<std::size_t, std::size_t>>{
             {"Update_GOG.vcdiff", {5003, 4503}},
             {"Update_Steam.vcdiff", {5000, 4500}},
             {"Dawnguard_GOG.vcdiff", {6003, 5603}},
             {"Dawnguard_Steam.vcdiff", {6000, 5600}},
             {"HearthFires_Steam.vcdiff", {3000, 2800}}}) {
      Version v;
      v.original = test::stand_in_bytes(sizes.first, seed++);
      v.cleaned = v.original.substr(0, sizes.second);
      // Swaps 16 bytes for 16, so the length stays at sizes.second while the content is no longer
      // a plain prefix of the original. A patch that merely cut off the tail would not give this
      // result.
      v.cleaned.replace(100, 16, "cleaned record!!");
      v.patch = test::make_patch(work.path(), v.original, v.cleaned);
      versions_[patch] = v;
    }
  }

  void SetUp() override {
    // Serves whatever served_ holds under the last path segment. The map is looked up on each
    // request, so a test can fill or change it after the server has started.
    server_.server().Get(R"(/files/cleaned-masters/([^/]+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           auto it = served_.find(req.matches[1].str());
                           if (it == served_.end()) {
                             // A patch the test did not serve is a failed download, which is how a
                             // test gets a master with no patch anywhere.
                             res.status = 404;
                             return;
                           }
                           res.set_content(it->second, "application/octet-stream");
                         });
    // The server must be running before the sandbox is made, because the sandbox is given its
    // address.
    server_.start();
    sandbox_ = std::make_unique<test::Sandbox>(server_.url());
    recorder_ = test::record_events();

    setup_.shipped_dir = sandbox_->root() / "shipped";
    // The real tool from PATH, so tests that expect a cleaned master need xdelta3 installed. Tests
    // about a missing tool override this field.
    setup_.xdelta = platform::find_on_path("xdelta3");
    setup_.table = table();
    player_ = sandbox_->root() / "Player";
    // Names the player's own folder. A forced run on the isolated copy takes its originals from
    // here.
    EXPECT_TRUE(store_set("skyrimPath", player_.string()));
  }

  // Builds a fresh table on each call, so a test can spoil one and start again from a good one.
  // Tests index into it: Update.esm is entry 0, with GOG as row 0 and Steam as row 1.
  MasterPatchTable table() {
    auto row = [&](const std::string& store, const std::string& patch, bool result_digest) {
      const Version& v = versions_.at(patch);
      MasterPatchRow r{store, patch, sha256_hex(v.patch), v.original.size(), v.cleaned.size(), std::nullopt};
      // GOG rows carry a digest of the cleaned file and Steam rows do not, so both kinds of row
      // are covered. With a Steam row, a file of the right size passes for clean whatever its
      // bytes are.
      if (result_digest) r.sha256_after = sha256_hex(v.cleaned);
      return r;
    };
    return {
        {"Update.esm", {row("GOG", "Update_GOG.vcdiff", true), row("Steam", "Update_Steam.vcdiff", false)}},
        {"Dawnguard.esm",
         {row("GOG", "Dawnguard_GOG.vcdiff", true), row("Steam", "Dawnguard_Steam.vcdiff", false)}},
        {"HearthFires.esm", {row("Steam", "HearthFires_Steam.vcdiff", false)}}};
  }

  // The isolated copy: isolatedGame on, the copy under the base folder.
  fs::path use_isolated_copy() {
    // The base folder has to be set as well, since the copy's location is worked out from the
    // settings when isolated_game_dir is called. Calling this again in a loop gives the same
    // folder.
    EXPECT_TRUE(store_set("baseDirPath", (sandbox_->root() / "Base").string()));
    EXPECT_TRUE(store_set("isolatedGame", true));
    return isolated_game_dir();
  }

  // A folder whose path is past the old 260-character limit.
  fs::path deep_folder() const {
    // Each step adds a 48-character name and a separator until the path has at least 300
    // characters. Single names stay short, so it is the whole path that is too long and not one
    // part of it.
    fs::path deep = sandbox_->root() / "Deep";
    while (deep.native().size() < 300) deep /= "a folder name long enough to pass the limit soon";
    return deep;
  }
  fs::path master(const fs::path& game, const std::string& name) { return game / "Data" / name; }
  void put(const fs::path& game, const std::string& name, const std::string& bytes) {
    write_bytes(master(game, name), bytes);
  }
  void ship(const std::string& patch, const std::string& bytes) {
    write_bytes(setup_.shipped_dir / patch, bytes);
  }
  // Where a verified patch is kept for later runs. Tests write here to plant a cached patch and
  // look here to see what a run left.
  fs::path cached(const std::string& patch) { return mo2_downloads_dir() / "cleaned-masters" / patch; }
  const Version& v(const std::string& patch) { return versions_.at(patch); }
  CleanMastersResult run(const fs::path& game, bool force, bool strict) {
    return clean_masters(game, force, strict, setup_);
  }

  // Walks the whole game folder, backups included. The first suffix is looked for anywhere in the
  // relative path, so it also catches a temporary folder; the second counts only at the end of a
  // name.
  static void expect_no_temporary_files(const fs::path& game) {
    for (const auto& rel : list_files_relative(game)) {
      EXPECT_EQ(rel.find(".tolvane-tmp"), std::string::npos) << rel;
      EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
    }
  }

  test::LoopbackServer server_;
  std::unique_ptr<test::Sandbox> sandbox_;
  std::shared_ptr<test::EventRecorder> recorder_;
  // Shared by the suite and filled once, because making patches runs for five versions. Tests read
  // it through v() and must not change it.
  static inline std::map<std::string, Version> versions_;
  // Patch name to the bytes the server answers with, empty at the start of each test. Bytes are
  // sent as they are, so a wrong patch is served just by storing it here.
  std::map<std::string, std::string> served_;
  // Passed to clean_masters on each run, so changes to the tool, the table or the shipped folder
  // take effect from the next run.
  MasterCleaningSetup setup_;
  fs::path player_;
};

// One master matches the Steam row by size, the other the GOG row by size and digest.
// HearthFires.esm is absent, which must count as neither a warning nor an error.
TEST_F(MasterCleaning, AlreadyCleanMastersRunNoTool) {
  const fs::path game = use_isolated_copy();
  put(game, "Update.esm", v("Update_Steam.vcdiff").cleaned);
  put(game, "Dawnguard.esm", v("Dawnguard_GOG.vcdiff").cleaned);
  // A path that does not exist: had the tool been needed, this strict run would have reported an
  // error.
  setup_.xdelta = sandbox_->root() / "no-such-tool";

  const auto result = run(game, false, true);
  EXPECT_EQ(result.cleaned, 0u);
  EXPECT_FALSE(result.warning);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// Two masters are patched from shipped files and a third is of no known size. Being an isolated
// copy, it can be made again from the player's game, so no backups stay in it.
TEST_F(MasterCleaning, CleansTheCopyFromShippedPatchesAndDropsItsBackups) {
  const fs::path game = use_isolated_copy();
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  put(game, "Dawnguard.esm", v("Dawnguard_GOG.vcdiff").original);
  // 1234 bytes is neither the original size (3000) nor the cleaned size (2800), so no row applies.
  // The lenient run names the file and its size in the warning and goes on.
  put(game, "HearthFires.esm", std::string(1234, 'h'));
  // A backup left from earlier must go too, not just those this run might make.
  write_bytes(game / "Data" / "Original ESMs backups" / "Update.esm", "old backup");
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  ship("Dawnguard_GOG.vcdiff", v("Dawnguard_GOG.vcdiff").patch);

  const auto result = run(game, false, false);
  EXPECT_EQ(result.cleaned, 2u);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.warning, translate("gamecopy.noPatch", {{"files", "HearthFires.esm (size 1234)"}}));
  EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_Steam.vcdiff").cleaned);
  EXPECT_EQ(read_bytes(master(game, "Dawnguard.esm")), v("Dawnguard_GOG.vcdiff").cleaned);
  EXPECT_FALSE(fs::exists(game / "Data" / "Original ESMs backups"));
  // A shipped patch is copied into the cache once used, so a later run finds it there.
  EXPECT_EQ(read_bytes(cached("Update_Steam.vcdiff")), v("Update_Steam.vcdiff").patch);
  EXPECT_TRUE(server_.requests().empty());
  expect_no_temporary_files(game);

  const auto events = recorder_->events();
  // Two events for three masters: the one without a patch is not announced, though it still counts
  // in the total.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0].second["file"],
      translate("gamecopy.cleaning",
                {{"pct", "0"}, {"n", "1"}, {"total", "3"}, {"name", "Update.esm"}, {"edition", "Steam"}}));
  // The percentage counts masters already done, not the one starting: for the second of three it
  // is 1 * 100 / 3, cut to 33.
  EXPECT_EQ(
      events[1].second["file"],
      translate("gamecopy.cleaning",
                {{"pct", "33"}, {"n", "2"}, {"total", "3"}, {"name", "Dawnguard.esm"}, {"edition", "GOG"}}));
  EXPECT_EQ(events[1].second["phase"], "download");
  EXPECT_EQ(events[1].second["index"], 2);
  EXPECT_EQ(events[1].second["total"], 3);

  recorder_ = test::record_events();
  EXPECT_EQ(run(game, false, false).cleaned, 0u) << "a cleaned master is recognised by its size";
}

// Each case offers a good or bad patch at the three places, and the request count shows how far
// the search went. A bad patch at one place must lead on to the next, not end the run.
TEST_F(MasterCleaning, PatchComesFromCacheThenShippedThenBackend) {
  const std::string name = "Update_Steam.vcdiff";
  const std::string good = v(name).patch;
  const std::string bad = "not a patch";
  struct Case {
    const char* what;
    std::optional<std::string> cache, shipped, served;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"verified cache reused", good, bad, std::nullopt, 0},
      {"bad cache, shipped copied", bad, good, std::nullopt, 0},
      {"bad cache and shipped, downloaded", bad, bad, good, 1},
      {"nothing local, downloaded", std::nullopt, std::nullopt, good, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, because a master cleaned in the last one would be recognised and
    // skipped.
    const fs::path game = player_.parent_path() / ("game" + std::to_string(n++));
    put(game, "Update.esm", v(name).original);
    // The previous case left a good patch in the cache, which would hide the sources this case is
    // about.
    fs::remove_all(cached(name).parent_path());
    fs::remove_all(setup_.shipped_dir);
    served_.clear();
    if (c.cache) write_bytes(cached(name), *c.cache);
    if (c.shipped) ship(name, *c.shipped);
    if (c.served) served_[name] = *c.served;
    // The server's request list runs on across cases, so the case is judged by the difference.
    const auto before = server_.requests().size();

    const auto result = run(game, false, true);
    EXPECT_FALSE(result.error) << result.error.value_or("");
    EXPECT_EQ(result.cleaned, 1u);
    EXPECT_EQ(read_bytes(master(game, "Update.esm")), v(name).cleaned);
    // Wherever the good patch came from, it ends up in the cache, and a bad cached one is
    // replaced.
    EXPECT_EQ(read_bytes(cached(name)), good);
    EXPECT_EQ(server_.requests().size() - before, c.requests);
  }
  EXPECT_EQ(server_.requests().back(), "GET /files/cleaned-masters/Update_Steam.vcdiff");
}

// The served bytes do not match the table's digest. Strict reports that cause inside the error for
// the master, lenient gives just the file's name in a warning, and both leave the original and an
// empty cache slot.
TEST_F(MasterCleaning, BadDownloadIsDeletedAndTheMasterKept) {
  const fs::path game = use_isolated_copy();
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  served_["Update_Steam.vcdiff"] = "tampered";

  const auto strict = run(game, false, true);
  EXPECT_EQ(strict.error,
            translate("gamecopy.cleanFailed",
                      {{"name", "Update.esm"},
                       {"error", translate("gamecopy.patchChecksum", {{"patch", "Update_Steam.vcdiff"}})}}));
  EXPECT_FALSE(strict.warning);
  EXPECT_FALSE(fs::exists(cached("Update_Steam.vcdiff")));
  EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_Steam.vcdiff").original);

  const auto lenient = run(game, false, false);
  EXPECT_FALSE(lenient.error);
  EXPECT_EQ(lenient.warning, translate("gamecopy.notCleaned", {{"files", "Update.esm"}}));
  EXPECT_FALSE(fs::exists(cached("Update_Steam.vcdiff")));
  expect_no_temporary_files(game);
}

// A patch is never larger than twice the cleaned master it makes: a host that sends more is cut
// off there, and nothing of it stays in the cache.
TEST_F(MasterCleaning, ADownloadedPatchPastTwiceItsMastersSizeIsRefused) {
  const std::string name = "Update_Steam.vcdiff";
  // For the 4500-byte cleaned master the limit is 9000 bytes. A 9000-byte body is taken in full
  // and refused by its digest; a 9001-byte one is refused for its size.
  const std::uint64_t cap = 2 * v(name).cleaned.size();
  struct Case {
    const char* what;
    std::uint64_t bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at the cap: its checksum decides", cap, translate("gamecopy.patchChecksum", {{"patch", name}})},
      {"one byte past it", cap + 1,
       translate("net.tooLarge", {{"url", server_.url("/files/cleaned-masters/" + name)},
                                  {"limit", std::to_string(cap) + " bytes"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = use_isolated_copy();
    put(game, "Update.esm", v(name).original);
    served_[name] = std::string(c.bytes, 'p');
    const auto result = run(game, false, true);
    EXPECT_EQ(result.error, translate("gamecopy.cleanFailed", {{"name", "Update.esm"}, {"error", c.error}}));
    EXPECT_FALSE(fs::exists(cached(name)));
    // Looks at the whole cache folder, since a partial download could lie under another name than
    // the patch's.
    EXPECT_TRUE(list_files_relative(cached(name).parent_path()).empty());
    EXPECT_EQ(read_bytes(master(game, "Update.esm")), v(name).original);
  }
}

// A genuine patch is both shipped and served, so the missing digest is the sole reason to refuse
// it.
TEST_F(MasterCleaning, PatchWithoutKnownDigestIsNeverApplied) {
  const fs::path game = use_isolated_copy();
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  served_["Update_Steam.vcdiff"] = v("Update_Steam.vcdiff").patch;
  // Update.esm's Steam row. An empty digest means the patch is unknown, not that its check may be
  // skipped.
  setup_.table[0].rows[1].patch_sha256.clear();

  const auto strict = run(game, false, true);
  ASSERT_TRUE(strict.error);
  EXPECT_NE(strict.error->find(translate("gamecopy.patchUnknown", {{"patch", "Update_Steam.vcdiff"}})),
            std::string::npos);
  const auto lenient = run(game, false, false);
  EXPECT_EQ(lenient.warning, translate("gamecopy.notCleaned", {{"files", "Update.esm"}}));
  EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_Steam.vcdiff").original);
  // The refusal comes before any download, since no answer could be verified.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MasterCleaning, ShippedDigestFileFillsTheTable) {
  // Covers three entries: an upper-case digest, which is stored in lower case; a result digest of
  // the wrong length, which is dropped; and a null, which leaves the digest empty and so the patch
  // unusable.
  const fs::path file = write_bytes(sandbox_->root() / "patches.json", R"({"patches": {
    "Update_GOG.vcdiff": {"sha256": ")" + std::string(64, 'A') + R"(", "sha256After": "short"},
    "Dawnguard_Steam.vcdiff": {"sha256": null}}})");
  const auto loaded = load_master_patch_table(file);
  // Names, stores and sizes come from the built-in table; the file supplies digests, so masters it
  // does not mention are still listed.
  ASSERT_EQ(loaded.size(), 7u);
  EXPECT_EQ(loaded[0].name, "Update.esm");
  EXPECT_EQ(loaded[0].rows[0].patch_sha256, std::string(64, 'a'));
  EXPECT_FALSE(loaded[0].rows[0].sha256_after);
  EXPECT_EQ(loaded[1].rows[1].patch_sha256, "");
  EXPECT_EQ(loaded[6].rows[0].size_after, 237701u);

  // The name is matched without regard to case, and the cleaned size picks the store's row.
  const auto row = find_cleaned_master(loaded, "UPDATE.ESM", 17752506);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->store, "Steam");
  EXPECT_FALSE(find_cleaned_master(loaded, "Update.esm", 18874041)) << "an unpatched size is not clean";
}

// Masters are handled in table order: Update is patched, Dawnguard fails, HearthFires comes after.
// The strict run must stop between them, and the lenient one must pass over the failure and reach
// the last.
TEST_F(MasterCleaning, StrictStopsAtTheFirstFailureAndKeepsThePlayersOriginals) {
  const fs::path game = player_;  // isolatedGame off: the player's own folder
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  put(game, "Dawnguard.esm", v("Dawnguard_Steam.vcdiff").original);  // no patch anywhere
  put(game, "HearthFires.esm", v("HearthFires_Steam.vcdiff").original);
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  ship("HearthFires_Steam.vcdiff", v("HearthFires_Steam.vcdiff").patch);
  const fs::path backups = game / "Data" / "Original ESMs backups";

  const auto strict = run(game, false, true);
  ASSERT_TRUE(strict.error);
  // With an empty cause the message gives just its fixed beginning, so the test does not depend on
  // how the failed download is worded.
  const std::string prefix = translate("gamecopy.cleanFailed", {{"name", "Dawnguard.esm"}, {"error", ""}});
  EXPECT_EQ(strict.error->substr(0, prefix.size()), prefix);
  EXPECT_EQ(strict.cleaned, 1u);
  EXPECT_FALSE(strict.warning);
  EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_Steam.vcdiff").cleaned);
  EXPECT_EQ(read_bytes(backups / "Update.esm"), v("Update_Steam.vcdiff").original);
  EXPECT_EQ(read_bytes(master(game, "Dawnguard.esm")), v("Dawnguard_Steam.vcdiff").original);
  EXPECT_EQ(read_bytes(master(game, "HearthFires.esm")), v("HearthFires_Steam.vcdiff").original)
      << "masters after the failure are left alone";
  expect_no_temporary_files(game);

  const auto lenient = run(game, false, false);
  // Update.esm is clean from the strict run, so the one counted here is HearthFires.esm.
  EXPECT_EQ(lenient.cleaned, 1u);
  EXPECT_EQ(lenient.warning, translate("gamecopy.notCleaned", {{"files", "Dawnguard.esm"}}));
  // The second run must not replace this backup with the already cleaned file, or the player's
  // original would be lost.
  EXPECT_EQ(read_bytes(backups / "Update.esm"), v("Update_Steam.vcdiff").original);
  EXPECT_EQ(read_bytes(backups / "HearthFires.esm"), v("HearthFires_Steam.vcdiff").original)
      << "the player's own folder keeps its originals";
}

// The tool succeeds here, but its output disagrees with the table. The master must be replaced
// only after the result has been checked.
TEST_F(MasterCleaning, ResultMustMatchTheCleanedMaster) {
  const fs::path game = use_isolated_copy();
  struct Case {
    const char* what;
    std::function<void(MasterPatchTable&)> spoil;
  };
  // The GOG row is used because it has a result digest. Adding 1 makes the expected size 4504
  // while the patch gives 4503; in the other case the size is right and the digest alone is wrong.
  const std::vector<Case> cases = {
      {"wrong size", [](MasterPatchTable& t) { t[0].rows[0].size_after += 1; }},
      {"wrong digest", [](MasterPatchTable& t) { t[0].rows[0].sha256_after = std::string(64, '0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(game, "Update.esm", v("Update_GOG.vcdiff").original);
    ship("Update_GOG.vcdiff", v("Update_GOG.vcdiff").patch);
    // Starts from a good table, so the wrong size of the first case does not carry into the
    // second.
    setup_.table = table();
    c.spoil(setup_.table);
    const auto result = run(game, false, true);
    EXPECT_EQ(result.error,
              translate("gamecopy.cleanFailed",
                        {{"name", "Update.esm"}, {"error", translate("gamecopy.patchMismatch")}}));
    EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_GOG.vcdiff").original);
    expect_no_temporary_files(game);
  }
}

// A read-only master whose cleaning fails keeps its mark, wherever xdelta3 worked: where the
// system deletes a marked file only once the mark is off, removing a second name of the master
// with the tool's files would take the mark off the master itself.
TEST_F(MasterCleaning, AReadOnlyMasterWhoseCleaningFailsKeepsItsMark) {
  const fs::path deep = deep_folder();
  const struct {
    const char* what;
    fs::path game;
  } cases[] = {
      {"in the Data folder", use_isolated_copy()},
      {"in a private temporary folder", deep / "Skyrim"},
  };
  ship("Update_GOG.vcdiff", v("Update_GOG.vcdiff").patch);
  // Expects 4504 bytes where the patch gives 4503, so the failure comes after the tool has run and
  // its working files exist.
  setup_.table[0].rows[0].size_after += 1;  // the result never checks out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.game, "Update.esm", v("Update_GOG.vcdiff").original);
    fs::permissions(master(c.game, "Update.esm"), fs::perms(0444));
    const auto result = run(c.game, false, true);
    EXPECT_EQ(result.error,
              translate("gamecopy.cleanFailed",
                        {{"name", "Update.esm"}, {"error", translate("gamecopy.patchMismatch")}}));
    EXPECT_EQ(read_bytes(master(c.game, "Update.esm")), v("Update_GOG.vcdiff").original);
    EXPECT_EQ(test::mode_of(master(c.game, "Update.esm")), 0444u);
    expect_no_temporary_files(c.game);
    // Takes the mark off again, since a system that refuses to delete marked files could not clear
    // the sandbox.
    fs::permissions(master(c.game, "Update.esm"), fs::perms(0644));
  }
}

// Force first puts the player's original back into the copy and then patches it. This goes one
// way: the copy is restored from the player's folder, which is itself only read.
TEST_F(MasterCleaning, ForceRestoresOnlyInTheIsolatedCopy) {
  const fs::path copy = use_isolated_copy();
  const std::string stale(v("Update_Steam.vcdiff").cleaned.size(), 's');  // clean-sized, not the real thing
  put(player_, "Update.esm", v("Update_Steam.vcdiff").original);
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);

  put(copy, "Update.esm", stale);
  // Without force the 4500 bytes pass for clean, because the Steam row has no digest to tell them
  // apart.
  EXPECT_EQ(run(copy, false, true).cleaned, 0u);
  const auto forced = run(copy, true, true);
  EXPECT_FALSE(forced.error);
  EXPECT_EQ(forced.cleaned, 1u);
  EXPECT_EQ(read_bytes(master(copy, "Update.esm")), v("Update_Steam.vcdiff").cleaned);
  EXPECT_EQ(read_bytes(master(player_, "Update.esm")), v("Update_Steam.vcdiff").original);

  // A restore that fails is reported, never passed over (here the player's file is a FIFO, which
  // is never read, or a folder where there are no FIFOs).
  put(copy, "Update.esm", stale);
  // Opening a FIFO to read blocks until something writes to it, so a run that tried would hang
  // here instead of reporting.
  fs::remove(master(player_, "Update.esm"));
  if (test::kOnWindows) {
    fs::create_directory(master(player_, "Update.esm"));
  } else {
    ASSERT_TRUE(test::make_fifo(master(player_, "Update.esm")));
  }
  const auto blocked = run(copy, true, false);
  EXPECT_EQ(blocked.cleaned, 0u);
  EXPECT_EQ(blocked.warning, translate("gamecopy.notCleaned", {{"files", "Update.esm"}}));
  // A failed restore must leave the copy's file as it was, not removed or half written.
  EXPECT_EQ(read_bytes(master(copy, "Update.esm")), stale);
  fs::remove(master(player_, "Update.esm"));

  // The player's own folder is never restored.
  put(player_, "Update.esm", stale);
  // isolatedGame is still on, so it is the folder passed in that rules out a restore, not the
  // setting.
  EXPECT_EQ(run(player_, true, true).cleaned, 0u);
  EXPECT_EQ(read_bytes(master(player_, "Update.esm")), stale);
}

// The copy's Data folder a link to the player's: the player's backups survive, and the
// player's original is backed up before it is patched.
TEST_F(MasterCleaning, ACopyWhoseDataIsALinkKeepsThePlayersBackups) {
  TOLVANE_SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path copy = use_isolated_copy();
  put(player_, "Update.esm", v("Update_Steam.vcdiff").original);
  write_bytes(player_ / "Data" / std::string(MASTER_BACKUPS_DIR) / "Dawnguard.esm", "player's backup");
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  // Makes the game folder but not Data, because the link has to take that name.
  fs::create_directories(copy);
  ASSERT_TRUE(test::make_folder_link(player_ / "Data", copy / "Data"));

  const auto result = run(copy, false, true);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.cleaned, 1u);
  const fs::path backups = player_ / "Data" / std::string(MASTER_BACKUPS_DIR);
  EXPECT_EQ(read_bytes(backups / "Dawnguard.esm"), "player's backup");
  EXPECT_EQ(read_bytes(backups / "Update.esm"), v("Update_Steam.vcdiff").original);
}

#ifndef _WIN32
// A copy whose Data folder cannot be looked at might be a link to the player's: it is not taken
// for the isolated copy, and the original is backed up before it is patched.
TEST_F(MasterCleaning, ACopyWhoseDataCannotBeLookedAtBacksUpTheOriginal) {
  const fs::path copy = use_isolated_copy();
  put(copy, "Update.esm", v("Update_Steam.vcdiff").original);
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);

  // The look fails for this one run, and the hook is reset before the first expectation so that a
  // failing one cannot leave it set.
  platform::fail_looks_for_tests(copy / "Data", true);
  const auto result = run(copy, false, true);
  platform::fail_looks_for_tests(copy / "Data", false);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.cleaned, 1u);
  // Compares inside EXPECT_TRUE so that a mismatch does not print thousands of raw bytes.
  EXPECT_TRUE(read_bytes(copy / "Data" / std::string(MASTER_BACKUPS_DIR) / "Update.esm") ==
              v("Update_Steam.vcdiff").original)
      << "the original was not backed up";
}
#endif

// Links planted where a temporary file might go are never written through.
TEST_F(MasterCleaning, PlantedLinksBesideAMasterAreNotWrittenThrough) {
  TOLVANE_SKIP_WITHOUT_LINKS();
  const fs::path game = player_;
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  const fs::path outside = write_bytes(sandbox_->root() / "outside.bin", "keep");
  // A write that opened one of these names without care would follow the link and overwrite
  // outside.bin.
  for (const char* planted : {"Update.esm.tolvane-tmp", "Update.esm.tmp"})
    fs::create_symlink(outside, master(game, planted));
  fs::create_directories(master(game, std::string(MASTER_BACKUPS_DIR)));
  // Making the backup writes beside its own target too, so the backups folder gets a planted link
  // as well.
  fs::create_symlink(outside, master(game, std::string(MASTER_BACKUPS_DIR) + "/Update.esm.tolvane-tmp"));

  const auto result = run(game, false, true);
  // The streamed text is evaluated only when the expectation fails, and then error holds a value
  // to read.
  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.cleaned, 1u);
  EXPECT_EQ(read_bytes(outside), "keep");
  EXPECT_EQ(read_bytes(master(game, "Update.esm")), v("Update_Steam.vcdiff").cleaned);
  // Renaming a planted link over the master would leave a link in its place, even if the bytes
  // read through it looked right.
  EXPECT_FALSE(fs::is_symlink(master(game, "Update.esm")));
}

// xdelta3 opens its files by their names in the ANSI code page and within 260 characters: a game
// folder under a name in another script (a player's name under Documents) or a deep one is
// cleaned all the same, and none of the names it was given stays behind.
TEST_F(MasterCleaning, AGameFolderOutsideTheCodePageOrPastTheOldLengthLimitIsCleaned) {
  // Spelled as escaped UTF-8 bytes, so it does not hang on the source file's encoding;
  // path_from_utf8 turns it into a path on each system.
  const std::string other_script = "\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA \xE6\x97\xA5\xE6\x9C\xAC";
  const fs::path deep = deep_folder();
  const struct {
    const char* what;
    fs::path game;
  } cases[] = {
      {"a name in another script", sandbox_->root() / platform::path_from_utf8(other_script) / "Skyrim"},
      {"past 260 characters", deep / "Skyrim"},
      {"both", deep / platform::path_from_utf8(other_script)},
  };
  ship("Update_Steam.vcdiff", v("Update_Steam.vcdiff").patch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.game, "Update.esm", v("Update_Steam.vcdiff").original);
    const auto result = run(c.game, false, true);
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.cleaned, 1u);
    EXPECT_TRUE(read_bytes(master(c.game, "Update.esm")) == v("Update_Steam.vcdiff").cleaned);
    auto left = list_files_relative(c.game / "Data");
    std::sort(left.begin(), left.end());
    // The folder is not the isolated copy, so the original's backup stays. Anything beyond these
    // two names would be a leftover of the tool's working files.
    EXPECT_EQ(left,
              (std::vector<std::string>{std::string(MASTER_BACKUPS_DIR) + "/Update.esm", "Update.esm"}));
  }
  std::error_code ec;
  // Working folders made outside the game folder have this prefix, and none may outlive its run.
  for (const auto& entry : platform::list_folder(platform::temp_folder(), ec))
    EXPECT_FALSE(platform::utf8_of(entry.path.filename()).starts_with("tolvane-xdelta-"));
}

// A missing tool would fail each later master the same way, so even the lenient run stops:
// Dawnguard.esm needs cleaning too, yet the warning names Update.esm alone. The strict error is
// the bare message, not wrapped in a master's name.
TEST_F(MasterCleaning, MissingToolStopsAtTheFirstMasterThatNeedsIt) {
  const fs::path game = use_isolated_copy();
  put(game, "Update.esm", v("Update_Steam.vcdiff").original);
  put(game, "Dawnguard.esm", v("Dawnguard_Steam.vcdiff").original);
  setup_.xdelta.reset();

  EXPECT_EQ(run(game, false, true).error, translate("gamecopy.noXdelta"));
  const auto lenient = run(game, false, false);
  EXPECT_EQ(lenient.warning, translate("gamecopy.notCleaned", {{"files", "Update.esm"}}));
  EXPECT_EQ(read_bytes(master(game, "Dawnguard.esm")), v("Dawnguard_Steam.vcdiff").original);
}

}  // namespace
}  // namespace tolvane
