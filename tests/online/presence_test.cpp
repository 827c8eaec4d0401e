// Rich presence: the activity built from the status answer, and the loop against a fake Discord
// client listening where the launcher looks (a Unix socket in a temporary runtime folder, the
// named pipe on Windows).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "online/presence.hpp"
#include "presence_fake_discord.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PresenceActivity, StateAndPartyFromTheStatus) {
  struct Case {
    const char* what;
    json status;
    std::optional<json> server;
    std::string state;
    json party;  // null: none
  };
  const std::string offline = translate("presence.offline");
  const std::vector<Case> cases = {
      {"0 players, no maximum", {{"status", "online"}, {"players", 0}}, json{{"id", "a"}}, "0/1200 players online", nullptr},
      {"150 of 100", {{"status", "online"}, {"players", 150}}, json{{"maxPlayers", 100}}, "150/100 players online",
       {{"id", "tolvane"}, {"size", {100, 100}}}},
      {"no server entry", {{"status", "online"}, {"players", 3}}, std::nullopt, "3/1200 players online",
       {{"id", "tolvane"}, {"size", {3, 1200}}}},
      {"a fraction", {{"status", "online"}, {"players", 1.5}}, std::nullopt, offline, nullptr},
      {"negative", {{"status", "online"}, {"players", -1}}, std::nullopt, offline, nullptr},
      {"a text", {{"status", "online"}, {"players", "5"}}, std::nullopt, offline, nullptr},
      {"missing", {{"status", "online"}}, std::nullopt, offline, nullptr},
      {"not online", {{"status", "offline"}, {"players", 5}}, std::nullopt, offline, nullptr},
      {"no answer", nullptr, std::nullopt, offline, nullptr},
      {"maximum with a fraction", {{"status", "online"}, {"players", 2}}, json{{"maxPlayers", 10.5}},
       "2/1200 players online", {{"id", "tolvane"}, {"size", {2, 1200}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json a = presence_activity(c.status, c.server, 1700000000);
    EXPECT_EQ(a["state"], c.state);
    EXPECT_EQ(a.contains("party") ? a["party"] : json(), c.party);
    EXPECT_EQ(a["details"], "Playing Tolvane");
    EXPECT_EQ(a["timestamps"], json({{"start", 1700000000}}));
    EXPECT_EQ(a["assets"], json({{"large_image", "tolvane"},
                                 {"large_text", "Tolvane RP"},
                                 {"small_image", "tolvanelogoofficial"},
                                 {"small_text", "Tarvo"}}));
    EXPECT_EQ(a["buttons"], json::array({{{"label", "Website"}, {"url", WEBSITE_URL_PLACEHOLDER}}}));
    EXPECT_FALSE(a.contains("type") || a.contains("secrets"));
  }
}

TEST(PresenceActivity, WebsiteFromTheEnvironmentOnlyWhenSafe) {
  test::EnvOverride env(std::map<std::string, std::optional<std::string>>{{"TOLVANE_WEBSITE_URL", "http://evil.example"}});
  EXPECT_FALSE(presence_activity(nullptr, std::nullopt, 0).contains("buttons"));
}

TEST(PresenceFrame, HeaderIsOpcodeAndLengthLittleEndian) {
  const std::string frame = encode_ipc_frame(1, json{{"a", 1}});
  ASSERT_EQ(frame.size(), 8u + 7u);
  EXPECT_EQ(frame.substr(0, 8), std::string("\x01\x00\x00\x00\x07\x00\x00\x00", 8));
  EXPECT_EQ(frame.substr(8), "{\"a\":1}");
}

class PresenceLoop : public ::testing::Test {
 protected:
  PresenceLoop() : runtime(sandbox.root() / "run"), status_server() {
    fs::create_directories(runtime);
    fs::create_directories(sandbox.data_dir());
    status_server.server().Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "online", "players": 42})", "application/json");
      std::lock_guard lock(status_mu);
      ++status_requests;
      status_cv.notify_all();
    });
    status_server.start();
    env = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"API_URL", status_server.url()},
        {"TOLVANE_DISCORD_APP_ID", "1234567890123456789"}});
    EXPECT_TRUE(store_set("cachedServers", json::array({{{"id", "tolvane"}, {"maxPlayers", 100}}})));
    set_presence_interval_for_tests(std::chrono::hours(1));  // cycles run when poked, never on their own
    install_presence_hook();
  }
  ~PresenceLoop() override {
    set_presence_allowed(false);
    EXPECT_TRUE(presence_wait_stopped_for_tests(60s));
    set_presence_allowed_hook(nullptr);
  }

  // No runtime folder of the user's own: the endpoints are looked for in the temporary folder.
  void use_the_shared_temporary_folder() {
    env.reset();
    env = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"TMPDIR", runtime.string()},
        {"API_URL", status_server.url()},
        {"TOLVANE_DISCORD_APP_ID", "1234567890123456789"}});
  }

