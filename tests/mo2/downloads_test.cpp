#include "mo2/downloads.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/clock.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "mo2/download_wait.hpp"
#include "mo2_test_util.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/path_grammar.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Mo2Sandbox;

// The record of the launcher's own downloads as it is written: each entry (folder, file name,
// digest) under the folder's key, oldest first.
json own_record(const std::vector<std::tuple<fs::path, std::string, std::string>>& entries) {
  json folders = json::object();
  json order = json::array();
  for (const auto& [dir, name, digest] : entries) {
    const std::string key = platform::folder_key(dir);
    folders[key][name] = digest;
    order.push_back({key, name});
  }
  return {{"folders", folders}, {"order", order}};
}

TEST(Downloads, OnlyFinishedFilesAreListed) {
  Mo2Sandbox box;
  const fs::path d = mo2_downloads_dir();
  for (const char* n : {"a.7z", "a.7z.meta", "b.zip.part", "c.rar.crdownload", "d.7z.unfinished", "e.TMP"}) {
    Mo2Sandbox::put(d / n, "x");
  }
  fs::create_directories(d / "sub.7z");
  const auto list = list_finished_downloads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a.7z");
  EXPECT_EQ(list[0].size, 1u);
}

TEST(Downloads, FileIdFromMetaCompanions) {
  Mo2Sandbox box;
  const fs::path d = mo2_downloads_dir();
  Mo2Sandbox::put(d / "x.7z", "x");
  Mo2Sandbox::put(d / "x.7z.meta", "[General]\nFileID = 123\n");
  EXPECT_EQ(find_download_by_file_id(123), "x.7z");
  EXPECT_EQ(find_download_by_file_id(12), std::nullopt);
}

TEST(Downloads, RetriesOnceAndRenamesWhenComplete) {
  Mo2Sandbox box;
  auto clock = std::make_shared<FakeClock>();
  ClockOverride use(clock);
  test::LoopbackServer server;
  std::atomic<int> calls{0};
  server.server().Get("/f.7z", [&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      res.status = 500;
      return;
    }
    res.set_content("archive bytes", "application/octet-stream");
  });
  server.start();
  const auto start = clock->steady_now();
  auto got = download_to_downloads(server.url("/f.7z?token=secret"), "f.7z", {}, nullptr,
                                   sha256_hex("archive bytes"), NO_DOWNLOAD_LIMIT);
  ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << got.error;
  EXPECT_EQ(got.path, mo2_downloads_dir() / "f.7z");
  EXPECT_EQ(got.digest, sha256_hex("archive bytes"));
  EXPECT_EQ(got.notice, std::nullopt);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(clock->steady_now() - start, std::chrono::steady_clock::duration(3s));
  EXPECT_EQ(test::slurp(mo2_downloads_dir() / "f.7z"), "archive bytes");
  EXPECT_EQ(list_files_relative(mo2_downloads_dir()), std::vector<std::string>{"f.7z"});  // no partial left
  const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("retrying: " + server.url("/f.7z")), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  // A body that came whole is never asked for again: another digest leaves the file there as it was.
  auto other = download_to_downloads(server.url("/f.7z"), "f.7z", {}, nullptr, sha256_hex("another build"), NO_DOWNLOAD_LIMIT);
  EXPECT_EQ(other.outcome, ArchiveDownload::Outcome::Mismatch);
  EXPECT_EQ(other.notice, std::nullopt);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(test::slurp(mo2_downloads_dir() / "f.7z"), "archive bytes");
  EXPECT_EQ(list_files_relative(mo2_downloads_dir()), std::vector<std::string>{"f.7z"});
  // A name that is not one plain component is refused before anything happens.
  for (const std::string bad : {"../f.7z", "/tmp/f.7z", "a/b.7z", "C:x.7z", ".."}) {
    EXPECT_EQ(download_to_downloads(server.url("/f.7z"), bad, {}, nullptr, std::nullopt, NO_DOWNLOAD_LIMIT).outcome,
              ArchiveDownload::Outcome::BadName)
        << bad;
  }
  EXPECT_EQ(calls.load(), 3);
}

