/*
 * Runs archive acquisition against loopback servers and a sandboxed downloads folder, then
 * compares what it found, fetched, renamed and reported. A test puts files in the folder or bodies
 * on host_, builds JSON records whose digest and size come from the expected bytes, and calls
 * acquire_archives with the wanted ids. Results come back through three containers of the fixture:
 * located_ for files, manual_ for records left to the player, notices_ for messages. A test that
 * runs acquisition twice must clear the ones it checks again. Log text and recorded progress
 * events are the other evidence. The tests at the end cover the progress texts alone.
 */
#include "install/acquisition.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "install/acquisition_fixture.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class Acquisition : public ::testing::Test {
 protected:
  // The route is registered before nexus_ starts, and nexus_ starts before its address goes into
  // the environment. The downloads folder is created last, once the base directory has been set to
  // stay in the sandbox.
  void SetUp() override {
    sandbox_ = std::make_unique<test::Sandbox>();
    fs::create_directories(sandbox_->data_dir());
    test::keep_base_dir_in(*sandbox_);
    recorder_ = test::record_acquisition_events();
    clock_override_ = std::make_unique<ClockOverride>(std::make_shared<FakeClock>());
    archive_ = test::make_7z(sandbox_->root(), {{"Data/mod.esp", "plugin bytes"}, {"readme.txt", "hello"}});
    other_ = test::make_7z(sandbox_->root(), {{"Data/other.esp", "other plugin"}});
    // The second capture is the file id and the mod id is ignored, so a request for mod 100, file
    // 200 is answered with /cdn/200 plus a signature. link_status_ is read at each request, which
    // lets a test change the answer between two runs.
    nexus_.server().Get(
        R"(/v1/games/skyrimspecialedition/mods/(\d+)/files/(\d+)/download_link\.json)",
        [this](const httplib::Request& req, httplib::Response& res) {
          res.status = link_status_;
          res.set_content(
              json::array({{{"URI", host_.url("/cdn/" + req.matches[2].str() + "?sig=SECRET-SIGNATURE")}}})
                  .dump(),
              "application/json");
        });
    nexus_.start();
    env_ = std::make_unique<test::EnvOverride>(
        std::map<std::string, std::optional<std::string>>{{"TOLVANE_NEXUS_API", nexus_.url()}});
    fs::create_directories(downloads());
  }
  // Undoes SetUp in reverse: environment, clock, then the folder. The servers are plain members,
  // so they outlive this and stop when the fixture is destroyed.
  void TearDown() override {
    env_.reset();
    clock_override_.reset();
    sandbox_.reset();
  }
  fs::path downloads() const { return mo2_downloads_dir(); }
  // A set makes the comparison independent of listing order, and comparing it whole also exposes
  // temporary files a run left behind.
  std::set<std::string> download_names() const {
    const auto names = list_files_relative(downloads());
    return {names.begin(), names.end()};
  }
  // Signs in with a token and a premium flag that is a real boolean; a text there does not count,
  // as the manual list test shows. The token contains SECRET, so one search of the log covers it
  // and the link signature.
  void premium() {
    EXPECT_TRUE(store_set("nexusOauth",
              json{{"accessToken", "SECRET-ACCESS"}, {"expiresAt", nullptr}, {"refreshToken", nullptr}}));
    EXPECT_TRUE(store_set("nexusUser", json{{"isPremium", true}}));
  }
  // Digest and size describe the bytes the caller expects, not what host_ serves. Nothing is put
  // on the host here: without a host_.put the address answers 404, and putting other bytes there
  // makes a mismatch.
  json url_record(const std::string& id, const std::string& name, const std::string& bytes) {
    return json{{"id", id},
                {"name", name},
                {"hash", sha256_hex(bytes)},
                {"size", bytes.size()},
                {"source", {{"type", "url"}, {"url", host_.url("/files/" + name)}}}};
  }
  // The id is a number here while the wanted ids are texts, so record 7 is asked for as "7" and
  // located under "7".
  json nexus_record(std::int64_t id, const std::string& name, const std::string& bytes, std::int64_t mod,
                    std::int64_t file) {
    return json{{"id", id},
                {"name", name},
                {"hash", sha256_hex(bytes)},
                {"size", bytes.size()},
                {"source", {{"type", "nexus"}, {"modId", mod}, {"fileId", file}}}};
  }
  std::string log() const { return test::read_text(sandbox_->data_dir() / "install.log"); }

  std::unique_ptr<test::Sandbox> sandbox_;
  std::shared_ptr<test::Recorder> recorder_;
  std::unique_ptr<ClockOverride> clock_override_;
  std::unique_ptr<test::EnvOverride> env_;
  test::FileHost host_;
  test::LoopbackServer nexus_;
  // Status of the download link answer; a test sets it to 403 to have the link refused.
  int link_status_ = 200;
  std::string archive_;
  std::string other_;
  // Archive id as text, mapped to the file in the downloads folder that was found or fetched for
  // it.
  std::map<std::string, fs::path> located_;
  // Whole records of the Nexus archives that could be neither found nor downloaded.
  std::vector<json> manual_;
  // Sentences for the player about files of their own that were renamed.
  std::vector<std::string> notices_;
};

