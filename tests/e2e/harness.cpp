/*
 * Builds the surroundings a launcher test runs in and drives the launcher through them. The first
 * call to world() finds or generates the demo world and starts its backend; each Machine then
 * copies that world into a private folder and describes it as environment variables. Headless
 * starts the launcher with them, reads its address from the output file and keeps one thread
 * appending events, which the wait functions search under the same mutex. Requests register their
 * connection so that killing the launcher can cut them off. The listing functions compare what is
 * left on disk.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane::e2e {

namespace {

using namespace std::chrono_literals;

// A program built beside the tests, its standard output and error both in out.
std::unique_ptr<test::ChildProcess> start(const std::string& rel, const std::vector<std::string>& args,
                                          const fs::path& out,
                                          const std::map<std::string, std::optional<std::string>>& env = {}) {
  return std::make_unique<test::ChildProcess>(test::built_program(rel), args, out, out, env);
}

// The address the program prints once it listens; empty when it ended or printed none in time.
std::string first_url_line(const fs::path& out, test::ChildProcess& child, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Reopened and read from the top each round, because the program is still appending to it.
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("http://", 0) == 0) return line;
    }
    // This wait is also the pause between two looks at the file, and it ends the search early once
    // the program has exited.
    if (child.wait_exit(5ms)) return {};
  }
  return {};
}

// Entry by entry: the C++ library of the Windows build refuses a recursive copy into a folder.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / e.path().lexically_relative(from);
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise become a real, empty folder in the copy.
    if (e.is_symlink())
      fs::copy_symlink(e.path(), target);
    else if (e.is_directory())
      fs::create_directories(target);
    else
      fs::copy_file(e.path(), target);
  }
}

struct WorldHolder {
  test::TempDir temp;
  World world;
  std::unique_ptr<test::ChildProcess> backend;
  // Set only as the constructor's last step, so an early return leaves it false and world()
  // reports the failure.
  bool ok = false;
  WorldHolder() {
    // ctest makes the world once for every test of a run (each runs in a program of its own, and
    // five worlds made side by side at the start of a run cost each test more than its own work
    // does), in a folder named by its own process id; a program started by hand makes its own, or
    // takes a finished one from TOLVANE_E2E_WORLD.
    std::optional<fs::path> shared;
    if (const auto given = platform::get_env("TOLVANE_E2E_WORLD"); given && !given->empty()) {
      shared = platform::path_from_utf8(*given);
    } else if (const auto runs = platform::get_env("TOLVANE_E2E_WORLDS"); runs && !runs->empty()) {
      shared = platform::path_from_utf8(*runs) / std::to_string(test::parent_process_id());
    }
    if (shared) {
      world.dir = *shared;
      // A shared world was made by another process, so this marker stands for its completion; a
      // world made below is judged by the exit code instead.
      if (!fs::exists(world.dir / ".complete")) {
        ADD_FAILURE() << "no finished demo world at " << platform::utf8_of(world.dir);
        return;
      }
    } else {
      world.dir = temp.path() / "world";
      const int made =
          run_program("tools/tolvane-demo-world", {platform::utf8_of(world.dir)}, temp.path() / "world.log");
      if (made != 0) {
        ADD_FAILURE() << "tolvane-demo-world failed: " << test::read_text(temp.path() / "world.log");
        return;
      }
    }
    const fs::path out = temp.path() / "backend.log";
    backend = start("tools/tolvane-fake-backend", {platform::utf8_of(world.dir / "backend" / "data.json")}, out);
    world.base = first_url_line(out, *backend, 30s);
    if (world.base.empty()) {
      ADD_FAILURE() << "the fake backend did not start: " << test::read_text(out);
      return;
    }
    std::ifstream in(world.dir / "env");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Split at the first equals sign only, so A=b=c gives the key A and the value b=c.
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // The 6 is the length of {base}. The search starts over after each replacement, so it ends
      // only because the address does not itself contain {base}.
      for (std::size_t at; (at = value.find("{base}")) != std::string::npos;) value.replace(at, 6, world.base);
      world.env[line.substr(0, eq)] = value;
    }
    ok = true;
  }
  // The backend is ended and waited for here, before the members go: its log and perhaps its data
  // lie in temp, which is destroyed last.
  ~WorldHolder() {
    if (backend) {
      backend->kill();
      backend->wait_exit(60s);
    }
  }
};

}  // namespace

// Blocks until the program ends. A program still running after an hour gives -1, just like one
// that did not start.
int run_program(const std::string& rel, const std::vector<std::string>& args, const fs::path& log) {
  const auto child = start(rel, args, log);
  if (!child->started()) return -1;
  return child->wait_exit(std::chrono::hours(1)).value_or(-1);
}

const World& world() {
  // Built on the first call and kept until the test program exits. A failed attempt is not
  // repeated: later calls return the same holder and add a failure each time.
  static WorldHolder holder;
  if (!holder.ok) ADD_FAILURE() << "no demo world";
  return holder.world;
}

int kill_points(int default_count) {
  // Text that is empty, not a number, zero or negative falls through to the counts below: "12"
  // gives 12, while "abc" becomes 0 in atoi and is passed over.
  if (const char* v = std::getenv("TOLVANE_KILL_POINTS"); v && *v) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
#ifdef TOLVANE_BUILD_KILL_POINTS
  default_count = TOLVANE_BUILD_KILL_POINTS;
#endif
  return default_count;
}

// The root must not hold an earlier machine: copy_file without an overwrite option throws when its
// target exists.
Machine::Machine(const fs::path& r) : root(r) {
  const World& w = world();
  copy_tree(w.dir / "game", root / "game");
  copy_tree(w.dir / "home", home());
  fs::copy_file(w.dir / "registry.json", root / "registry.json");
  // The registry names the world's game folder (in JSON text): this machine's copy takes its place.
  auto json_text = [](const fs::path& p) {
    // dump() writes the path as JSON does, with backslashes doubled, and substr drops the two
    // quotes: C:\g becomes C:\\g, the form to search for in the file's text.
    const std::string quoted = json(platform::utf8_of(p)).dump();
    return quoted.substr(1, quoted.size() - 2);
  };
  std::string reg = test::read_text(root / "registry.json");
  const std::string from = json_text(w.game()), to = json_text(game());
  // Moves past the inserted text after each replacement, so a new path that contains the old one
  // is not replaced again without end.
  for (std::size_t at = 0; (at = reg.find(from, at)) != std::string::npos; at += to.size()) reg.replace(at, from.size(), to);
  std::ofstream(root / "registry.json", std::ios::binary | std::ios::trunc) << reg;
  fs::create_directories(appdata());
  fs::create_directories(root / "local");
  fs::create_directories(root / "tmp");
  // Files at three depths, each with its own path as content, so a listing taken later shows a
  // removed, changed or added entry.
  for (const char* rel : {"notes.txt", "saves/slot1.ess", "deep/er/file.bin"}) {
    fs::create_directories((sentinel() / rel).parent_path());
    std::ofstream(sentinel() / rel, std::ios::binary) << "sentinel " << rel << "\n";
  }
}

std::vector<std::string> Machine::environment() const {
  std::vector<std::string> env;
  for (const auto& [k, v] : world().env) {
    // Both are set below to this machine's copies; keeping the world's values would list each name
    // twice.
    if (k == "HOME" || k == "TOLVANE_REGISTRY") continue;
    env.push_back(k + "=" + v);
  }
  const std::string tmp = platform::utf8_of(root / "tmp");
  env.push_back("HOME=" + platform::utf8_of(home()));
  env.push_back("USERPROFILE=" + platform::utf8_of(home()));
  env.push_back("APPDATA=" + platform::utf8_of(appdata()));
  env.push_back("LOCALAPPDATA=" + platform::utf8_of(root / "local"));
  env.push_back("TMPDIR=" + tmp);
  env.push_back("TMP=" + tmp);
  env.push_back("TEMP=" + tmp);
  env.push_back("XDG_CONFIG_HOME=" + platform::utf8_of(root / "config"));
  env.push_back("XDG_RUNTIME_DIR=" + tmp);
  env.push_back("TOLVANE_REGISTRY=" + platform::utf8_of(root / "registry.json"));
  // Windows takes the documents folder and the base folder from the system, not from HOME.
  env.push_back("TOLVANE_USER_FOLDERS=" + platform::utf8_of(home()));
  env.push_back("API_URL=" + world().base);
  if (auto path = platform::get_env("PATH")) env.push_back("PATH=" + *path);
  // The stand-in game executable is not one the launcher knows.
  auto digest = file_sha256_hex(game() / "SkyrimSE.exe");
  if (digest) env.push_back("TOLVANE_EXTRA_EXE_DIGESTS=" + digest.value());
  return env;
}

// Creates the downloads folder if needed and overwrites archives already there, so it can be
// called again on the same machine.
void Machine::drop_manual_archives() const {
  const fs::path downloads = base() / "downloads";
  fs::create_directories(downloads);
  for (const auto& e : fs::directory_iterator(world().dir / "manual"))
    fs::copy_file(e.path(), downloads / e.path().filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(world().dir / "backend" / "files" / "archives" / "Snowfall Weathers-4101-2-1.7z",
                downloads / "Snowfall Weathers-4101-2-1.7z", fs::copy_options::overwrite_existing);
}

// Returns early with base_ empty, and so up() false, when the program does not start or prints no
// address within 60 s. Otherwise it waits up to 30 s for the event stream's first bytes, so that
// events caused by the caller's first request are not missed; up() does not tell whether that wait
// succeeded.
Headless::Headless(const Machine& machine, const std::vector<std::string>& extra_env) {
  // Numbers the output files, so a second launcher on the same machine does not write over the
  // first one's output.
  static std::atomic<int> counter{0};
  out_ = machine.root / ("headless-" + std::to_string(++counter) + ".out");
  std::vector<std::string> env = machine.environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto changes = test::only_environment(env);
  for (const std::string& e : extra_env)
    if (e.find('=') == std::string::npos) changes[e] = std::nullopt;
  child_ = start("src/shell/tolvane-headless", {}, out_, changes);
  if (!child_->started()) return;
  base_ = first_url_line(out_, *child_, 60s);
  if (base_.empty()) return;
  listener_ = std::thread([this] {
    httplib::Client c(base_);
    // The program sends at least a keep-alive every 10 s; a longer silence means it is gone (Wine
    // can keep a killed program's end of the stream open, and a hang-up does not wake the read).
    c.set_read_timeout(30, 0);
    // Holds the unfinished end of the stream between callbacks, since a chunk can stop anywhere:
    // after one whole block and half of the next, one event is stored and the half stays here.
    std::string stream;
    // Declared after the client so that it is destroyed first, taking the pointer out of clients_
    // while the client still exists.
    const Talking talking(*this, c);
    if (talking.allowed) c.Get("/events", [&](const char* data, std::size_t size) {
      std::lock_guard lock(mu_);
      connected_ = true;
      stream.append(data, size);
      for (std::size_t at; (at = stream.find("\n\n")) != std::string::npos;) {
        const std::string block = stream.substr(0, at);
        stream.erase(0, at + 2);
        const auto d = block.find("data: ");
        // Blocks without data, such as a keep-alive, carry no event, though their bytes have
        // already set connected_.
        if (d == std::string::npos) continue;
        json e = json::parse(block.substr(d + 6), nullptr, false);
        if (!e.is_object()) continue;
        // The time is that of arrival here, not of sending.
        events_.push_back({Clock::now(), e.value("event", ""), e.value("payload", json())});
      }
      cv_.notify_all();
      return !stop_.load();
    });
    std::lock_guard lock(mu_);
    // Reached however the request ended, even when it was not allowed; it wakes waiters that would
    // otherwise sit out their whole limit.
    dead_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 30s, [&] { return connected_ || dead_; });
}

// The kill ends the stream the listener is reading, so it must come before the join. After an
// earlier kill, child_ is empty and kill_now() does nothing.
Headless::~Headless() {
  stop_ = true;
  kill_now();
  if (listener_.joinable()) listener_.join();
}

void Headless::kill_now() {
  if (!child_) return;
  child_->kill();
  reap_and_hang_up();
}

void Headless::kill_launcher_only() {
  if (!child_) return;
  child_->kill_alone();
  reap_and_hang_up();
}

// Wine can keep a killed program's connections open, and the test's end of them would wait out
// its read timeout: the test hangs up itself.
void Headless::reap_and_hang_up() {
  child_->wait_exit(60s);
  child_.reset();
  // One lock covers the flag and the loop: a client registered before is in the set and gets
  // stopped, while a later one finds gone_ set and is refused.
  std::lock_guard lock(clients_mu_);
  gone_ = true;
  for (httplib::Client* c : clients_) c->stop();
}

Headless::Talking::Talking(Headless& h, httplib::Client& c) : h(h), c(c) {
  std::lock_guard lock(h.clients_mu_);
  allowed = !h.gone_;
  if (allowed) h.clients_.insert(&c);
}

Headless::Talking::~Talking() {
  std::lock_guard lock(h.clients_mu_);
  // Erasing a client that was refused, and so never inserted, does nothing. The lock also keeps a
  // client from being destroyed while reap_and_hang_up() is calling stop() on it.
  h.clients_.erase(&c);
}

// Uses a client of its own per call, so several threads may call it at once. The HTTP status is
// not looked at: any JSON object in the body is returned, and anything else becomes an empty
// object.
json Headless::invoke(const std::string& cmd, const json& args, int timeout_s) {
  if (base_.empty()) return json::object();
  httplib::Client c(base_);
  c.set_read_timeout(timeout_s, 0);
  const Talking talking(*this, c);
  if (!talking.allowed) return json::object();
  auto res = c.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  if (!res) return json::object();
  json body = json::parse(res->body, nullptr, false);
  return body.is_object() ? body : json::object();
}

// Pass an event_count() taken before the triggering request as from, and an event that arrives
// before this call is still found. pred runs with mu_ held, so it must not call events() or
// event_count(), which lock it too.
std::optional<Event> Headless::wait_event(const std::function<bool(const Event&)>& pred,
                                          std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < events_.size(); ++i)
      if (pred(events_[i])) {
        found = events_[i];
        return true;
      }
    // Checked after the search, so an event received before the program went away is still
    // returned.
    return dead_;
  });
  return found;
}

bool Headless::wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  bool held = false;
  // held keeps the last answer of pred, so a program that is gone ends the wait without counting
  // as success.
  cv_.wait_for(lock, limit, [&] { return (held = pred(events_)) || dead_; });
  return held;
}

std::vector<Event> Headless::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t Headless::event_count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::string Headless::output() const { return test::read_text(out_); }

Listing list_tree(const fs::path& root, const std::function<bool(const std::string&)>& skip) {
  Listing out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (skip && skip(rel)) {
      // Without this the walk would still go down into the skipped folder and list what lies below
      // it.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    // Looks at the entry itself, so a link is recorded with its target and not as the file or
    // folder it points to.
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l " + platform::utf8_of(fs::read_symlink(it->path()));
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else if (fs::is_regular_file(st)) {
      out[rel] = "f " + test::file_fingerprint(it->path()).value_or("?");
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// Equal listings give an empty string. With a and b wanted, and b changed, a missing and c new,
// the result is "- a", "~ b", "+ c", a line each; additions come last.
std::string diff_listing(const Listing& want, const Listing& got) {
  std::ostringstream s;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      s << "- " << k << "\n";
    else if (it->second != v)
      s << "~ " << k << "\n";
  }
  for (const auto& [k, v] : got)
    if (!want.count(k)) s << "+ " << k << "\n";
  return s.str();
}

}  // namespace tolvane::e2e