// A host that stops sending is a broken transfer like a dropped connection: the same one retry
// after the same wait, then the message that says so; nothing is left behind either way.
TEST(Downloads, AStalledHostIsRetriedLikeADroppedConnection) {
  Mo2Sandbox box;
  auto clock = std::make_shared<FakeClock>();
  ClockOverride use(clock);
  test::EnvOverride window({{"TOLVANE_LOW_SPEED_SECONDS", std::string("1")}});
  test::LoopbackServer server;
  std::atomic<int> calls{0};
  std::atomic<bool> recovers{true};
  server.server().Get("/f.7z", [&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0 || !recovers) return test::trickle(res);
    res.set_content("archive bytes", "application/octet-stream");
  });
  server.start();
  const auto start = clock->steady_now();
  auto got = download_to_downloads(server.url("/f.7z"), "f.7z", {}, nullptr, sha256_hex("archive bytes"),
                                   NO_DOWNLOAD_LIMIT);
  ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << got.error;
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(clock->steady_now() - start, std::chrono::steady_clock::duration(DOWNLOAD_RETRY_WAIT));
  EXPECT_EQ(list_files_relative(mo2_downloads_dir()), std::vector<std::string>{"f.7z"});

  recovers = false;
  auto stalled = download_to_downloads(server.url("/f.7z"), "g.7z", {}, nullptr, sha256_hex("archive bytes"),
                                       NO_DOWNLOAD_LIMIT);
  EXPECT_EQ(stalled.outcome, ArchiveDownload::Outcome::Failed);
  EXPECT_EQ(stalled.error, translate("net.interrupted", {{"error", translate("net.stalled", {{"seconds", "1"}})}}));
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(list_files_relative(mo2_downloads_dir()), std::vector<std::string>{"f.7z"});
}

// Whatever stands under the archive's name when the verified body is to take it is the player's
// (their own download of another build, a file another tool saved there), unless it is a file of
// the very same content: it is moved aside with its ".meta" under a name that says whose it is,
// logged and told, never overwritten.
TEST(Downloads, APlayersEntryUnderTheNameIsMovedAsideNeverReplaced) {
  struct Case {
    std::string what;
    std::string name;
    std::map<std::string, std::string> before;  // the downloads folder; a name ending in "/" is a folder
    std::map<std::string, std::string> after;   // without the download itself
    std::string copy;                           // the name told; empty when nothing was moved
  };
  const std::string body = "archive bytes";
  const std::vector<Case> cases = {
      {"a file of the same content",
       "f.7z",
       {{"f.7z", body}, {"f.7z.meta", "[General]\nfileID=7\n"}},
       {{"f.7z.meta", "[General]\nfileID=7\n"}},
       ""},
      {"another build with Mod Organizer 2's record",
       "f.7z",
       {{"f.7z", "an older build"}, {"f.7z.meta", "[General]\nfileID=7\n"}},
       {{"f (player's copy).7z", "an older build"}, {"f (player's copy).7z.meta", "[General]\nfileID=7\n"}},
       "f (player's copy).7z"},
      {"the first copy's name taken",
       "f.7z",
       {{"f.7z", "mine"}, {"f (player's copy).7z", "an earlier copy"}},
       {{"f (player's copy).7z", "an earlier copy"}, {"f (player's copy 2).7z", "mine"}},
       "f (player's copy 2).7z"},
      {"a name without an extension",
       "archive",
       {{"archive", "mine"}},
       {{"archive (player's copy)", "mine"}},
       "archive (player's copy)"},
      {"a folder",
       "f.7z",
       {{"f.7z/", ""}, {"f.7z/inner.txt", "mine"}},
       {{"f (player's copy).7z/inner.txt", "mine"}},
       "f (player's copy).7z"},
  };
  for (const auto& c : cases) {
    Mo2Sandbox box;
    test::LoopbackServer server;
    server.server().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server.start();
    const fs::path d = mo2_downloads_dir();
    for (const auto& [name, content] : c.before) {
      if (name.ends_with("/"))
        fs::create_directories(d / name);
      else
        Mo2Sandbox::put(d / name, content);
    }
    auto got = download_to_downloads(server.url("/f"), c.name, {}, nullptr, sha256_hex(body), NO_DOWNLOAD_LIMIT);
    ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << c.what << ": " << got.error;
    EXPECT_EQ(test::slurp(d / c.name), body) << c.what;
    std::map<std::string, std::string> after;
    for (const auto& rel : list_files_relative(d))
      if (rel != c.name) after[rel] = test::slurp(d / platform::path_from_utf8(rel));
    EXPECT_EQ(after, c.after) << c.what;
    const std::string log = test::slurp(box.sandbox.data_dir() / "install.log");
    if (c.copy.empty()) {
      EXPECT_EQ(got.notice, std::nullopt) << c.what;
      EXPECT_EQ(log.find("player's"), std::string::npos) << c.what << "\n" << log;
      continue;
    }
    EXPECT_EQ(got.notice,
              "Your own file \"" + c.name +
                  "\" in the downloads folder had the name of a server archive, so it was renamed to \"" +
                  c.copy + "\"; it was not changed or deleted.")
        << c.what;
    EXPECT_NE(
        log.find("[mo2] " + c.name +
                 " in the downloads folder is not the server's archive: the player's file was moved to " +
                 c.copy),
        std::string::npos)
        << c.what << "\n"
        << log;
  }
}

