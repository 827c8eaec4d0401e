// The launcher killed at any moment: an install, the isolated game copy and a storm of settings
// saves are each cut at once (the launcher with everything it started, as a power loss would) at
// moments spread over the run, then the program is started again and the work repeated. Every
// rerun must finish, end in the state an uninterrupted run leaves, keep config.json readable and
// leave every file outside the launcher's folders alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "core/files.hpp"
#include "harness.hpp"
#include "platform/files.hpp"
#include "platform/path_grammar.hpp"
#include "support/support.hpp"

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

// What a finished run is judged by: logs, caches and the program's own output are left out.
bool volatile_entry(const std::string& rel) {
  auto ends_with = [&](const std::string& s) { return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0; };
  return rel.rfind("headless-", 0) == 0 || ends_with(".log") || ends_with(".out") ||
         rel == "appdata/Tolvane Launcher/config.json" ||
         rel == "appdata/Tolvane Launcher/manifest-cache.json" || rel.find("/news-cache") != std::string::npos ||
         rel.find("hash-cache") != std::string::npos;
}

Listing machine_listing(const Machine& m) { return list_tree(m.root, volatile_entry); }

// The settings keys an install run leaves behind, read back from config.json.
json read_config(const Machine& m, std::string* problem) {
  std::ifstream in(m.data() / "config.json", std::ios::binary);
  if (!in) {
    *problem = "no config.json";
    return json();
  }
  json parsed = json::parse(in, nullptr, false);
  if (!parsed.is_object()) *problem = "config.json does not parse: " + test::read_text(m.data() / "config.json");
  return parsed;
}

json install_keys(const json& config) {
  json out = json::object();
  if (!config.is_object()) return out;
  for (auto& [k, v] : config.items())
    if (k != "cachedServers") out[k] = v;
  return out;
}

bool is_complete(const Event& e) { return e.name == "install:complete"; }
bool is_progress(const Event& e) { return e.name == "install:progress"; }

class KillTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "machine"; }
  std::unique_ptr<Machine> fresh_machine() {
    std::error_code ec;
    fs::remove_all(root(), ec);
    return std::make_unique<Machine>(root());
  }
  // The page's set-up before PLAY: the settings read, the game folder checked and saved.
  void prepare(Headless& h, const Machine& m, bool isolated) {
    ASSERT_TRUE(h.up()) << h.output();
    ASSERT_EQ(h.invoke("settings_load")["ok"], true);
    json check = h.invoke("game_check_path", {{"dir", platform::utf8_of(m.game())}});
    ASSERT_EQ(check["ok"], true) << check.dump();
    json saved = h.invoke("settings_save", {{"data",
                                             {{"skyrimPath", platform::utf8_of(m.game())},
                                              {"mo2Enabled", true},
                                              {"isolatedGame", isolated}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
  }
  // Starts an install and waits for its end; the completion payload.
  json install(Headless& h, std::chrono::seconds limit = 120s) {
    const std::size_t from = h.event_count();
    json started = h.invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    auto done = h.wait_event(is_complete, limit, from);
    EXPECT_TRUE(done) << h.output();
    return done ? done->payload : json();
  }
  // No entry of the sentinel tree and nothing beside the machine's own folders changed.
  void expect_untouched(const Machine& m, const Listing& sentinel) {
    EXPECT_EQ(diff_listing(sentinel, list_tree(m.sentinel())), "");
    for (const auto& e : fs::directory_iterator(m.root)) {
      const std::string name = platform::utf8_of(e.path().filename());
      static const std::set<std::string> known = {"game", "home", "appdata", "local", "tmp", "sentinel", "registry.json"};
      EXPECT_TRUE(known.count(name) || name.rfind("headless-", 0) == 0) << "unexpected entry " << name;
    }
  }

  test::TempDir temp_;
};

// ---- install ----

struct Baseline {
  Listing listing;
  json keys;
  Clock::duration total{};
  std::vector<Clock::duration> progress_at;  // install:progress arrival, from install_start
};

// The end of an install deletes only the archives that run used, by their names: a finished
// archive the killed run downloaded and the rerun did not need is left in the downloads folder,
// never half a file.
std::string without_whole_downloads(const std::string& diff) {
  const std::string prefix = "+ home/Tolvane/downloads/";
  std::istringstream in(diff);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool whole_archive = line.rfind(prefix, 0) == 0 && line.find('/', prefix.size()) == std::string::npos &&
                               line.ends_with(".7z");
    if (!whole_archive) out += line + "\n";
  }
  return out;
}

// The record of the launcher's own downloads follows the downloads folder: an install that ends
// leaves it naming only the archives still there, which after a kill are the killed run's finished
// downloads the rerun did not use, each with its file's digest. The listing without the record, and
// the record's own problems.
constexpr const char* OWN_DOWNLOADS = "appdata/Tolvane Launcher/own-downloads.json";

std::string own_downloads_problems(const Machine& m, const Listing& baseline, const Listing& got) {
  if (!got.count(OWN_DOWNLOADS)) return "";
  const json record = json::parse(test::read_text(m.root / OWN_DOWNLOADS), nullptr, false);
  // Keyed as the system names the folder (on Windows in one letter case).
  const std::string folder = platform::folder_key(m.base() / "downloads");
  if (!record.is_object() || !record.contains("folders") || !record["folders"].is_object())
    return "the record does not parse: " + record.dump();
  if (record["folders"].size() != 1 || !record["folders"].contains(folder) ||
      !record["folders"][folder].is_object())
    return "the record names other folders than " + folder + ": " + record.dump();
  std::string problems;
  for (const auto& [name, digest] : record["folders"][folder].items()) {
    const std::string rel = "home/Tolvane/downloads/" + name;
    // The listing's fingerprints are not the record's digests: the file is hashed again.
    bool left_by_the_rerun = false;
    if (got.count(rel) && !baseline.count(rel) && digest.is_string()) {
      const auto on_disk = file_sha256_hex(m.root / rel);
      left_by_the_rerun = on_disk && on_disk.value() == digest.get<std::string>();
    }
    if (!left_by_the_rerun)
      problems +=
          "the record names " + name + " (" + digest.dump() + "), which is not a download the rerun left\n";
  }
  return problems;
}

Listing without_own_downloads(Listing listing) {
  listing.erase(OWN_DOWNLOADS);
  return listing;
}

class InstallKill : public KillTest {
 protected:
  Baseline baseline() {
    Baseline b;
    auto m = fresh_machine();
    m->drop_manual_archives();
    {
      Headless h(*m);
      prepare(h, *m, false);
      if (HasFatalFailure()) return b;
      const std::size_t from = h.event_count();
      const auto t0 = Clock::now();
      json done = install(h);
      EXPECT_EQ(done["success"], true) << done.dump() << "\n" << test::read_text(m->data() / "install.log");
      b.total = Clock::now() - t0;
      const auto events = h.events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (is_progress(events[i])) b.progress_at.push_back(events[i].at - t0);
    }
    b.listing = machine_listing(*m);
    EXPECT_EQ(b.listing.count(OWN_DOWNLOADS), 0u)
        << "the archives the install used are gone, and so is their record";
    std::string problem;
    b.keys = install_keys(read_config(*m, &problem));
    EXPECT_EQ(problem, "");
    return b;
  }

  // One kill point: start the install, kill once `cut` says so, start again and finish.
  void kill_and_rerun(const Baseline& b, const std::string& label, const std::function<void(Headless&)>& cut,
                      bool launcher_only = false) {
    SCOPED_TRACE(label);
    auto m = fresh_machine();
    m->drop_manual_archives();
    const Listing sentinel = list_tree(m->sentinel());
    {
      Headless h(*m);
      prepare(h, *m, false);
      if (HasFatalFailure()) return;
      json started = h.invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}});
      ASSERT_EQ(started["ok"], true);
      cut(h);
      if (launcher_only)
        h.kill_launcher_only();
      else
        h.kill_now();
    }
    std::string problem;
    (void)read_config(*m, &problem);
    EXPECT_EQ(problem, "") << "after the kill";
    {
      Headless h(*m);
      ASSERT_TRUE(h.up()) << h.output();
      json done = install(h);
      ASSERT_EQ(done["success"], true) << done.dump() << "\n" << test::read_text(m->data() / "install.log");
    }
    const Listing after = machine_listing(*m);
    EXPECT_EQ(without_whole_downloads(diff_listing(b.listing, without_own_downloads(after))), "");
    EXPECT_EQ(own_downloads_problems(*m, b.listing, after), "");
    EXPECT_EQ(install_keys(read_config(*m, &problem)), b.keys);
    EXPECT_EQ(problem, "");
    expect_untouched(*m, sentinel);
  }
};

