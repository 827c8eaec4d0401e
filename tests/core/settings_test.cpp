#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using test::mode_of;

TEST(SettingsStore, ReadsGiveDefaultsAndFirstChangeWritesExactBytes) {
  Sandbox sandbox;
  fs::path config = sandbox.data_dir() / "config.json";
  EXPECT_EQ(store_get("activeServerId"), "tolvane");
  EXPECT_TRUE(store_get_bool("mo2Enabled"));
  EXPECT_EQ(store_get("cachedServers"), json::array());
  EXPECT_FALSE(fs::exists(config)) << "reads never write";

  EXPECT_TRUE(store_set("zeta", json{{"b", json::object()}, {"a", json::array({1, "\xC3\xA9"})}}));

  const std::string expected =
      "{\n"
      "  \"activeServerId\": \"tolvane\",\n"
      "  \"baseDirPath\": \"\",\n"
      "  \"cachedServers\": [],\n"
      "  \"discordPresence\": true,\n"
      "  \"discordUser\": null,\n"
      "  \"filesVersion\": \"\",\n"
      "  \"forcedDefaultsApplied\": false,\n"
      "  \"gameStore\": \"\",\n"
      "  \"isolatedGame\": true,\n"
      "  \"mo2Enabled\": true,\n"
      "  \"nexusOauth\": null,\n"
      "  \"nexusUser\": null,\n"
      "  \"skyrimPath\": \"\",\n"
      "  \"zeta\": {\n"
      "    \"a\": [\n"
      "      1,\n"
      "      \"\xC3\xA9\"\n"
      "    ],\n"
      "    \"b\": {}\n"
      "  }\n"
      "}";
  EXPECT_EQ(test::read_text(config), expected);
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "config.json.tmp"));
}

TEST(SettingsStore, ConfigIsOwnerOnlyAndNeverWrittenThroughAPlantedTemporaryName) {
  TOLVANE_SKIP_ON_WINDOWS("POSIX mode bits, and a planted symbolic link (Wine cannot create links)");
  Sandbox sandbox;
  fs::path config = sandbox.data_dir() / "config.json";
  fs::path planted = sandbox.data_dir() / "config.json.tmp";
  fs::path outside = sandbox.root() / "outside.txt";
  // A file left by an older, careless writer is tightened too.
  write_bytes(config, "{}");
  write_bytes(outside, "keep");
  fs::permissions(config, fs::perms(0644));
  fs::create_symlink(outside, planted);

  EXPECT_TRUE(store_set("gameSession", "secret"));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(test::read_text(outside), "keep");

  // A failed rename leaves no temporary file behind.
  fs::remove(config);
  fs::create_directory(config);
  fs::create_directory(config / "keep");  // a non-empty folder: the rename over it fails
  EXPECT_FALSE(store_set("gameSession", "secret2")) << "the refused write is answered";
  for (const auto& entry : fs::directory_iterator(sandbox.data_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.tmp" || name == "install.log") << name;
  }
}

// A config.json that is not a regular file, or one nested without end, loads as the defaults
// without blocking, aborting or exhausting the stack.
TEST(SettingsStore, HostileConfigFilesLoadAsDefaults) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool posix_only = false;  // FIFOs and /dev/zero
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
      {"fifo", [](const fs::path& p) { ASSERT_TRUE(test::make_fifo(p)); }, true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
      {"deeply nested", [](const fs::path& p) {
         write_bytes(p, "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
       }},
      {"too large", [](const fs::path& p) {
         write_bytes(p, "{\"skyrimPath\": \"/g\", \"pad\": \"" + std::string(17u << 20, 'x') + "\"}");
       }},
  };
  for (const auto& c : cases) {
    if (c.posix_only && test::kOnWindows) continue;
    Sandbox sandbox;
    fs::create_directories(sandbox.data_dir());
    c.make(sandbox.data_dir() / "config.json");
    EXPECT_EQ(store_get("skyrimPath"), "") << c.name;
    EXPECT_EQ(store_get("activeServerId"), "tolvane") << c.name;
    store_reset_for_tests();
  }
}

// A file read whole and found unusable is never written over: it is kept aside at load, as
// config.json.unreadable, so the player's earlier settings stay on disk, and the start says so.
TEST(SettingsStore, InvalidFilesLoadAsDefaultsAndAreKeptAside) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty array", "[]"},
      {"lone string", "\"C:/Games\""},
      {"null", "null"},
      {"truncated object", "{\"skyrimPath\": \"/games/sse\", \"mo2En"},
      {"byte-order mark", "\xEF\xBB\xBF{\"skyrimPath\": \"/games/sse\"}"},
      {"invalid utf-8", "{\"skyrimPath\": \"/games/\xFF\xFE\"}"},
      {"empty file", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Sandbox sandbox;
    fs::path config = sandbox.data_dir() / "config.json";
    write_bytes(config, bytes);

    EXPECT_EQ(store_get_string("skyrimPath"), "");
    EXPECT_EQ(store_get("activeServerId"), "tolvane");
    EXPECT_EQ(test::read_text(sandbox.data_dir() / "config.json.unreadable"), bytes);
    EXPECT_NE(settings_store_notice().find("config.json.unreadable"), std::string::npos)
        << settings_store_notice();

    ASSERT_TRUE(store_set_many_checked({{"fov", 90}}));
    json saved = json::parse(test::read_text(config));
    EXPECT_EQ(saved["fov"], 90);
    EXPECT_EQ(saved["activeServerId"], "tolvane");
    EXPECT_TRUE(store_set("fov", 95));
    EXPECT_EQ(test::read_text(sandbox.data_dir() / "config.json.unreadable"), bytes) << "kept aside once";
    store_reset_for_tests();
  }
  // No file at all is no loss: nothing is kept aside, and nothing is said.
  Sandbox sandbox;
  EXPECT_TRUE(store_set("fov", 90));
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "config.json.unreadable"));
  EXPECT_EQ(settings_store_notice(), "");
}