// A server whose archive "f.7z" the test changes between downloads, as the community does
// between builds.
class BuildServer {
 public:
  BuildServer() {
    server_.server().Get("/f", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(body_, "application/octet-stream");
    });
    server_.start();
  }
  // Downloads the archive as the server now serves it, with body's digest.
  ArchiveDownload fetch(const std::string& body) {
    {
      std::lock_guard lock(mu_);
      body_ = body;
    }
    return download_to_downloads(server_.url("/f"), "f.7z", {}, nullptr, sha256_hex(body), NO_DOWNLOAD_LIMIT);
  }
  std::string url() const { return server_.url("/f"); }

 private:
  std::mutex mu_;
  std::string body_;
  test::LoopbackServer server_;  // stops before what it serves goes
};

// The launcher's own earlier download under the name (left by a run that failed or was cancelled
// before the folder was cleaned) is replaced when the server changes the archive; once the player
// changed that file it is theirs again, and moved aside.
TEST(Downloads, TheLaunchersOwnEarlierDownloadIsReplacedNotKeptAsThePlayers) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path d = mo2_downloads_dir();
  ASSERT_EQ(server.fetch("build one").outcome, ArchiveDownload::Outcome::Ok);
  Mo2Sandbox::put(d / "other.7z", "the player's");
  auto second = server.fetch("build two");
  ASSERT_EQ(second.outcome, ArchiveDownload::Outcome::Ok) << second.error;
  EXPECT_EQ(second.notice, std::nullopt);
  auto listed = list_files_relative(d);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"f.7z", "other.7z"}));
  EXPECT_EQ(test::slurp(d / "f.7z"), "build two");
  EXPECT_NE(test::slurp(box.sandbox.data_dir() / "install.log")
                .find("[mo2] f.7z in the downloads folder is the launcher's earlier download: replaced"),
            std::string::npos);

  Mo2Sandbox::put(d / "f.7z", "build two, changed by the player");
  auto third = server.fetch("build three");
  ASSERT_EQ(third.outcome, ArchiveDownload::Outcome::Ok) << third.error;
  EXPECT_NE(third.notice, std::nullopt);
  EXPECT_EQ(test::slurp(d / "f (player's copy).7z"), "build two, changed by the player");
  EXPECT_EQ(test::slurp(d / "f.7z"), "build three");
}