#ifndef _WIN32
  // A listener at the first endpoint bound as this user and listening as nobody (it takes root):
  // the launcher, once allowed, connects and sends it nothing.
  void expect_nothing_sent_to_another_users_listener() {
    const std::string endpoint = (runtime / "discord-ipc-0").string();
    std::error_code gone;
    fs::remove(runtime / "discord-ipc-0", gone);  // an earlier listener's
    sockaddr_un addr{};
    ASSERT_LT(endpoint.size(), sizeof addr.sun_path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls here: the test's other threads do not exist in the child.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
        ::_exit(1);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      // Each connection reports whether anything arrived before it closed.
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) ::_exit(1);
        char buf[64];
        const char got = ::read(c, buf, sizeof buf) > 0 ? 1 : 0;
        if (::write(report[1], &got, 1) != 1) ::_exit(1);
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    if (listening) {
      set_presence_allowed(true);
      presence_poke_for_tests();
      ASSERT_EQ(::read(report[0], &byte, 1), 1) << "the launcher never connected";
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(report[0]);
    ASSERT_TRUE(listening);
    EXPECT_EQ(byte, 0) << "the launcher wrote to another user's listener";
  }
#endif

  void run_cycles(std::uint64_t n) {
    const std::uint64_t target = presence_cycles() + n;
    test::eventually([&] {
      presence_poke_for_tests();
      return presence_cycles() >= target;
    });
    ASSERT_GE(presence_cycles(), target);
  }

  std::vector<std::string> presence_log() {
    std::vector<std::string> out;
    std::ifstream in(sandbox.data_dir() / "install.log");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[presence] ", 0) == 0) out.push_back(line);
    return out;
  }

  bool wait_status_requests(int n) {
    std::unique_lock lock(status_mu);
    return status_cv.wait_for(lock, 30s, [&] { return status_requests >= n; });
  }

  std::mutex status_mu;
  std::condition_variable status_cv;
  int status_requests = 0;
  test::Sandbox sandbox;
  fs::path runtime;
  test::LoopbackServer status_server;
  std::unique_ptr<test::EnvOverride> env;
};

TEST_F(PresenceLoop, DiscordAppearingLaterGetsTheActivity) {
  set_presence_allowed(true);
  run_cycles(2);  // nothing listens yet: no error, the loop keeps trying
  EXPECT_TRUE(presence_loop_alive());

  test::FakeDiscord discord(test::discord_endpoint(runtime));
  run_cycles(1);
  ASSERT_TRUE(discord.wait([](const auto& f) { return !test::activities(f).empty(); }));
  const auto frames = discord.frames();
  EXPECT_EQ(frames[0].first, 0u);
  EXPECT_EQ(frames[0].second, json({{"client_id", "1234567890123456789"}, {"v", 1}}));
  const json activity = test::activities(frames).front();
  EXPECT_EQ(activity["state"], "42/100 players online");
  EXPECT_EQ(activity["party"]["size"], json({42, 100}));

  // Off: the activity is cleared and the connection closed at once, not after the pause.
  set_presence_allowed(false);
  ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  ASSERT_TRUE(discord.wait([](const auto& f) { return !f.empty() && f.back().first == 2u; }));
  EXPECT_TRUE(test::activities(discord.frames()).back().is_null());
  EXPECT_EQ(presence_log(), (std::vector<std::string>{"[presence] started", "[presence] stopped"}));
}

TEST_F(PresenceLoop, StopThenStartLeavesOneLoop) {
  for (int i = 0; i < 20; ++i) {
    set_presence_allowed(true);
    set_presence_allowed(false);
    set_presence_allowed(true);
    run_cycles(1);
  }
  set_presence_allowed(false);
  ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  // One loop at a time: "started" and "stopped" alternate, never two starts in a row.
  const auto lines = presence_log();
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], i % 2 == 0 ? "[presence] started" : "[presence] stopped") << i;
}

TEST_F(PresenceLoop, SettingOffKeepsItStoppedAndOnStartsItAgain) {
  EXPECT_TRUE(store_set("discordPresence", false));
  set_presence_allowed(true);
  EXPECT_FALSE(presence_loop_alive());
  // The settings command calls the switch again with the last allowed value.
  EXPECT_TRUE(store_set("discordPresence", true));
  set_presence_allowed(PRESENCE_ALLOWED.load());
  EXPECT_TRUE(presence_loop_alive());
  EXPECT_TRUE(store_set("discordPresence", "true"));
  set_presence_allowed(PRESENCE_ALLOWED.load());
  EXPECT_TRUE(presence_wait_stopped_for_tests(60s)) << "only the JSON value true counts as on";
}