TEST_F(InstallKill, EveryRerunAfterAKillEndsInTheUninterruptedState) {
  const Baseline b = baseline();
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(b.progress_at.empty());
  const int n = kill_points(16);
  int tried = 0;
  for (int i = 0; i < n; ++i) {
    // Alternate between moments taken from the clock and moments taken from the progress the
    // program reports, both spread evenly over the whole run; every fourth kill ends the launcher
    // alone, leaving a running 7-Zip to finish beside the rerun.
    const bool launcher_only = i % 4 == 3;
    if (i % 2 == 0) {
      const auto at = b.total * (i + 1) / (n + 1);
      kill_and_rerun(b, "kill after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) + " ms",
                     [at](Headless&) { std::this_thread::sleep_for(at); }, launcher_only);
    } else {
      const std::size_t k = b.progress_at.size() * (i + 1) / (n + 1);
      kill_and_rerun(b, std::string(launcher_only ? "launcher-only " : "") + "kill at progress event " + std::to_string(k), [k](Headless& h) {
        h.wait_until(
            [k](const std::vector<Event>& events) {
              std::size_t seen = 0;
              for (const Event& e : events)
                if (is_complete(e) || (is_progress(e) && ++seen > k)) return true;
              return false;
            },
            60s);
      }, launcher_only);
    }
    ++tried;
    if (HasFatalFailure()) break;
  }
  std::cout << "[kill] install: " << tried << " kill point(s) tried over " <<
      std::chrono::duration_cast<std::chrono::milliseconds>(b.total).count() << " ms, " << b.progress_at.size()
            << " progress events\n";
}

// ---- the isolated game copy ----