// The record of the launcher's own downloads is outside data on the next read: only a well-formed
// entry for this very folder makes a file the launcher's; anything else leaves it the player's. An
// earlier version's record, which named one folder, is read as that folder's.
TEST(Downloads, OnlyAWellFormedRecordOfThisFolderMakesAFileTheLaunchers) {
  const std::string mine = "a build the record names";
  const std::string digest = sha256_hex(mine);
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  Mo2Sandbox box;
  test::LoopbackServer server;
  server.server().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("the server's new build", "application/octet-stream");
  });
  server.start();
  const fs::path d = mo2_downloads_dir();
  const std::string folder = platform::utf8_of(d);
  const std::string other = folder + "x";
  const json other_files = {{"g.7z", sha256_hex("another folder's")}};
  const auto earlier = [&](const json& files) { return json{{"files", files}, {"folder", folder}}.dump(); };
  const auto keyed = [&](const json& folders) { return json{{"folders", folders}}.dump(); };
  const json deep = json::parse(std::string(100, '[') + std::string(100, ']'));
  struct Case {
    std::string what;
    std::string text;
    bool replaced;
    json kept = json::object();  // other folders' entries the rewritten record still holds: {folder: {name: digest}}
  };
  const std::vector<Case> cases = {
      {"keyed by this folder", keyed({{folder, {{"f.7z", digest}}}}), true},
      {"beside another folder's",
       keyed({{folder, {{"f.7z", digest}}}, {other, other_files}}),
       true,
       {{other, other_files}}},
      {"only another folder's", keyed({{other, {{"f.7z", digest}}}}), false, {{other, {{"f.7z", digest}}}}},
      {"folders as a list", json{{"folders", json::array({folder, {{"f.7z", digest}}})}}.dump(), false},
      {"this folder's files as a list", keyed({{folder, json::array({"f.7z", digest})}}), false},
      {"an earlier version's", earlier({{"f.7z", digest}}), true},
      {"this folder spelled with an ending separator",
       keyed({{folder + std::string(1, static_cast<char>(fs::path::preferred_separator)), {{"f.7z", digest}}}}), true},
      {"an earlier version's of another folder",
       json{{"files", {{"f.7z", digest}}}, {"folder", other}}.dump(),
       false,
       {{other, {{"f.7z", digest}}}}},
      {"no folder", json{{"files", {{"f.7z", digest}}}}.dump(), false},
      {"another digest", keyed({{folder, {{"f.7z", sha256_hex("x")}}}}), false},
      {"a digest in capitals", keyed({{folder, {{"f.7z", upper(digest)}}}}), false},
      {"a digest as a number", keyed({{folder, {{"f.7z", 7}}}}), false},
      {"files as a list", earlier(json::array({"f.7z", digest})), false},
      {"not JSON", keyed({{folder, {{"f.7z", digest}}}}).substr(1), false},
      {"nested too deep", keyed({{folder, {{"f.7z", digest}, {"x", deep}}}}), false},
      {"past the bound of an earlier record", keyed({{folder, {{"f.7z", digest}, {"pad", std::string(16u << 20, 'p')}}}}),
       false},
  };
  for (const auto& c : cases) {
    for (const auto& rel : list_files_relative(d)) fs::remove(d / platform::path_from_utf8(rel));
    Mo2Sandbox::put(d / "f.7z", mine);
    Mo2Sandbox::put(box.sandbox.data_dir() / "own-downloads.json", c.text);
    auto got =
        download_to_downloads(server.url("/f"), "f.7z", {}, nullptr, sha256_hex("the server's new build"), NO_DOWNLOAD_LIMIT);
    ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << c.what << ": " << got.error;
    EXPECT_EQ(test::slurp(d / "f.7z"), "the server's new build") << c.what;
    EXPECT_EQ(got.notice.has_value(), !c.replaced) << c.what;
    EXPECT_EQ(fs::exists(d / "f (player's copy).7z"), !c.replaced) << c.what;
    // Rewritten whole, naming for this folder what the launcher wrote and nothing else, and for
    // other folders what they had, as older entries.
    std::vector<std::tuple<fs::path, std::string, std::string>> want;
    for (const auto& [dir, files] : c.kept.items())
      for (const auto& [name, kept_digest] : files.items())
        want.emplace_back(platform::path_from_utf8(dir), name, kept_digest.get<std::string>());
    want.emplace_back(d, "f.7z", sha256_hex("the server's new build"));
    EXPECT_EQ(json::parse(test::slurp(box.sandbox.data_dir() / "own-downloads.json")), own_record(want))
        << c.what;
  }
}

// A download into another base folder, and the end of a run there, leave the first folder's
// entries as they were: back in it, the launcher's own leftover is replaced, not taken for the
// player's.
TEST(Downloads, TheRecordKeepsEachBaseFoldersOwnDownloads) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path a = box.root() / "Base A";
  const fs::path b = box.root() / "Base B";
  EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(a)));
  ASSERT_EQ(server.fetch("build one").outcome, ArchiveDownload::Outcome::Ok);  // left there by a failed run

  EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(b)));
  ASSERT_EQ(mo2_downloads_dir(), b / "downloads");
  ASSERT_EQ(server.fetch("build one").outcome, ArchiveDownload::Outcome::Ok);
  fs::remove(b / "downloads" / "f.7z");  // the install used it
  forget_gone_downloads(mo2_downloads_dir());

  EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(a)));
  const auto back = server.fetch("build two");
  ASSERT_EQ(back.outcome, ArchiveDownload::Outcome::Ok) << back.error;
  EXPECT_EQ(back.notice, std::nullopt);
  EXPECT_EQ(list_files_relative(a / "downloads"), std::vector<std::string>{"f.7z"});
  EXPECT_EQ(test::slurp(a / "downloads" / "f.7z"), "build two");
  EXPECT_EQ(json::parse(test::slurp(box.sandbox.data_dir() / "own-downloads.json")),
            own_record({{a / "downloads", "f.7z", sha256_hex("build two")}}));
}

