/*
 * Gives tests their own surroundings: temporary folders, files with chosen properties, a changed
 * environment and a loopback HTTP server. Sandbox ties these together by making folders in a
 * TempDir, pointing the environment at them through an EnvOverride and resetting the launcher's
 * process-wide state on both sides of a test. EnvOverride holds one process-wide lock for its
 * whole life, so Sandboxes on different threads wait for each other. LoopbackServer listens on its
 * own thread and records requests under a mutex; its handlers must be registered before start().
 */
#include "support/support.hpp"

#include <httplib.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/private_temp.hpp"

namespace tolvane::test {

namespace {

// Recursive so that one thread can nest overrides, for example an EnvOverride inside a Sandbox.
// The function-local static is made at first use, whatever order static objects are set up in.
std::recursive_mutex& env_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

// Tests sometimes take permissions away to provoke failures; give them back so the folder can go.
void restore_permissions(const fs::path& root) {
  std::error_code ec;
  // The root comes first, since the iterator cannot open a folder it may not read. In the loop
  // each folder gets its permissions back before increment() steps into it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // Setting permissions follows a link and would change its target, which may lie outside root.
    if (it->is_symlink(e2)) continue;
    if (it->is_directory(e2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
  }
}

// The value is unused; its initializer puts the tools on the PATH while static objects are set up,
// before the tests run.
const bool shipped_tools_on_path = (put_shipped_tools_on_path(), true);

}  // namespace

TempDir::TempDir() {
  std::string error;
  auto made = platform::make_private_temp_dir("tolvane-test-", platform::temp_folder(), &error);
  if (!made) throw std::runtime_error("cannot make a temporary folder: " + error);
  path_ = *made;
}

TempDir::~TempDir() {
  // The platform's delete: the C++ library's enters a junction and empties what it names.
  std::error_code ec;
  // Most folders go at the first try; permissions are repaired only after a failure, and an error
  // on the second try is ignored because a destructor should not throw.
  if (platform::remove_tree(path_, ec)) return;
  restore_permissions(path_);
  platform::remove_tree(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + platform::utf8_of(p));
  return p;
}

void put_read_only_file(const fs::path& p, std::string_view content) {
  std::error_code ec;
  // The mode applies to later opens, so the handle that creates the file can still write the
  // content into it.
  platform::File file = platform::create_exclusive(p, 0444, ec);
  if (!file.is_open() || !file.write_all(content.data(), content.size()) || !file.close())
    throw std::runtime_error("cannot make the read-only file " + platform::utf8_of(p));
  // 0222 are the three write bits: a mode of 0444 passes, 0644 throws.
  if ((mode_of(p) & 0222) != 0) throw std::runtime_error(platform::utf8_of(p) + " was not made read-only");
}

unsigned mode_of(const fs::path& p) {
  const auto st = platform::stat_file(p, /*follow_link=*/true);
  if (!st) throw std::runtime_error("cannot look at " + platform::utf8_of(p));
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  return st->mode & 07777;
}

std::uint64_t file_id_of(const fs::path& p) {
  const auto stamp = platform::file_stamp(p, /*follow_link=*/true);
  return stamp ? stamp->file_id : 0;
}

bool links_possible() {
  if (!kOnWindows) return true;
  // Tried once and remembered for the whole program. The link's target need not exist.
  static const bool possible = [] {
    TempDir probe;
    std::error_code ec;
    fs::create_symlink(probe / "target", probe / "link", ec);
    return !ec;
  }();
  return possible;
}

bool folder_links_possible() {
  static const bool possible = [] {
    TempDir probe;
    fs::create_directory(probe / "target");
    return make_folder_link(probe / "target", probe / "link");
  }();
  return possible;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives "" and no error, so callers cannot tell it from an empty
  // one.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void edit_keeping_size_and_time(const fs::path& p, const std::string& text) {
  const auto before = platform::file_stamp(p, /*follow_link=*/true);
  if (!before) throw std::runtime_error("no file to edit: " + platform::utf8_of(p));
  const auto modified = modified_time(p);
  fs::path probe = p;
  // The probe lies beside the file so that its times come from the same file system's clock.
  probe += ".clock-probe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ofstream(probe, std::ios::binary | std::ios::trunc) << "x";
    const auto st = platform::file_stamp(probe, /*follow_link=*/true);
    // Strictly later is needed: if the file changed at 1000 and the probe also shows 1000, an edit
    // now could get the same change time, so the loop writes again.
    if (st && st->changed_ns > before->changed_ns) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the change-time clock never moved");
  }
  fs::remove(probe);
  {
    // in with out opens the existing file without emptying it, so it stays the same file. A text
    // shorter than the old one would leave the old tail in place.
    std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out << text;
  }
  // Must follow the closing brace above: closing the stream writes the buffered text, which would
  // move the modification time again.
  set_modified_time(p, modified);
}

// The lock is taken before any variable is read and is released after the destructor's body, so
// the restore is covered too. It must be destroyed on the thread that made it.
EnvOverride::EnvOverride(std::map<std::string, std::optional<std::string>> vars) : lock_(env_mutex()) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv. nullopt records that the variable was unset, so the destructor unsets it again.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    platform::set_env(name, value);
  }
}