TEST_F(Acquisition, FindsArchivesAlreadyInTheDownloadsFolder) {
  // By the .meta file id of a Mod Organizer 2 download under another name.
  test::TempDir unused;
  std::ofstream(downloads() / "Renamed By MO2.7z", std::ios::binary) << archive_;
  // 200 is the fileId of record 1. Its own name, mod.7z, is nowhere in the folder, so this
  // companion file leads to the archive.
  std::ofstream(downloads() / "Renamed By MO2.7z.meta") << "[General]\nFileID = 200\n";
  // By its own name.
  std::ofstream(downloads() / "named.7z", std::ios::binary) << other_;
  // By content under an unrelated name; a same-size file that is not it is passed over.
  const std::string third = test::make_7z(sandbox_->root(), {{"Data/third.esp", "third"}});
  std::ofstream(downloads() / "zzz-elsewhere.bin", std::ios::binary) << third;

  // Record 4 has neither a file nor a body on the host. The run still succeeds without a request
  // because its id is not among the wanted ones.
  const json archives =
      json::array({nexus_record(1, "mod.7z", archive_, 100, 200), url_record("2", "named.7z", other_),
                   url_record("3", "third.7z", third), url_record("4", "not-needed.7z", "x")});
  ASSERT_TRUE(acquire_archives(archives, {"1", "2", "3"}, located_, manual_, notices_).ok());
  EXPECT_EQ(located_, (std::map<std::string, fs::path>{{"1", downloads() / "Renamed By MO2.7z"},
                                                       {"2", downloads() / "named.7z"},
                                                       {"3", downloads() / "zzz-elsewhere.bin"}}));
  EXPECT_TRUE(manual_.empty());
  EXPECT_TRUE(host_.server().requests().empty());
}

// Archives Mod Organizer 2 finishes under other names while an earlier one downloads are found
// (by file id, by size and digest): the Nexus one never goes to the manual list, the URL one is
// never fetched again.
TEST_F(Acquisition, ArchivesFinishedDuringTheRunAreFoundUnderOtherNames) {
  const std::string third = test::make_7z(sandbox_->root(), {{"Data/third.esp", "third plugin bytes"}});
  test::LoopbackServer first_host;
  // The files are written before the answer is sent, so they are complete by the time the first
  // download ends and the search for archives 2 and 3 begins. They were absent when the run
  // started.
  first_host.server().Get("/first.7z", [&](const httplib::Request&, httplib::Response& res) {
    std::ofstream(downloads() / "Renamed By MO2.7z", std::ios::binary) << archive_;
    std::ofstream(downloads() / "Renamed By MO2.7z.meta") << "[General]\nFileID = 200\n";
    std::ofstream(downloads() / "third (1).7z", std::ios::binary) << third;
    res.set_content(other_, "application/octet-stream");
  });
  first_host.start();
  json first = url_record("1", "first.7z", other_);
  // Only the address changes; the digest still belongs to other_, which the handler serves, so the
  // first download verifies.
  first["source"]["url"] = first_host.url("/first.7z");
  const json archives =
      json::array({first, nexus_record(2, "mod.7z", archive_, 100, 200), url_record("3", "third.7z", third)});
  ASSERT_TRUE(acquire_archives(archives, {"1", "2", "3"}, located_, manual_, notices_).ok()) << log();
  EXPECT_EQ(located_, (std::map<std::string, fs::path>{{"1", downloads() / "first.7z"},
                                                       {"2", downloads() / "Renamed By MO2.7z"},
                                                       {"3", downloads() / "third (1).7z"}}));
  EXPECT_TRUE(manual_.empty());
  // The host has no body for this path either, so a request would have failed the run as well as
  // raised the count.
  EXPECT_EQ(host_.hits("/files/third.7z"), 0);
}