// Once an install removed the archives it used, the record names only what is left in the folder,
// and goes with the last of them; a record that already says so is not written again.
TEST(Downloads, TheRecordFollowsTheFolderAndGoesWithItsLastFile) {
  Mo2Sandbox box;
  test::LoopbackServer server;
  server.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("archive a", "application/octet-stream");
  });
  server.server().Get("/b", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("archive b", "application/octet-stream");
  });
  server.start();
  const fs::path d = mo2_downloads_dir();
  const fs::path record = box.sandbox.data_dir() / "own-downloads.json";
  ASSERT_EQ(download_to_downloads(server.url("/a"), "a.7z", {}, nullptr, sha256_hex("archive a"), NO_DOWNLOAD_LIMIT).outcome,
            ArchiveDownload::Outcome::Ok);
  ASSERT_EQ(download_to_downloads(server.url("/b"), "b.7z", {}, nullptr, sha256_hex("archive b"), NO_DOWNLOAD_LIMIT).outcome,
            ArchiveDownload::Outcome::Ok);
  fs::remove(d / "a.7z");
  forget_gone_downloads(d);
  EXPECT_EQ(json::parse(test::slurp(record)), own_record({{d, "b.7z", sha256_hex("archive b")}}));
  const auto written = fs::last_write_time(record);
  fs::last_write_time(record, written - std::chrono::hours(1));
  forget_gone_downloads(d);
  EXPECT_EQ(fs::last_write_time(record), written - std::chrono::hours(1));
  fs::remove(d / "b.7z");
  forget_gone_downloads(d);
  EXPECT_FALSE(fs::exists(record));
}

// One folder under any spelling the system reads as it (another separator, an ending or doubled
// one, on Windows other letters) finds the launcher's own earlier download: it is replaced, never
// moved aside as the player's, and the record names the folder once.
TEST(Downloads, OneFolderSpelledThreeWaysKeepsItsOwnDownloads) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path base = box.root() / "Base";
  const std::string text = platform::utf8_of(base);
  std::vector<std::string> spellings = {text};
  if (test::kOnWindows) {
    std::string slashed = text;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string cased = text;
    for (char& c : cased) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    spellings.push_back(slashed + "/");
    spellings.push_back(cased + "\\\\");
  } else {
    std::string doubled;
    for (char c : text) doubled += c == '/' ? std::string("//") : std::string(1, c);
    spellings.push_back(text + "/");
    spellings.push_back(doubled + "//");
  }
  std::vector<std::string> builds = {"build one", "build two", "build three"};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    EXPECT_TRUE(store_set("baseDirPath", spellings[i]));
    const auto got = server.fetch(builds[i]);
    ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << got.error;
    EXPECT_EQ(got.notice, std::nullopt);
    EXPECT_EQ(list_files_relative(base / "downloads"), std::vector<std::string>{"f.7z"});
    EXPECT_EQ(test::slurp(base / "downloads" / "f.7z"), builds[i]);
  }
  EXPECT_EQ(json::parse(test::slurp(box.sandbox.data_dir() / "own-downloads.json")),
            own_record({{base / "downloads", "f.7z", sha256_hex("build three")}}));
}

// An earlier record that holds one folder under two spellings (the earlier builds left
// "…//home//Tolvane/downloads" beside "…/home/Tolvane/downloads", and "C:\\Tolvane" beside
// "c:\\tolvane") with another digest for one file under each: whichever spelling sorts first,
// the launcher's own download is known by any of its digests and replaced, nothing is taken for
// the player's, and the record is written back under the one key, each file with every digest it
// was given.
TEST(Downloads, OneFolderUnderTwoSpellingsKeepsEveryDigestInEitherOrder) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path d = mo2_downloads_dir();
  const std::string text = platform::utf8_of(d);
  std::string other_spelling;
  if (test::kOnWindows) {
    for (char c : text)
      other_spelling +=
          static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  } else {
    for (char c : text) other_spelling += c == '/' ? std::string("//") : std::string(1, c);
  }
  ASSERT_EQ(platform::folder_key(d), platform::folder_key(platform::path_from_utf8(other_spelling)));
  const std::string mine = "the launcher's earlier build";
  const std::string stale = sha256_hex("a build long gone");
  // The two spellings in the order they sort: the current digest under the first, then under the last.
  const std::string first = std::min(text, other_spelling);
  const std::string last = std::max(text, other_spelling);
  for (const bool current_sorts_first : {true, false}) {
    SCOPED_TRACE(current_sorts_first ? "current digest under the spelling that sorts first"
                                     : "current digest under the spelling that sorts last");
    for (const auto& rel : list_files_relative(d)) fs::remove(d / platform::path_from_utf8(rel));
    Mo2Sandbox::put(d / "f.7z", mine);
    Mo2Sandbox::put(d / "g.7z", "another of the launcher's");
    const std::string g_first = sha256_hex("another of the launcher's");
    const std::string g_second = sha256_hex("g as an earlier run wrote it");
    json folders = json::object();
    folders[first] = {{"f.7z", current_sorts_first ? sha256_hex(mine) : stale}, {"g.7z", g_first}};
    folders[last] = {{"f.7z", current_sorts_first ? stale : sha256_hex(mine)}, {"g.7z", g_second}};
    Mo2Sandbox::put(box.sandbox.data_dir() / "own-downloads.json", json{{"folders", folders}}.dump());
    fs::remove(box.sandbox.data_dir() / "install.log");

    const auto got = server.fetch("the server's new build");
    ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Ok) << got.error;
    EXPECT_EQ(got.notice, std::nullopt) << "no \"Your own file\" warning";
    EXPECT_FALSE(fs::exists(d / "f (player's copy).7z"));
    EXPECT_EQ(test::slurp(d / "f.7z"), "the server's new build");
    const json written = json::parse(test::slurp(box.sandbox.data_dir() / "own-downloads.json"));
    const std::string key = platform::folder_key(d);
    EXPECT_EQ(written["folders"],
              json({{key,
                     {{"f.7z", sha256_hex("the server's new build")},
                      {"g.7z", json::array({std::min(g_first, g_second), std::max(g_first, g_second)})}}}}));
    EXPECT_EQ(written["order"], json::array({json::array({key, "g.7z"}), json::array({key, "f.7z"})}));
  }
}