// Each unusable file gets a name of its own: the second is never moved over the first, nor the
// third over either.
TEST(SettingsStore, EveryUnusableFileInARowIsKept) {
  Sandbox sandbox;
  const fs::path config = sandbox.data_dir() / "config.json";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{\"skyrimPath\": \"/games/one\", \"cut", "config.json.unreadable"},
      {"[\"second\"]", "config.json.unreadable-2"},
      {"third, not JSON", "config.json.unreadable-3"},
  };
  for (const auto& [bytes, copy] : rows) {
    store_reset_for_tests();
    write_bytes(config, bytes);
    EXPECT_EQ(store_get_string("skyrimPath"), "");
    EXPECT_NE(settings_store_notice().find(copy), std::string::npos) << settings_store_notice();
    ASSERT_TRUE(store_set_many_checked({{"fov", 90}}));
  }
  for (const auto& [bytes, copy] : rows) EXPECT_EQ(test::read_text(sandbox.data_dir() / copy), bytes) << copy;
}

#ifndef _WIN32
// Counts the retries' sleeps (which pass at once) and ends the failure after a number of them: a
// holder that lets go while the launcher waits.
class ReleasingClock : public FakeClock {
 public:
  ReleasingClock(fs::path held, int sleeps_until_release)
      : held_(std::move(held)), left_(sleeps_until_release) {}
  void sleep_for(std::chrono::milliseconds duration) override {
    FakeClock::sleep_for(duration);
    ++slept_;
    if (left_ > 0 && --left_ == 0) platform::fail_looks_for_tests(held_, false);
  }
  int slept() const { return slept_; }

 private:
  fs::path held_;
  int left_;
  int slept_ = 0;
};