// A file under the archive's name with another digest is never used, and never overwritten: it
// is the player's, moved aside for the verified download and told.
TEST_F(Acquisition, WrongFileUnderTheNameIsMovedAsideForAVerifiedDownload) {
  std::ofstream(downloads() / "mod.7z", std::ios::binary) << "an older build of the archive";
  // Mod Organizer 2's own download of the same archive, still running: never the launcher's to take.
  std::ofstream(downloads() / "mod.7z.unfinished", std::ios::binary) << "half of it";
  host_.put("/files/mod.7z", archive_);
  ASSERT_TRUE(
      acquire_archives(json::array({url_record("a", "mod.7z", archive_)}), {"a"}, located_, manual_, notices_)
          .ok());
  EXPECT_EQ(located_.at("a"), downloads() / "mod.7z");
  EXPECT_EQ(test::read_text(downloads() / "mod.7z"), archive_);
  EXPECT_EQ(test::read_text(downloads() / "mod (player's copy).7z"), "an older build of the archive");
  EXPECT_EQ(test::read_text(downloads() / "mod.7z.unfinished"), "half of it");
  EXPECT_EQ(download_names(),
            (std::set<std::string>{"mod.7z", "mod (player's copy).7z", "mod.7z.unfinished"}));
  // The notice gives both names, since the player has to recognise the file under its new one.
  EXPECT_EQ(notices_,
            std::vector<std::string>{"Your own file \"mod.7z\" in the downloads folder had the name of a "
                                     "server archive, so it was renamed to \"mod (player's copy).7z\"; it "
                                     "was not changed or deleted."});
  // Cleared so that the check after the second run sees only what that run adds: the file now has
  // the right digest, so nothing is moved again.
  notices_.clear();
  // The next run finds it by name without a request.
  located_.clear();
  ASSERT_TRUE(
      acquire_archives(json::array({url_record("a", "mod.7z", archive_)}), {"a"}, located_, manual_, notices_)
          .ok());
  // The count spans both runs, so 1 means the second sent no request.
  EXPECT_EQ(host_.hits("/files/mod.7z"), 1);
  EXPECT_TRUE(notices_.empty());
  // Progress went out as "mods" events with the download label.
  const auto texts = recorder_->progress_texts();
  ASSERT_FALSE(texts.empty());
  // rfind with position 0 can match only at the start, which makes it a prefix test. The archive
  // is far below 0.05 MB, so both amounts round to 0.0.
  EXPECT_EQ(texts.back().rfind("Downloading mod.7z… 100% (0.0 / 0.0 MB)", 0), 0u) << texts.back();
}

TEST_F(Acquisition, AMismatchedDownloadNeverTakesTheArchivesName) {
  std::ofstream(downloads() / "mod.7z", std::ios::binary) << "stale";
  host_.put("/files/mod.7z", other_);  // the host serves something else
  auto st = acquire_archives(json::array({url_record("a", "mod.7z", archive_)}), {"a"}, located_, manual_,
                             notices_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "mod.7z: downloaded file failed verification (hash mismatch).");
  // The existing file stays under its name because it is moved aside only for a download that has
  // passed verification. Moving it earlier would leave the player with a renamed file and no
  // archive.
  EXPECT_EQ(test::read_text(downloads() / "mod.7z"), "stale");
  EXPECT_EQ(download_names(), std::set<std::string>{"mod.7z"});  // nothing half-fetched left, nothing moved
  EXPECT_TRUE(notices_.empty());
  // An empty digest never matches.
  json no_hash = url_record("b", "b.7z", archive_);
  // The host serves the right bytes and the size agrees, so the missing digest alone causes the
  // refusal.
  no_hash.erase("hash");
  host_.put("/files/b.7z", archive_);
  auto none = acquire_archives(json::array({no_hash}), {"b"}, located_, manual_, notices_);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(fs::exists(downloads() / "b.7z"));
}