#ifndef _WIN32
// A record that cannot be read this time (an I/O error, a file another program holds) says
// nothing about whose a file is: the file under the name stays where it is, the download fails
// with why, and the record is never written over, so the next run still knows every entry.
TEST(Downloads, ARecordThatCannotBeReadNowIsNeitherWrittenOverNorTakenAsEmpty) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path d = mo2_downloads_dir();
  const fs::path record = box.sandbox.data_dir() / "own-downloads.json";
  ASSERT_EQ(server.fetch("build one").outcome, ArchiveDownload::Outcome::Ok);
  const std::string before = test::slurp(record);

  platform::fail_looks_for_tests(record, true);
  const auto got = server.fetch("build two");
  platform::fail_looks_for_tests(record, false);
  EXPECT_EQ(got.outcome, ArchiveDownload::Outcome::Failed);
  EXPECT_NE(got.error.find("record of its own downloads could not be read"), std::string::npos) << got.error;
  EXPECT_EQ(test::slurp(d / "f.7z"), "build one");
  EXPECT_EQ(list_files_relative(d), std::vector<std::string>{"f.7z"});
  EXPECT_EQ(test::slurp(record), before);

  // A new name needs no record to be freed, and its download stays unrecorded rather than the
  // record being replaced by one that names it alone.
  platform::fail_looks_for_tests(record, true);
  const auto fresh =
      download_to_downloads(server.url(), "h.7z", {}, nullptr, std::nullopt, NO_DOWNLOAD_LIMIT);
  platform::fail_looks_for_tests(record, false);
  EXPECT_EQ(fresh.outcome, ArchiveDownload::Outcome::Ok) << fresh.error;
  EXPECT_EQ(test::slurp(record), before);

  // Readable again: the launcher's own earlier download is known and replaced.
  const auto again = server.fetch("build two");
  ASSERT_EQ(again.outcome, ArchiveDownload::Outcome::Ok) << again.error;
  EXPECT_EQ(again.notice, std::nullopt);
  EXPECT_EQ(test::slurp(d / "f.7z"), "build two");
}
#endif