// A config.json that cannot be read for a reason that may pass (an I/O error; on Windows a
// sharing violation) is tried again for a few seconds; still unread, the launcher runs on the
// defaults without writing it: nothing is set aside, every save answers why, the start says so,
// and once the file can be read the next start has every setting.
TEST(SettingsStore, AFileThatCannotBeReadNowIsNeverSetAsideNorWrittenOver) {
  const std::string bytes = "{\"skyrimPath\": \"/games/sse\", \"discordPresence\": false}";
  struct Case {
    const char* what;
    int sleeps_until_release;  // 0: held for the whole wait
    bool read;
  };
  for (const Case& c : {Case{"held for the whole wait", 0, false}, Case{"let go during the wait", 3, true}}) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const fs::path config = sandbox.data_dir() / "config.json";
    write_bytes(config, bytes);
    auto clock = std::make_shared<ReleasingClock>(config, c.sleeps_until_release);
    ClockOverride over(clock);
    platform::fail_looks_for_tests(config, true);
    const auto started = std::chrono::steady_clock::now();
    const std::string stored = store_get_string("skyrimPath");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "no real sleep";
    EXPECT_GE(clock->slept(), c.read ? 3 : 10) << "tried again for a while";
    if (c.read) {
      EXPECT_EQ(stored, "/games/sse");
      EXPECT_EQ(settings_store_notice(), "");
      EXPECT_TRUE(store_set_many_checked({{"fov", 90}}));
    } else {
      EXPECT_EQ(stored, "");
      const std::string notice = settings_store_notice();
      EXPECT_NE(notice.find(platform::utf8_of(config)), std::string::npos) << notice;
      EXPECT_NE(notice.find("start the launcher again"), std::string::npos) << notice;
      const Status saved = store_set_many_checked({{"discordPresence", true}});
      ASSERT_FALSE(saved);
      EXPECT_NE(saved.error().message.find("not saved"), std::string::npos) << saved.error().message;
      EXPECT_NE(saved.error().message.find(platform::utf8_of(config)), std::string::npos);
      // The launcher's own writes hold in memory for the run and answer why the file has none.
      const Status set = store_set("fov", 90);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message, saved.error().message);
      EXPECT_EQ(store_get("fov"), 90);
      EXPECT_FALSE(store_remove("fov"));
      platform::fail_looks_for_tests(config, false);
      EXPECT_EQ(test::read_text(config), bytes) << "never written over";
      EXPECT_FALSE(fs::exists(sandbox.data_dir() / "config.json.unreadable"));
      // The next start, with the holder gone, has every setting.
      store_reset_for_tests();
      EXPECT_EQ(store_get_string("skyrimPath"), "/games/sse");
      EXPECT_FALSE(store_get_bool("discordPresence"));
    }
    platform::fail_looks_for_tests(config, false);
    store_reset_for_tests();
  }
}
#endif

TEST(SettingsStore, FileOverlaysDefaultsAndKeepsUnknownKeys) {
  Sandbox sandbox;
  fs::path config = sandbox.data_dir() / "config.json";
  write_bytes(config, R"({"activeServerId": "eu", "mo2Enabled": "true", "fov": 85,
                          "legacy": {"x": [1, 2]}, "isolatedGame": false})");

  EXPECT_EQ(store_get("activeServerId"), "eu");
  EXPECT_EQ(store_get("legacy"), (json{{"x", {1, 2}}}));
  EXPECT_EQ(store_get("skyrimPath"), "") << "defaults the file lacks are present";
  EXPECT_TRUE(store_get("absent").is_null());
  // Readers are forgiving about types; the stored value is kept as it is.
  EXPECT_FALSE(store_get_bool("mo2Enabled"));
  EXPECT_EQ(store_get("mo2Enabled"), "true");
  EXPECT_EQ(store_get_string("fov"), "");
  EXPECT_EQ(store_get_string("discordUser"), "");
  EXPECT_FALSE(store_get_bool("isolatedGame"));
  EXPECT_FALSE(store_get_bool("absent"));

  EXPECT_TRUE(store_remove("absent"));  // rewrites the file even though nothing changed
  json saved = json::parse(test::read_text(config));
  EXPECT_EQ(saved["legacy"], (json{{"x", {1, 2}}}));
  EXPECT_EQ(saved["mo2Enabled"], "true");
  EXPECT_EQ(saved["nexusOauth"], nullptr);
}