// A peer on the IPC socket that is not the Discord client: one that takes the connection and
// then stays silent or pings without end, or one whose queue is full so a connect never lands.
class HostilePeer {
 public:
  enum class Mode { Silent, PingFlood, NeverAccepts };
  HostilePeer(const fs::path& endpoint, Mode mode) : server_(endpoint, mode == Mode::NeverAccepts), mode_(mode) {
    if (mode != Mode::NeverAccepts) thread_ = std::thread([this] { serve(); });
  }
  ~HostilePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the launcher's handshake has arrived.
  bool wait_handshake() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return handshakes_ > 0; });
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void serve() {
    while (!stop_) {
      if (!server_.accept(20ms)) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      char header[8];
      if (server_.read_exact(header, sizeof header)) {
        std::uint32_t len = 0;
        std::memcpy(&len, header + 4, 4);
        std::string body(len, '\0');
        (void)server_.read_exact(body.data(), len);
        std::lock_guard lock(mu_);
        ++handshakes_;
        cv_.notify_all();
      }
      const std::string ping = encode_ipc_frame(3, json{{"ping", 1}});
      char drain[4096];
      while (!stop_) {
        if (mode_ == Mode::PingFlood) {
          if (!server_.write(ping)) break;
          if (server_.readable(0ms) && server_.read_some(drain, sizeof drain) == 0) break;
        } else if (server_.readable(20ms) && server_.read_some(drain, sizeof drain) == 0) {
          break;
        }
      }
      server_.drop_peer();
    }
  }

  test::LocalStreamServer server_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  int handshakes_ = 0;
};