// The record is written within the bound it is read with: past it, its oldest entries go first
// (an earlier record's, which lists no order, before any it orders), one by one, never the whole.
TEST(Downloads, ARecordAtItsBoundKeepsItsNewestEntries) {
  Mo2Sandbox box;
  BuildServer server;
  const fs::path other = box.root() / "Another base" / "downloads";
  const std::string key = platform::folder_key(other);
  const std::uint64_t bound = 1u << 20;
  json folders = json::object();
  json order = json::array();
  std::vector<std::string> unordered, ordered;  // oldest first
  // Filled to just under the bound: counted as written, then measured once.
  for (std::uint64_t size = key.size() + 40; size < bound - 150;) {
    const std::string name = "archive-" + std::to_string(100000 + unordered.size() + ordered.size()) + ".7z";
    folders[key][name] = sha256_hex(name);
    const bool earlier = unordered.size() < 50;
    (earlier ? unordered : ordered).push_back(name);
    if (!earlier) order.push_back({key, name});
    size += name.size() + 70 + (earlier ? 0 : key.size() + name.size() + 8);
  }
  std::string text = json({{"folders", folders}, {"order", order}}).dump();
  while (text.size() > bound - 150) {
    folders[key].erase(ordered.back());
    ordered.pop_back();
    order.erase(order.size() - 1);
    text = json({{"folders", folders}, {"order", order}}).dump();
  }
  const fs::path record = box.sandbox.data_dir() / "own-downloads.json";
  Mo2Sandbox::put(record, text);

  ASSERT_EQ(server.fetch("build one").outcome, ArchiveDownload::Outcome::Ok);
  text = test::slurp(record);
  EXPECT_LE(text.size(), bound);
  const json kept = json::parse(text);
  ASSERT_TRUE(kept["order"].is_array());
  EXPECT_EQ(kept["order"].back(), json::array({platform::folder_key(mo2_downloads_dir()), "f.7z"}));
  const json& others = kept["folders"][key];
  EXPECT_FALSE(others.contains(unordered.front()));
  EXPECT_TRUE(others.contains(unordered.back()));  // only as many as the bound asks go
  for (const std::string& name : ordered) EXPECT_TRUE(others.contains(name)) << name;
  // Read back whole: the launcher's download is its own.
  EXPECT_EQ(server.fetch("build two").notice, std::nullopt);

  // An earlier version wrote the record without a bound: read once, it is written back within
  // this one, keeping all it can.
  std::string unbounded = json({{"folders", folders}}).dump();
  for (int batch = 0; unbounded.size() < bound + bound / 2; ++batch) {
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "earlier-" + std::to_string(100000 + batch * 1000 + i) + ".7z";
      folders[key][name] = sha256_hex(name);
    }
    unbounded = json({{"folders", folders}}).dump();
  }
  unbounded = json({{"folders", folders}}).dump();
  ASSERT_GT(unbounded.size(), bound);
  Mo2Sandbox::put(record, unbounded);
  ASSERT_EQ(server.fetch("build three").outcome, ArchiveDownload::Outcome::Ok);
  text = test::slurp(record);
  EXPECT_LE(text.size(), bound);
  const json trimmed = json::parse(text);
  // Each entry now takes its place in the order too: about two thirds of the bound's worth stay.
  EXPECT_GT(trimmed["folders"][key].size(), folders[key].size() / 4);
  EXPECT_EQ(trimmed["order"].back(), json::array({platform::folder_key(mo2_downloads_dir()), "f.7z"}));
}

// A file of the player's that cannot be moved aside (its copy's name would be longer than the
// system allows) stays as it is: the download fails with why, and leaves nothing behind.
TEST(Downloads, APlayersFileThatCannotBeMovedFailsTheDownloadAndStays) {
  Mo2Sandbox box;
  test::LoopbackServer server;
  server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("archive bytes", "application/octet-stream");
  });
  server.start();
  const std::string name = std::string(245, 'n') + ".7z";
  Mo2Sandbox::put(mo2_downloads_dir() / name, "mine");
  auto got = download_to_downloads(server.url("/f"), name, {}, nullptr, sha256_hex("archive bytes"), NO_DOWNLOAD_LIMIT);
  ASSERT_EQ(got.outcome, ArchiveDownload::Outcome::Failed);
  EXPECT_EQ(
      got.error.rfind(
          "\"" + name + "\" in the downloads folder is your own file and could not be moved aside (", 0),
      0u)
      << got.error;
  EXPECT_EQ(got.notice, std::nullopt);
  EXPECT_EQ(test::slurp(mo2_downloads_dir() / name), "mine");
  EXPECT_EQ(list_files_relative(mo2_downloads_dir()), std::vector<std::string>{name});
}

TEST(Downloads, DigestComparison) {
  Mo2Sandbox box;
  const auto f = Mo2Sandbox::put(box.root() / "x", "abc");
  std::string upper = sha256_hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(file_hash_matches(f, upper));
  EXPECT_FALSE(file_hash_matches(f, ""));
  EXPECT_FALSE(file_hash_matches(box.root() / "missing", sha256_hex("")));
}

// ---- the manual-download wait ----

// A fake clock whose every sleep also runs a hook: the "player" acting between two looks.
class PlayerClock : public FakeClock {
 public:
  std::function<void(int)> on_sleep;
  int sleeps = 0;
  void sleep_for(std::chrono::milliseconds d) override {
    FakeClock::sleep_for(d);
    if (on_sleep) on_sleep(++sleeps);
  }
};

class ManualWait : public ::testing::Test {
 protected:
  void SetUp() override {
    INSTALL_CANCEL = false;
    clock = std::make_shared<PlayerClock>();
    use = std::make_unique<ClockOverride>(clock);
    start = clock->steady_now();
  }
  void TearDown() override { INSTALL_CANCEL = false; }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now() - start);
  }
  Mo2Sandbox box;
  std::shared_ptr<PlayerClock> clock;
  std::unique_ptr<ClockOverride> use;
  std::chrono::steady_clock::time_point start;
  ArrivedDownloads arrived;
};

TEST_F(ManualWait, NothingWantedEndsAfterTheFirstLook) {
  auto r = wait_for_mod_downloads({}, arrived);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().empty());
  EXPECT_EQ(elapsed(), 5s);
}