TEST(SettingsStore, SetManyRemoveAndEmptyChangesAllSave) {
  Sandbox sandbox;
  fs::path config = sandbox.data_dir() / "config.json";

  EXPECT_TRUE(store_set_many({}));
  ASSERT_TRUE(fs::exists(config)) << "an empty change list still saves";

  EXPECT_TRUE(store_set_many({{"b", 1}, {"a", "x"}, {"b", 2}, {"skyrimPath", "/g"}}));
  EXPECT_EQ(store_get("b"), 2) << "a later pair for the same key wins";
  EXPECT_TRUE(store_remove("a"));
  fs::remove(config);
  EXPECT_TRUE(store_remove("never-there"));
  ASSERT_TRUE(fs::exists(config)) << "removing an absent key still saves";

  store_reset_for_tests();
  EXPECT_EQ(store_get("b"), 2);
  EXPECT_EQ(store_get_string("skyrimPath"), "/g");
  EXPECT_TRUE(store_get("a").is_null());
}

TEST(SettingsStore, ConcurrentSavesLeaveTheNewestValuesOnDisk) {
  Sandbox sandbox;
  const fs::path config = sandbox.data_dir() / "config.json";
  // Ballast makes each encode and write slow enough that saves really do overlap.
  EXPECT_TRUE(store_set("ballast", json(std::vector<std::string>(2000, std::string(100, 'b')))));
  constexpr int kThreads = 12;
  constexpr int kRounds = 20;

  // Whatever is on disk at any moment is a whole file, and no thread's counter ever goes back. An
  // open that Windows refuses while the file is being replaced is no look at the file: only what
  // was opened and read can be torn.
  std::atomic<bool> writers_done{false};
  std::vector<std::string> watcher_faults;
  int whole_reads = 0;
  std::thread watcher([&] {
    std::vector<int> seen(kThreads, -1);
    while (!writers_done || whole_reads == 0) {
      std::optional<std::string> text = test::read_text_unless_busy(config);
      if (!text) continue;
      json on_disk = json::parse(*text, nullptr, false);
      if (on_disk.is_discarded()) {
        watcher_faults.push_back("torn file of " + std::to_string(text->size()) + " bytes");
        continue;
      }
      ++whole_reads;
      for (int t = 0; t < kThreads; ++t) {
        int value = on_disk.value("t" + std::to_string(t), -1);
        if (value < seen[t]) watcher_faults.push_back("older snapshot replaced a newer one");
        seen[t] = std::max(seen[t], value);
      }
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store_set_many({{"t" + std::to_string(t), i}, {"shared", t * 1000 + i}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  writers_done = true;
  watcher.join();
  EXPECT_TRUE(watcher_faults.empty()) << watcher_faults.front();
  EXPECT_GT(whole_reads, 0);

  json in_memory = settings_defaults();
  for (auto& [key, value] : in_memory.items()) value = store_get(key);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store_get("t" + std::to_string(t)), kRounds - 1);
    in_memory["t" + std::to_string(t)] = kRounds - 1;
  }
  in_memory["shared"] = store_get("shared");
  in_memory["ballast"] = store_get("ballast");

  EXPECT_EQ(json::parse(test::read_text(config)), in_memory);
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "config.json.tmp"));

  store_reset_for_tests();
  for (const auto& [key, value] : in_memory.items()) EXPECT_EQ(store_get(key), value) << key;
}

TEST(SettingsStore, UnwritableDataFolderKeepsChangesInMemory) {
  Sandbox sandbox;
  // A plain file where the data folder should be: nothing can be created under it.
  write_bytes(sandbox.data_dir(), "not a folder");
  EXPECT_FALSE(store_set("filesVersion", "1.2.3")) << "the refused write is answered";
  EXPECT_EQ(store_get_string("filesVersion"), "1.2.3");
  EXPECT_TRUE(fs::is_regular_file(sandbox.data_dir()));

  fs::remove(sandbox.data_dir());
  EXPECT_TRUE(store_set("fov", 70));  // the next save carries the earlier change
  json saved = json::parse(test::read_text(sandbox.data_dir() / "config.json"));
  EXPECT_EQ(saved["filesVersion"], "1.2.3");
  EXPECT_EQ(saved["fov"], 70);
}

}  // namespace
}  // namespace tolvane