// A stop reaches the loop wherever it waits on the peer: far sooner than any IPC deadline.
TEST_F(PresenceLoop, AStopEndsTheLoopWhateverThePeerDoes) {
  struct Case {
    const char* what;
    HostilePeer::Mode mode;
  };
  for (const Case c : {Case{"silent after the handshake", HostilePeer::Mode::Silent},
                       Case{"pinging without end", HostilePeer::Mode::PingFlood},
                       Case{"never accepting", HostilePeer::Mode::NeverAccepts}}) {
    SCOPED_TRACE(c.what);
    HostilePeer peer(test::discord_endpoint(runtime), c.mode);
    int asked_before = 0;
    {
      std::lock_guard lock(status_mu);
      asked_before = status_requests;
    }
    set_presence_allowed(true);
    if (c.mode == HostilePeer::Mode::NeverAccepts) {
      // Once the status is answered, the cycle goes on to the connect.
      ASSERT_TRUE(wait_status_requests(asked_before + 1));
    } else {
      ASSERT_TRUE(peer.wait_handshake());
    }
    const auto asked = std::chrono::steady_clock::now();
    set_presence_allowed(false);
    ASSERT_TRUE(presence_wait_stopped_for_tests(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  }
}

// A peer that pings without end costs one cycle: the connection is dropped and the loop goes on.
TEST_F(PresenceLoop, APeerThatOnlyPingsIsDropped) {
  HostilePeer peer(test::discord_endpoint(runtime), HostilePeer::Mode::PingFlood);
  set_presence_allowed(true);
  run_cycles(2);
  EXPECT_GE(peer.connections(), 2);
}

// Only a socket of this user's is taken for the Discord client: in the shared temporary folder,
// and in the user's private runtime folder too, where an account that could write there once may
// have left one.
TEST_F(PresenceLoop, OnlyTheUsersOwnSocketIsTriedInAnyFolder) {
  TOLVANE_SKIP_ON_WINDOWS("Windows has no shared folder for the Discord endpoint: the client's pipe names are the system's");
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the shared temporary folder" : "the private runtime folder");
    if (shared)
      use_the_shared_temporary_folder();
    else
      fs::permissions(runtime, fs::perms::owner_all);
    test::FakeDiscord discord(runtime / "discord-ipc-0");
    if (!test::give_to_another_user(runtime / "discord-ipc-0")) GTEST_SKIP() << "giving the socket to another user needs root";
    set_presence_allowed(true);
    run_cycles(2);
    EXPECT_TRUE(discord.frames().empty()) << "a socket of another user was used";

    ASSERT_TRUE(test::take_back(runtime / "discord-ipc-0"));
    run_cycles(1);
    EXPECT_TRUE(discord.wait([](const auto& f) { return !test::activities(f).empty(); }));
    set_presence_allowed(false);
    ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  }
}

// XDG_RUNTIME_DIR is private only when it is the user's own folder of mode 0700; any other is
// looked at as a shared one, where an endpoint that is a link (here to a real listener of the
// user's) is never tried. A mode stands for "another account can write here".
TEST_F(PresenceLoop, ARuntimeFolderOpenToOthersGetsTheSharedFoldersChecks) {
  TOLVANE_SKIP_ON_WINDOWS("the Discord client's pipe names are the system's there");
  const fs::path real = sandbox.root() / "real";
  fs::create_directories(real);
  test::FakeDiscord discord(real / "discord-ipc-0");
  fs::create_symlink(real / "discord-ipc-0", runtime / "discord-ipc-0");
  set_presence_allowed(true);
  using P = fs::perms;
  const std::vector<std::pair<P, bool>> cases = {
      {P::all, false},
      {P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, false},
      {P::owner_all, true},  // last: once connected the connection stays
  };
  for (const auto& [mode, private_folder] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    fs::permissions(runtime, mode);
    run_cycles(2);
    if (private_folder)
      EXPECT_TRUE(discord.wait([](const auto& f) { return !test::activities(f).empty(); }));
    else
      EXPECT_TRUE(discord.frames().empty()) << "a link in a runtime folder open to others was followed";
  }
}

#ifndef _WIN32
// Sets or clears (empty entries) a path's access ACL with the system's own tool, as a player may on
// a folder of their own.
void set_acl(const fs::path& path, const std::string& entries, const fs::path& log) {
  const std::vector<std::string> args = entries.empty() ? std::vector<std::string>{"-b", "--", path.string()}
                                                        : std::vector<std::string>{"-m", entries, "--", path.string()};
  test::ChildProcess tool("setfacl", args, log, log);
  ASSERT_TRUE(tool.started());
  ASSERT_EQ(tool.wait_exit(std::chrono::seconds(60)), 0) << entries << ": " << test::read_text(log);
}

// A runtime folder of the user's own (0700) below a folder another account may change (by its
// mode, or by an ACL entry the player gave that account) is no private folder: the other account
// could rename it away and put its own in its place between the look and each connect. It gets the
// shared folder's checks, where an endpoint that is a link is never tried; once the folder above is
// closed, it is private.
TEST_F(PresenceLoop, ARuntimeFolderBelowAFolderOpenToOthersGetsTheSharedFoldersChecks) {
  const fs::path real = sandbox.root() / "real";
  fs::create_directories(real);
  test::FakeDiscord discord(real / "discord-ipc-0");
  const fs::path above = sandbox.root() / "shared";
  const fs::path own = above / "run";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all);
  fs::permissions(above, fs::perms::owner_all);
  fs::create_symlink(real / "discord-ipc-0", own / "discord-ipc-0");
  test::EnvOverride runtime_dir(std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", own.string()}});
  const fs::path log = sandbox.root() / "setfacl.txt";
  const std::string other = ::getpwuid(65534)->pw_name;
  struct Case {
    const char* what;
    std::function<void()> open, close;
  };
  const std::vector<Case> cases = {
      {"writable by every account", [&] { fs::permissions(above, fs::perms::all); },
       [&] { fs::permissions(above, fs::perms::owner_all); }},
      {"an ACL entry for another account", [&] { set_acl(above, "u:" + other + ":rwx", log); },
       [&] { set_acl(above, "", log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.open());
    const std::size_t frames_before = discord.frames().size();
    set_presence_allowed(true);
    run_cycles(2);
    EXPECT_EQ(discord.frames().size(), frames_before) << "a link in a runtime folder below a folder open to others was followed";
    ASSERT_NO_FATAL_FAILURE(c.close());
    run_cycles(1);
    EXPECT_TRUE(discord.wait([&](const auto& f) {
      return f.size() > frames_before &&
             !test::activities({f.begin() + static_cast<std::ptrdiff_t>(frames_before), f.end()}).empty();
    }));
    // The next case starts unconnected.
    set_presence_allowed(false);
    ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  }
}
#endif

#ifndef _WIN32
// The socket's entry can be swapped between the launcher's look and its connect: an entry of this
// user's whose listener runs as another user (bound as this user, listening as nobody) gets nothing,
// in the shared temporary folder and in the private runtime folder alike.
TEST_F(PresenceLoop, ASocketListenedToByAnotherUserGetsNothingInAnyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the shared temporary folder" : "the private runtime folder");
    if (shared)
      use_the_shared_temporary_folder();
    else
      fs::permissions(runtime, fs::perms::owner_all);
    expect_nothing_sent_to_another_users_listener();
    set_presence_allowed(false);
    ASSERT_TRUE(presence_wait_stopped_for_tests(60s));
  }
}
#endif

}  // namespace
}  // namespace tolvane