EnvOverride::~EnvOverride() {
  for (const auto& [name, value] : saved_) platform::set_env(name, value);
}

CommaDecimalLocale::CommaDecimalLocale() {
  // A null result means the locale is not installed and leaves the current one unchanged.
  available_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

CommaDecimalLocale::~CommaDecimalLocale() { std::setlocale(LC_ALL, "C"); }

Sandbox::Sandbox(std::optional<std::string> api_url) {
  const fs::path home = dir_.path() / "home";
  const fs::path roaming = dir_.path() / "AppData" / "Roaming";
  const fs::path local = dir_.path() / "AppData" / "Local";
  fs::create_directories(home);
  fs::create_directories(roaming);
  fs::create_directories(local);
  env_ = std::make_unique<EnvOverride>(std::map<std::string, std::optional<std::string>>{
      {"APPDATA", platform::utf8_of(roaming)},
      {"LOCALAPPDATA", platform::utf8_of(local)},
      {"HOME", platform::utf8_of(home)},
      {"USERPROFILE", platform::utf8_of(home)},
      {"XDG_DOCUMENTS_DIR", std::nullopt},
      {"XDG_CONFIG_HOME", platform::utf8_of(dir_.path() / "config")},
      {"TOLVANE_REGISTRY", platform::utf8_of(dir_.path() / "registry.json")},
      // A program the test starts (tolvane-headless) inherits this; on Windows it is the only
      // way to keep that program's Documents and base folder in the sandbox: the system's known
      // folders ignore USERPROFILE.
      {"TOLVANE_USER_FOLDERS", platform::utf8_of(home)},
      {"API_URL", api_url},
  });
  platform::redirect_user_folders_for_tests(home);
  store_reset_for_tests();
  reset_stored_folder_warnings_for_tests();
  reset_global_app_handle_for_tests();
  file_hash_cache_reset_for_tests();
}

Sandbox::~Sandbox() {
  store_reset_for_tests();
  reset_stored_folder_warnings_for_tests();
  reset_global_app_handle_for_tests();
  file_hash_cache_reset_for_tests();
  platform::redirect_user_folders_for_tests(std::nullopt);
  // Comes last because it releases the environment lock: until then no other thread's Sandbox can
  // start while the shared state is being reset. The folder itself goes afterwards, with dir_.
  env_.reset();
}

fs::path Sandbox::data_dir() const { return dir_.path() / "AppData" / "Roaming" / "Tolvane Launcher"; }

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  // Recorded before routing, so a request is visible as soon as its answer reaches the client.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req.method + " " + req.target);
    // Unhandled lets the request go on to the handlers the test registered.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() {
  if (thread_) {
    // The thread uses server_, so it is stopped and joined before the members are destroyed. A
    // server that was never started has no thread, and this is skipped.
    server_->stop();
    thread_->join();
    delete thread_;
    thread_ = nullptr;
  }
}

httplib::Server& LoopbackServer::server() { return *server_; }

std::string fingerprint_of(std::string_view bytes) {
  std::ostringstream s;
  // The size is written before std::hex and so stays decimal: 26 bytes begin with "26 ". std::hash
  // promises equal results only within one run, so fingerprints are not for storing.
  s << bytes.size() << " " << std::hex << std::hash<std::string_view>{}(bytes);
  return s.str();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Checked before the time, so cond runs at least once even with a deadline of zero.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LoopbackServer::start() {
  if (thread_) return;
  // Bound on the caller's thread, so port() and url() are right as soon as start() returns; before
  // that the port is 0.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = new std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("loopback server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void trickle(httplib::Response& res) {
  // offset counts the bytes already sent, one every 100 ms, so 1200 of them take 120 seconds.
  // Returning false breaks off the answer, also when the client has gone and the write fails.
  res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
    // Two minutes at most: a client that never gives up must not hold the server's stop.
    if (offset >= 1200 || !sink.write("x", 1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  });
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
  // The server adds to seen_ from its own threads, so the list is copied under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

}  // namespace tolvane::test