TEST_F(ManualWait, ByDigestAtTheSecondLookUnderAnyName) {
  Mo2Sandbox::put(mo2_downloads_dir() / "renamed.bin", "payload");
  Mo2Sandbox::put(mo2_downloads_dir() / "Wanted-123.7z", "not the payload");
  WantedDownload w{"Wanted-123.7z", sha256_hex("payload"), std::nullopt, "(?:^|[^0-9])123(?:[^0-9]|$)|wanted"};
  auto r = wait_for_mod_downloads({w}, arrived);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(elapsed(), 10s);
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].filename(), "renamed.bin");
  const auto items = arrived.take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, 0u);
}

TEST_F(ManualWait, ByContentWithoutDigestAndOneFileNeverTwice) {
  test::make_archive(mo2_downloads_dir() / "Cool Mod-55-1.7z", {{"a.esp", "a"}});
  Mo2Sandbox::put(mo2_downloads_dir() / "Cool Mod-55-2.7z", "not an archive");
  WantedDownload a{"Cool Mod-55-1.7z", std::nullopt, std::nullopt, "(?:^|[^0-9])55(?:[^0-9]|$)|cool"};
  WantedDownload b = a;
  int looks = 0;
  clock->on_sleep = [&](int n) {
    looks = n;
    if (n == 3) INSTALL_CANCEL = true;
  };
  auto r = wait_for_mod_downloads({a, b}, arrived);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cancelled");
  EXPECT_EQ(arrived.take().size(), 1u) << "the listable archive matched the first wanted entry only";
  EXPECT_EQ(looks, 3);
}

// The player's own file names may hold "*" and "?" (Linux takes them) or begin with "@": each is
// listed as the one file it names. Read as a pattern, "Cool*Mod-55.7z" also took the unfinished
// "CoolXMod-55.7z" beside it, and the listing of both failed.
TEST_F(ManualWait, ADownloadNamedLikeAPatternIsListedAsItself) {
  struct Row {
    std::string name, lookalike;
  };
  std::vector<Row> rows = {{"@Cool Mod-55.7z", "Cool Mod-55.7z"}, {"-Cool Mod-55.7z", "Cool Mod-55.7z"}};
  if (!test::kOnWindows) {
    rows.push_back({"Cool*Mod-55.7z", "CoolXMod-55.7z"});
    rows.push_back({"Cool?Mod-55.7z", "CoolXMod-55.7z"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    archive_listing_cache_reset_for_tests();
    EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(box.root() / ("base-" + std::to_string(&row - rows.data())))));
    ASSERT_FALSE(test::make_archive(mo2_downloads_dir() / platform::path_from_utf8(row.name), {{"a.esp", "a"}}).empty());
    Mo2Sandbox::put(mo2_downloads_dir() / platform::path_from_utf8(row.lookalike), "not an archive yet");
    // Only names with "@", "-", "*" or "?" fit: the lookalike is never looked at for itself.
    WantedDownload w{"Cool Mod-55.7z", std::nullopt, std::nullopt, "^[-@]|[*?]"};
    const int first = clock->sleeps;
    clock->on_sleep = [&](int n) {
      if (n - first == 3) INSTALL_CANCEL = true;
    };
    auto r = wait_for_mod_downloads({w}, arrived);
    INSTALL_CANCEL = false;
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(platform::utf8_of(r.value()[0].filename()), row.name);
    arrived.take();
  }
}

TEST_F(ManualWait, WrongSizeIsNamedInTheNote) {
  Mo2Sandbox::put(mo2_downloads_dir() / "Mod-9.7z", "short");
  WantedDownload w{"Mod-9.7z", sha256_hex("right"), 1000, "(?:^|[^0-9])9(?:[^0-9]|$)"};
  INSTALL_CANCEL = false;
  auto r = wait_for_mod_downloads({w}, arrived);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Timed out waiting to download: Mod-9.7z (Mod-9.7z is not the exact file", 0), 0u)
      << r.error().message;
  EXPECT_EQ(elapsed(), 910s) << "the first look saw a new file; nothing changed after it";
}

TEST_F(ManualWait, ChangesPushTheIdleDeadlineButNotTheHardOne) {
  WantedDownload w{"never.7z", sha256_hex("never"), std::nullopt, "never"};
  clock->on_sleep = [&](int n) { Mo2Sandbox::put(mo2_downloads_dir() / "growing.bin", std::string(static_cast<size_t>(n), 'g')); };
  auto r = wait_for_mod_downloads({w}, arrived);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out waiting to download: never.7z");
  EXPECT_EQ(elapsed(), 2705s);
}

}  // namespace
}  // namespace tolvane