// The launcher accepts a game executable once the modpack's manifest named it, so the player here
// installed into the game folder before asking for the copy; a rerun whose copy was not finished
// runs that install again (the page would) before the copy.
class IsolatedKill : public KillTest {
 protected:
  json create(Headless& h) { return h.invoke("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}); }
  void installed_first(Headless& h, const Machine& m) {
    prepare(h, m, false);
    if (HasFatalFailure()) return;
    m.drop_manual_archives();
    json done = install(h);
    ASSERT_EQ(done["success"], true) << done.dump();
  }
};

TEST_F(IsolatedKill, EveryRerunAfterAKillMakesTheSameCopy) {
  Listing want;
  json want_keys;
  Clock::duration total{};
  std::size_t progress_count = 0;
  {
    auto m = fresh_machine();
    {
      Headless h(*m);
      installed_first(h, *m);
      ASSERT_FALSE(HasFatalFailure());
      const std::size_t from = h.event_count();
      const auto t0 = Clock::now();
      json made = create(h);
      total = Clock::now() - t0;
      ASSERT_EQ(made["value"]["success"], true) << made.dump();
      const auto events = h.events();
      for (std::size_t e = from; e < events.size(); ++e) progress_count += events[e].name == "isolated:progress";
    }
    want = machine_listing(*m);
    std::string problem;
    want_keys = install_keys(read_config(*m, &problem));
  }
  const int n = std::max(4, kill_points(6) / 2);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("isolated kill point " + std::to_string(i));
    auto m = fresh_machine();
    const Listing sentinel = list_tree(m->sentinel());
    {
      Headless h(*m);
      installed_first(h, *m);
      ASSERT_FALSE(HasFatalFailure());
      const std::size_t from = h.event_count();
      std::thread call([&] { (void)create(h); });
      if (i % 2 == 0) {
        std::this_thread::sleep_for(total * (i + 1) / (n + 1));
      } else {
        const std::size_t k = progress_count * (i + 1) / (n + 1);
        h.wait_until(
            [k, from](const std::vector<Event>& events) {
              std::size_t seen = 0;
              for (std::size_t e = from; e < events.size(); ++e)
                if (events[e].name == "isolated:progress" && ++seen > k) return true;
              return false;
            },
            60s);
      }
      h.kill_now();
      call.join();
    }
    std::string problem;
    (void)read_config(*m, &problem);
    EXPECT_EQ(problem, "") << "after the kill";
    {
      Headless h(*m);
      ASSERT_TRUE(h.up());
      // A copy that finished before the kill is not asked for again.
      if (read_config(*m, &problem).value("isolatedGame", false) != true) {
        json done = install(h);
        ASSERT_EQ(done["success"], true) << done.dump();
        json made = create(h);
        ASSERT_EQ(made["value"]["success"], true) << made.dump() << "\n" << test::read_text(m->data() / "install.log");
      }
    }
    EXPECT_EQ(diff_listing(want, machine_listing(*m)), "");
    EXPECT_EQ(install_keys(read_config(*m, &problem)), want_keys);
    expect_untouched(*m, sentinel);
  }
}

// ---- a storm of settings saves ----

TEST_F(KillTest, ASettingsSaveStormCutAnywhereLeavesEachKeyOldOrNew) {
  // Each writer owns one key and counts up; a save answered before the kill is on disk, so after
  // the kill each key holds its last answered value or the one in flight.
  const std::vector<std::string> keys = {"voiceGainDb", "voiceThresholdDb", "voiceOutputVolume", "baseDirPath"};
  const int rounds = std::max(3, kill_points(6) / 2);
  std::mt19937 rng(7);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("storm " + std::to_string(round));
    auto m = fresh_machine();
    const Listing sentinel = list_tree(m->sentinel());
    std::vector<std::atomic<long>> answered(keys.size());
    {
      Headless h(*m);
      prepare(h, *m, false);
      ASSERT_FALSE(HasFatalFailure());
      for (auto& a : answered) a = -1;
      std::atomic<bool> stop{false};
      std::vector<std::thread> writers;
      for (std::size_t w = 0; w < keys.size(); ++w)
        writers.emplace_back([&, w] {
          for (long v = 0; !stop; ++v) {
            const json value = keys[w] == "baseDirPath" ? json(platform::utf8_of(m->root) + "/base-" + std::to_string(v)) : json(v);
            json r = h.invoke("settings_save", {{"data", {{keys[w], value}}}}, 10);
            if (r.value("ok", false) != true) break;
            answered[w] = v;
          }
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
      h.kill_now();
      stop = true;
      for (auto& t : writers) t.join();
    }
    std::string problem;
    json config = read_config(*m, &problem);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(config.value("skyrimPath", ""), platform::utf8_of(m->game()));
    for (std::size_t w = 0; w < keys.size(); ++w) {
      const long a = answered[w];
      json v = config.contains(keys[w]) ? config[keys[w]] : json();
      long got = -1;
      if (keys[w] == "baseDirPath" && v.is_string() && !v.get<std::string>().empty()) {
        const std::string s = v.get<std::string>();
        got = std::stol(s.substr(s.rfind('-') + 1));
      } else if (v.is_number_integer()) {
        got = v.get<long>();
      }
      EXPECT_TRUE(got == a || got == a + 1) << keys[w] << ": answered " << a << ", on disk " << v.dump();
    }
    // Started again, the next save leaves nothing half-written beside config.json.
    {
      Headless h(*m);
      ASSERT_TRUE(h.up());
      EXPECT_TRUE(h.invoke("settings_save", {{"data", {{"voiceGainDb", -1}}}})["value"].is_null());
    }
    for (const auto& e : fs::directory_iterator(m->data()))
      EXPECT_TRUE(e.path().filename() == "config.json" || e.path().extension() == ".log")
          << "left behind: " << e.path().filename();
    expect_untouched(*m, sentinel);
  }
}

}  // namespace
}  // namespace tolvane::e2e
