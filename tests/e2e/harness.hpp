// Whole-program harness for the crash and disk-full tests: the demo world and its backend, the
// real tolvane-headless program started with its own environment (and killed at will), and
// listings with digests that compare what a run left on disk.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}
namespace tolvane::test {
class ChildProcess;
}

namespace tolvane::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The demo world, generated once per test program, and the fake backend serving it.
struct World {
  fs::path dir;                               // OUT of tolvane-demo-world
  std::string base;                           // the backend's base URL
  std::map<std::string, std::string> env;     // the world's env file, {base} replaced
  fs::path game() const { return dir / "game" / "Skyrim Special Edition"; }
};
const World& world();  // fails the test (and returns an empty world) when it cannot be made

// One player's machine: a private folder holding copies of the world's game folder and home,
// the data folder, the registry stand-in and a sentinel tree nobody may touch.
struct Machine {
  explicit Machine(const fs::path& root);
  fs::path root;
  fs::path game() const { return root / "game" / "Skyrim Special Edition"; }
  fs::path home() const { return root / "home"; }
  fs::path base() const { return home() / "Tolvane"; }
  fs::path appdata() const { return root / "appdata"; }
  fs::path data() const { return appdata() / "Tolvane Launcher"; }
  fs::path sentinel() const { return root / "sentinel"; }
  // The environment the launcher runs with on this machine.
  std::vector<std::string> environment() const;
  // The archives a player puts into the downloads folder by hand (the manual one and, without a
  // Nexus premium account, the Nexus one).
  void drop_manual_archives() const;
};

struct Event {
  Clock::time_point at;
  std::string name;
  json payload;
};

// tolvane-headless on a machine, with its event stream read on a thread. An extra_env entry
// without "=" takes that variable away.
class Headless {
 public:
  Headless(const Machine& machine, const std::vector<std::string>& extra_env = {});
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  bool up() const { return !base_.empty(); }
  // {"ok", "value"|"error"}; an empty object when the request itself failed (process gone).
  json invoke(const std::string& cmd, const json& args = json::object(), int timeout_s = 120);
  // The first event from index `from` on that satisfies pred; nullopt after the limit.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds limit,
                                  std::size_t from = 0);
  // Waits until pred holds over all events so far (or the program is gone); whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit);
  std::vector<Event> events() const;
  std::size_t event_count() const;
  void kill_now();  // the launcher and everything it started killed at once (a power loss), then reaped
  // The launcher alone killed (a player ending it): children it started run on, orphaned, where
  // the system lets them (on Windows the launcher's own job ends them with it).
  void kill_launcher_only();
  std::string output() const;

 private:
  // A connection to the program for the time of one request, unless the program is gone.
  struct Talking {
    Talking(Headless& h, httplib::Client& c);
    ~Talking();
    Headless& h;
    httplib::Client& c;
    bool allowed = false;
  };
  void reap_and_hang_up();

  std::unique_ptr<test::ChildProcess> child_;
  fs::path out_;
  std::string base_;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool connected_ = false;
  bool dead_ = false;
  std::mutex clients_mu_;
  std::set<httplib::Client*> clients_;
  bool gone_ = false;
};

// Every entry under root as relative path -> "d", "f <size> <hash of the bytes>" or "l <target>",
// leaving out what skip says (relative generic path) and what lies below a skipped folder.
using Listing = std::map<std::string, std::string>;
Listing list_tree(const fs::path& root, const std::function<bool(const std::string&)>& skip = {});
// Lines "+ path", "- path", "~ path" for what differs.
std::string diff_listing(const Listing& want, const Listing& got);

// Runs a program built beside the tests to its end, its output in log; its exit code (-1 when it
// could not run).
int run_program(const std::string& rel, const std::vector<std::string>& args, const fs::path& log);

// How many kill points a test tries: TOLVANE_KILL_POINTS when set, else the count the build was
// configured with (CMake's TOLVANE_KILL_POINTS, 8 under a sanitizer; the tests' limit follows it),
// else the test's default.
int kill_points(int default_count);

}  // namespace tolvane::e2e