// An archive address with a blank and an accented letter is fetched as a browser would fetch it.
TEST_F(Acquisition, AnAddressWithABlankOrAnAccentDownloads) {
  // The two escaped bytes are the UTF-8 form of the accented letter. The full stop after them also
  // ends the hex escape, which would otherwise take in further hex digits.
  const std::string name = "odd mod \xC3\xA9.7z";
  host_.put("/files/" + name, archive_);
  ASSERT_EQ(url_record("a", name, archive_)["source"]["url"], host_.url("/files/" + name));
  auto st =
      acquire_archives(json::array({url_record("a", name, archive_)}), {"a"}, located_, manual_, notices_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(host_.hits("/files/" + name), 1);
  EXPECT_EQ(test::read_text(located_.at("a")), archive_);

  // An archive only the game-root files use has no mod to name.
  auto root_only = acquire_archives(json::array({url_record("r", "root files.7z", other_)}), {"r"}, located_,
                                    manual_, notices_, {{"other", {"Some Mod"}}});
  ASSERT_FALSE(root_only.ok());
  EXPECT_EQ(root_only.error().message,
            "HTTP 404 downloading " + host_.url("/files/root files.7z") + " (archive root files.7z)");
}

// A name of 230 bytes (115 accented letters) fits the system's limit: its download's temporary
// name must fit too.
TEST_F(Acquisition, AnArchiveWithALongNameDownloads) {
  std::string name;
  // 113 letters of two bytes make 226, and the four ASCII characters added next bring the name to
  // 230. With the usual limit of 255 bytes for a file name, 25 are left for whatever a temporary
  // name adds.
  for (int i = 0; i < 113; ++i) name += "\xC3\xA9";
  name += "x.7z";
  ASSERT_EQ(name.size(), 230u);
  host_.put("/files/" + name, archive_);
  auto st =
      acquire_archives(json::array({url_record("a", name, archive_)}), {"a"}, located_, manual_, notices_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(located_.at("a"), downloads() / platform::path_from_utf8(name));
  // The size limit of 1 MiB is far above the archive's size. A failed read becomes an empty text,
  // which cannot equal the archive, so it fails the check.
  EXPECT_EQ(read_regular_file(located_.at("a"), 1 << 20).value_or(""), archive_);
  EXPECT_EQ(download_names(), std::set<std::string>{name});
}

#ifndef _WIN32
// How often each entry of a folder was opened ("" for the folder itself), from the system's own
// notifications: what a run read, and how often it listed.
class OpenCounts {
 public:
  // Counting begins here, so files a test writes before construction do not appear. The
  // non-blocking flag lets take() stop at an empty queue instead of waiting for the next event.
  explicit OpenCounts(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenCounts() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same one twice.
  OpenCounts(const OpenCounts&) = delete;
  OpenCounts& operator=(const OpenCounts&) = delete;
  // The opens since the last call (the system queues them as they happen).
  std::map<std::string, int> take() {
    std::map<std::string, int> counts;
    // The buffer is read as inotify_event structures, so it needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    // One read may return several events. The loop ends when read gives -1 because the queue is
    // empty, so a second call of take() reports only later opens.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (const char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // An overflow means the system dropped events. The counts would then be too low and a test
        // for few opens could pass wrongly.
        EXPECT_FALSE(event->mask & IN_Q_OVERFLOW);
        // A length of zero marks an event on the watched folder itself. Names are padded with null
        // bytes, and building the string from the pointer stops at the first.
        if (event->mask & IN_OPEN) ++counts[event->len ? std::string(event->name) : std::string()];
        // Events vary in size: len counts the name with its padding, so this lands on the next
        // header.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return counts;
  }

 private:
  int fd_;
};
#endif

// The run's own downloads keep its listing current: the archives after them are looked for
// without listing the folder again. A file under an archive's name is read once in the run, also
// when a download of Mod Organizer 2's finishing meanwhile makes the run list the folder again.
TEST_F(Acquisition, ItsOwnDownloadsNeitherRelistTheFolderNorRereadItsFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "counts opens through inotify";
#else
  std::ofstream(downloads() / "kept.7z", std::ios::binary) << "a download nobody asks for";
  std::ofstream(downloads() / "kept.7z.meta") << "[General]\nFileID = 5\n";
  test::LoopbackServer first_host;
  json records = json::array();
  for (const std::string n : {"1", "2", "3"}) {
    const std::string bytes = test::make_7z(sandbox_->root(), {{"Data/" + n + ".esp", "plugin " + n}});
    host_.put("/files/" + n + ".7z", bytes);
    // Each wanted name is already taken by a file with another digest, so the run has to read it
    // once to reject it.
    std::ofstream(downloads() / (n + ".7z"), std::ios::binary) << "an older build " + n;
    records.push_back(url_record(n, n + ".7z", bytes));
    // Only archive 1, the first in the list, gets the special host; the file its handler adds is
    // thus there before 2 and 3 are looked for.
    if (n != "1") continue;
    // bytes is captured by value because it belongs to this turn of the loop and is gone when the
    // request arrives.
    first_host.server().Get("/1.7z", [this, bytes](const httplib::Request&, httplib::Response& res) {
      std::ofstream(downloads() / "finished by Mod Organizer 2.7z", std::ios::binary) << "another mod";
      res.set_content(bytes, "application/octet-stream");
    });
  }
  first_host.start();
  records[0]["source"]["url"] = first_host.url("/1.7z");
  // Created after all the preparation above, so only opens made during the run are counted.
  OpenCounts opens(downloads());
  ASSERT_TRUE(acquire_archives(records, {"1", "2", "3"}, located_, manual_, notices_).ok()) << log();
  for (const std::string n : {"2", "3"}) EXPECT_EQ(host_.hits("/files/" + n + ".7z"), 1) << n;
  const auto counts = opens.take();
  const auto count = [&](const std::string& name) {
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  };
  EXPECT_EQ(count("kept.7z.meta"), 2) << "the companions are read at each listing: the first, and one more "
                                         "for the download that finished meanwhile";
  // The watch also reports opens for writing. A count of 1 therefore means the old file was read
  // once and the verified download took its place without being opened under this name.
  for (const std::string n : {"1.7z", "2.7z", "3.7z"}) EXPECT_EQ(count(n), 1) << n;
  // Only the companion of this file is read. Hashing every stray archive in the folder would show
  // up here as an open.
  EXPECT_EQ(count("kept.7z"), 0);
#endif
}

TEST(ArchiveUsers, EachArchiveNamesTheModsThatNeedIt) {
  // Builds a mod from pairs of archive id and kept flag; a kept file gets a keep path. The name is
  // JSON so that a mod without one can be built too.
  auto plan_mod = [](json name, std::vector<std::pair<std::string, bool>> files) {
    PlanMod m;
    m.name = std::move(name);
    for (auto& [archive, kept] : files) {
      PlanFile f;
      f.archive = archive;
      if (kept) f.keep = fs::path("kept");
      m.files.push_back(std::move(f));
    }
    return m;
  };
  // Mod A uses archive 1 twice but is named once. Archive 3 is missing from the result because its
  // only file is kept, and archive 4 because its mod has a null name.
  const auto users = archive_users({plan_mod("A", {{"1", false}, {"2", false}, {"1", false}}),
                                    plan_mod("B", {{"2", false}, {"3", true}}), plan_mod(nullptr, {{"4", false}})});
  EXPECT_EQ(users, (ArchiveUsers{{"1", {"A"}}, {"2", {"A", "B"}}}));
}

TEST_F(Acquisition, ADownloadErrorEndsTheRunWithTheDownloadsMessage) {
  // Nothing was put on the host under this name, so each attempt gets a 404. The last argument
  // maps the archive id to the mods the message lists, joined by commas.
  auto st = acquire_archives(json::array({url_record("a", "Missing-Mod.7z", archive_)}), {"a"}, located_,
                             manual_, notices_, {{"a", {"Gamma: Pack", "Other Mod"}}});
  ASSERT_FALSE(st.ok());
  // After the download's own message: the archive and the mods the install stopped on.
  EXPECT_EQ(st.error().message, "HTTP 404 downloading " + host_.url("/files/Missing-Mod.7z") +
                                    " (archive Missing-Mod.7z, needed by Gamma: Pack, Other Mod)");
  EXPECT_EQ(host_.hits("/files/Missing-Mod.7z"), 2);  // one retry
  EXPECT_NE(log().find("[mo2] download failed (HTTP 404 downloading "), std::string::npos) << log();
  // No source at all.
  json manual_only = nexus_record(9, "hand.7z", archive_, 1, 2);
  manual_only["source"] = {{"type", "manual"}, {"name", "hand.7z"}};
  auto none = acquire_archives(json::array({manual_only}), {"9"}, located_, manual_, notices_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "hand.7z: no download source. Add a URL in data/manifest-sources.json on the backend.");
}

TEST_F(Acquisition, PremiumDownloadIsSavedUnderTheNexusName) {
  premium();
  // The link handler answers for file 200 with this path; the query with the signature is not part
  // of it.
  host_.put("/cdn/200", archive_);
  ASSERT_TRUE(acquire_archives(json::array({nexus_record(7, "mod.7z", archive_, 100, 200)}), {"7"}, located_,
                               manual_, notices_)
                  .ok());
  EXPECT_EQ(located_.at("7"), downloads() / "mod-100-200.7z");
  EXPECT_EQ(test::read_text(downloads() / "mod-100-200.7z"), archive_);
  EXPECT_EQ(host_.header("/cdn/200", "Application-Name"), "tolvane-launcher");
  EXPECT_TRUE(manual_.empty());
  // The ids go between stem and extension. A name without an extension gets .zip.
  EXPECT_EQ(nexus_archive_file_name(json{{"name", "archive"}, {"source", {{"modId", 100}, {"fileId", 200}}}}),
            "archive-100-200.zip");
  // The split is at the last dot, so the stem is a.b. A mod id that is not a number and a missing
  // file id both become 0.
  EXPECT_EQ(nexus_archive_file_name(json{{"name", "a.b.rar"}, {"source", {{"modId", "x"}}}}), "a.b-0-0.rar");
}

TEST_F(Acquisition, NexusArchivesGoToTheManualListWithoutPremium) {
  EXPECT_TRUE(store_set("nexusOauth", json{{"accessToken", "T"}}));
  // The flag is a text, not the boolean true, and so does not make the account premium even with a
  // token present.
  EXPECT_TRUE(store_set("nexusUser", json{{"isPremium", "yes"}}));
  ASSERT_TRUE(acquire_archives(json::array({nexus_record(7, "mod.7z", archive_, 100, 200)}), {"7"}, located_,
                               manual_, notices_)
                  .ok());
  ASSERT_EQ(manual_.size(), 1u);
  EXPECT_EQ(manual_[0]["id"], 7);
  // Without premium not even the download link is asked for.
  EXPECT_TRUE(nexus_.requests().empty());
  EXPECT_TRUE(recorder_->progress_texts().empty());
}

TEST_F(Acquisition, FailedPremiumDownloadFallsBackWithoutShowingTheSignedLink) {
  premium();
  // The link works, the CDN does not: the signed query must stay out of the log and the message.
  const json records = json::array({nexus_record(7, "mod.7z", archive_, 100, 200)});
  // No body was put at /cdn/200, so the link is given but the download gets a 404. The run still
  // succeeds: a failed Nexus download moves the record to the manual list instead of ending it.
  ASSERT_TRUE(acquire_archives(records, {"7"}, located_, manual_, notices_).ok());
  ASSERT_EQ(manual_.size(), 1u);
  const auto texts = recorder_->progress_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("mod.7z: auto-download failed (HTTP 404 downloading " + host_.url("/cdn/200") +
                               ") - queued for manual download",
                           0),
            0u)
      << texts[0];
  EXPECT_NE(log().find("[install] auto-download failed for mod.7z (mod 100, file 200): "), std::string::npos);
  EXPECT_EQ(log().find("SECRET"), std::string::npos) << log();
  EXPECT_EQ(texts[0].find("SECRET"), std::string::npos);
  EXPECT_FALSE(fs::exists(downloads() / "mod-100-200.7z"));

  // The link request itself refused.
  manual_.clear();
  link_status_ = 403;
  ASSERT_TRUE(acquire_archives(records, {"7"}, located_, manual_, notices_).ok());
  ASSERT_EQ(manual_.size(), 1u);
  // The recorder still holds the text of the first run, so the last one is compared.
  EXPECT_EQ(
      recorder_->progress_texts().back(),
      "mod.7z: auto-download failed (Nexus refused the request (premium required?).) - queued for manual "
      "download");
}

TEST_F(Acquisition, PremiumDownloadWithAnotherDigestEndsTheRun) {
  premium();
  // The download itself succeeds with the wrong bytes. Unlike a failed transfer this does not fall
  // back to the manual list; it ends the run.
  host_.put("/cdn/200", other_);
  auto st = acquire_archives(json::array({nexus_record(7, "mod.7z", archive_, 100, 200)}), {"7"}, located_,
                             manual_, notices_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message,
      "mod.7z: downloaded file failed verification (hash mismatch - the version pin may have changed).");
  EXPECT_FALSE(fs::exists(downloads() / "mod-100-200.7z"));
}

TEST_F(Acquisition, HostileArchiveNamesWriteNothingOutsideTheDownloadsFolder) {
  for (const std::string name : {"../outside.7z", "/tmp/abs.7z", "sub/dir.7z", "..", ""}) {
    json record = url_record("h", name, archive_);
    // The address is replaced by one that serves the right bytes, so the name is the only thing
    // left to refuse. For the empty name the message simply starts with the colon.
    record["source"]["url"] = host_.url("/files/mod.7z");
    host_.put("/files/mod.7z", archive_);
    auto st = acquire_archives(json::array({record}), {"h"}, located_, manual_, notices_);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message, name + ": The server modlist is malformed.");
  }
  EXPECT_FALSE(fs::exists(downloads().parent_path() / "outside.7z"));
  EXPECT_TRUE(located_.empty());
}

TEST(DownloadProgress, PercentOrMegabytes) {
  test::Sandbox sandbox;
  auto recorder = test::record_acquisition_events();
  // A megabyte is 1048576 bytes here: 13107200 is 12.5 and 26214400 is 25.0, hence 50%.
  report_download_progress("Downloading x", 13107200, 26214400);
  // With a total of 0 there is no percentage to compute, so only the amount received is shown:
  // 524288 bytes are 0.5 MB.
  report_download_progress("Downloading x", 524288, 0);
  // This callback takes a finished text and passes it on unchanged, under the phase "download"
  // instead of "mods".
  download_progress_cb("Downloading MO2… 5%");
  const auto events = recorder->progress();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["file"], "Downloading x… 50% (12.5 / 25.0 MB)");
  EXPECT_EQ(events[0]["phase"], "mods");
  EXPECT_EQ(events[1]["file"], "Downloading x… 0.5 MB");
  EXPECT_EQ(events[2]["phase"], "download");
  EXPECT_EQ(events[2]["file"], "Downloading MO2… 5%");
}

TEST(DownloadProgress, PointUnderACommaLocale) {
  test::Sandbox sandbox;
  // Under such a locale, locale-aware number formatting would write 50,0 instead of 50.0. Both
  // text forms are checked, with a total and without.
  test::CommaDecimalLocale locale;
  if (!locale.available()) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps.sh)";
  auto recorder = test::record_acquisition_events();
  report_download_progress("Downloading x", 52428800, 209715200);
  report_download_progress("Downloading x", 13107200, 0);
  const auto texts = recorder->progress_texts();
  EXPECT_EQ(texts, (std::vector<std::string>{"Downloading x… 25% (50.0 / 200.0 MB)", "Downloading x… 12.5 MB"}));
}

}  // namespace
}  // namespace tolvane
