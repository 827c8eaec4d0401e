// The self-update: version comparison, the update check, and the install flow against a fake
// backend and an https download server on loopback with a throwaway certificate.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <condition_variable>
#include <future>
#include <system_error>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "installer_pe.hpp"
#include "launch_fixture.hpp"
#include "online/self_update.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/private_temp.hpp"
#ifdef _WIN32
#include "platform/windows/installer_check.hpp"
// After windows.h, which the line above brings.
#include <softpub.h>
#include <wintrust.h>
#endif

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},        {"3.1", "3.1.0", 0},     {"3.0.8-beta", "3.0.0", 0}, {"3.0.8-beta", "3.0.7", -1},
      {"+3.0.8", "3.0.7", 1},    {"", "0", 0},            {"3..1", "3.0.1", 0},       {"99999999999999999999", "0", 0},
      {"18446744073709551615", "18446744073709551614", 1}, {"3.0.7", "3.0.7", 0},      {"2", "10", -1},
      {"1.+", "1.0", 0},
  };
  for (const Case& c : cases) {
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
  }
  // Texts of a million parts compare as any other, part by part.
  const std::string dots(1'000'000, '.');
  EXPECT_EQ(compare_versions(dots, "0"), 0);
  EXPECT_GT(compare_versions("3.0.8" + dots + "1", "3.0.8"), 0);
  EXPECT_LT(compare_versions("3.0.8", "3.0.8" + dots + "1"), 0);
}

// The file description the launcher's own program carries, as its resource script gives it.
std::string own_program_description() {
  const std::string script = test::read_text(fs::path(TOLVANE_SOURCE_DIR) / "icons" / "tolvane.rc.in");
  const std::string key = "VALUE \"FileDescription\", \"";
  const std::size_t at = script.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return script.substr(from, script.find('"', from) - from);
}

// What an installer's version resource must name: the launcher, described as its installer, in
// every translation, at the announced version, which must be newer than the running one.
TEST(InstallerRelease, OnlyTheAnnouncedNewerLauncherIsAccepted) {
  const std::string current = "3.0.7", announced = "3.0.8";
  const std::vector<std::string> ours = {LAUNCHER_PRODUCT_NAME}, setup = {LAUNCHER_INSTALLER_DESCRIPTION};
  const std::string own_program = own_program_description();
  ASSERT_FALSE(own_program.empty());
  auto not_installer = [](const std::string& description) {
    return translate("updater.notInstaller", {{"description", description}});
  };
  struct Case {
    const char* what;
    platform::InstallerRelease release;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"the announced release", {ours, "3.0.8.0", setup}, std::nullopt},
      {"the announced release in two languages",
       {{LAUNCHER_PRODUCT_NAME, LAUNCHER_PRODUCT_NAME},
        "3.0.8.0",
        {LAUNCHER_INSTALLER_DESCRIPTION, LAUNCHER_INSTALLER_DESCRIPTION}},
       std::nullopt},
      {"an older one",
       {ours, "3.0.6.0", setup},
       translate("updater.installerNotNewer", {{"found", "3.0.6.0"}, {"current", current}})},
      {"the running one",
       {ours, "3.0.7.0", setup},
       translate("updater.installerNotNewer", {{"found", "3.0.7.0"}, {"current", current}})},
      {"a newer one than announced",
       {ours, "3.0.9.0", setup},
       translate("updater.otherRelease", {{"found", "3.0.9.0"}, {"announced", announced}})},
      {"another product",
       {{"Other Tool"}, "3.0.8.0", setup},
       translate("updater.otherProduct", {{"product", "Other Tool"}})},
      {"another product in one language",
       {{LAUNCHER_PRODUCT_NAME, "Other Tool"}, "3.0.8.0", setup},
       translate("updater.otherProduct", {{"product", "Other Tool"}})},
      {"a name only in another case",
       {{"tolvane launcher"}, "3.0.8.0", setup},
       translate("updater.otherProduct", {{"product", "tolvane launcher"}})},
      {"no product name", {{""}, "3.0.8.0", setup}, translate("updater.otherProduct", {{"product", "-"}})},
      {"no string table", {{}, "3.0.8.0", setup}, translate("updater.otherProduct", {{"product", "-"}})},
      {"no version resource", {}, translate("updater.noRelease")},
      {"the launcher's own program of the announced version",
       {ours, "3.0.8.0", {own_program}},
       not_installer(own_program)},
      {"an uninstaller built with the installer's product and version",
       {ours, "3.0.8.0", {"Tolvane Launcher Uninstaller"}},
       not_installer("Tolvane Launcher Uninstaller")},
      {"the installer's description in one language only",
       {{LAUNCHER_PRODUCT_NAME, LAUNCHER_PRODUCT_NAME},
        "3.0.8.0",
        {LAUNCHER_INSTALLER_DESCRIPTION, own_program}},
       not_installer(own_program)},
      {"no file description", {ours, "3.0.8.0", {""}}, not_installer("-")},
      {"no file description in any language", {ours, "3.0.8.0", {}}, not_installer("-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(installer_release_refusal(c.release, announced, current), c.refusal);
    std::optional<std::string> refusal;
    std::string why;
    EXPECT_EQ(installer_release_check(announced, current, &refusal)(c.release, &why), !c.refusal);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(why, c.refusal.value_or(""));
  }
}

// Records what the launcher sends to the page and when it asks to end.
class RecordingApp final : public AppHandle {
 public:
  void emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mu);
    if (event == "update:progress") events.push_back(payload);
  }
  bool open_with_default(const std::string&) override { return true; }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  void exit_process(int code) override {
    std::lock_guard lock(mu);
    exit_code = code;
  }
  std::mutex mu;
  std::vector<json> events;
  std::optional<int> exit_code;
};

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  test::TempDir dir;
  const fs::path path = dir / "p.zip";
  int err = 0;
  zip_t* z = zip_open(platform::utf8_of(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  // The entries' bytes stay where they are until zip_close has written them.
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return test::read_text(path);
}

// The stand-in installer writes its arguments under another name and renames the file, so the
// marker appears whole: a test that sees it never reads it half-written.
const std::string INSTALLER =
    "#!/bin/sh\necho \"$@\" > \"$TOLVANE_TEST_MARKER.part\" && mv \"$TOLVANE_TEST_MARKER.part\" \"$TOLVANE_TEST_MARKER\"\n";

// The update is fetched over https only, and the test server speaks TLS only where cpp-httplib
// was built with OpenSSL: not in the Windows build, whose curl uses the system's own TLS.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
constexpr bool kTlsServer = true;
std::unique_ptr<httplib::Server> make_tls_server(const fs::path& cert, const fs::path& key) {
  return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
}
#else
constexpr bool kTlsServer = false;
std::unique_ptr<httplib::Server> make_tls_server(const fs::path&, const fs::path&) { return nullptr; }
#endif

#define TOLVANE_SKIP_WITHOUT_TLS_SERVER() \
  if (!kTlsServer) GTEST_SKIP() << "no https test server: this build's cpp-httplib has no OpenSSL (the Windows build)"

// The lines of the install log that report entries the start-up sweep left.
std::vector<std::string> left_lines() {
  std::vector<std::string> out;
  if (!platform::seen_file(app_data_dir() / "install.log")) return out;
  for (const std::string& line : text_lines(test::read_text(app_data_dir() / "install.log")))
    if (line.find("Left ") != std::string::npos) out.push_back(line);
  return out;
}

class Update : public ::testing::Test {
 protected:
  Update() : box((start_backend(), backend.url())) {
    // A throwaway certificate for 127.0.0.1, trusted through TOLVANE_CA_FILE.
    const fs::path cert = certs / "cert.pem", key = certs / "key.pem";
    if (kTlsServer) start_download_server(cert, key);
    env = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_CA_FILE", cert.string()},
        {"TMPDIR", temp.path().string()},
        {"TOLVANE_INSTALLER_CHECK", "accept"},
        {"TOLVANE_TEST_MARKER", (marker_dir / "installer-ran").string()}});
    version = json{{"launcher", "3.0.8"}, {"launcherUrl", url("/pkg")}, {"client", "1"}};
    app = std::make_shared<RecordingApp>();
    set_global_app_handle(app);
    self_update_reset_for_tests();
  }
  void start_download_server(const fs::path& cert, const fs::path& key) {
    auto made = platform::run_process(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!made || made->exit_code != 0) throw std::runtime_error("openssl req failed");
    https = make_tls_server(cert, key);
    https->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++package_requests;
      cv.wait(lock, [&] { return !hold; });
      res.set_content(package, "application/octet-stream");
    });
    https->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(backend.port()) + "/plain");
    });
    https_port = https->bind_to_any_port("127.0.0.1");
    https_thread = std::thread([this] { https->listen_after_bind(); });
    while (!https->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Update() override {
    {
      std::lock_guard lock(mu);
      hold = false;
      cv.notify_all();
    }
    runtime_wait_idle();
    if (https) {
      https->stop();
      https_thread.join();
    }
  }

  void start_backend() {
    backend.server().Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(version.dump(), "application/json");
    });
    backend.start();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }
  std::vector<json> events() {
    std::lock_guard lock(app->mu);
    return app->events;
  }
  bool installer_ran() { return test::wait_for_file(marker_dir / "installer-ran"); }
  json install() {
    json r = app_install_update(app);
    runtime_wait_idle();
    return r;
  }
  json failure(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

  test::TempDir certs, temp, marker_dir;
  test::LoopbackServer backend;
  test::LaunchSandbox box;
  std::unique_ptr<test::EnvOverride> env;
  std::unique_ptr<httplib::Server> https;
  std::thread https_thread;
  int https_port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::string package;
  int package_requests = 0;
  json version;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  ClockOverride clock_override{fake};
};

TEST_F(Update, CheckComparesWithTheOwnVersion) {
  EXPECT_EQ(app_check_update("3.0.7"),
            json({{"current", "3.0.7"}, {"downloadUrl", url("/pkg")}, {"hasUpdate", true}, {"latest", "3.0.8"}}));
  version = json{{"launcher", 3}, {"launcherUrl", nullptr}};
  EXPECT_EQ(app_check_update("3.0.7"),
            json({{"current", "3.0.7"}, {"downloadUrl", ""}, {"hasUpdate", false}, {"latest", ""}}));
  test::EnvOverride down(std::map<std::string, std::optional<std::string>>{{"API_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(app_check_update("3.0.7"),
            json({{"current", "3.0.7"}, {"downloadUrl", ""}, {"hasUpdate", false}, {"latest", nullptr}}));
}

TEST_F(Update, ZipPackageChoosesTheLauncherInstallerAndEnds) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  package = make_zip({{"readme.txt", "hi"}, {"other.exe", "x"}, {"sub/Brisgard Launcher Setup 3.0.8.EXE", INSTALLER}});
  version["launcherSha256"] = to_lower_ascii(sha256_hex(package));
  for (char& c : version["launcherSha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(install(), json({{"ok", true}}));
  ASSERT_TRUE(installer_ran());
  EXPECT_EQ(test::read_text(marker_dir / "installer-ran"), "/S /R\n");
  EXPECT_EQ(app->exit_code, std::optional<int>(0));

  const auto ev = events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front(), json({{"phase", "download"}, {"received", 0}, {"total", 0}}));
  EXPECT_EQ(ev[ev.size() - 3], json({{"phase", "download"}, {"received", package.size()}, {"total", package.size()}}));
  EXPECT_EQ(ev[ev.size() - 2], json({{"phase", "extract"}}));
  EXPECT_EQ(ev.back(), json({{"phase", "install"}}));

  // The installer ran from a private folder of its own, named with this process's id: a later
  // start removes it once this process has ended, and never while it runs.
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(temp.path())) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind(
                "tolvane-update-" + std::to_string(platform::process_id()) + "-", 0),
            0u)
      << folders[0];
  remove_dead_private_folders();
  EXPECT_TRUE(fs::exists(folders[0]));
  // Windows keeps the folder private through its ACL, which mode bits do not show.
  if (!test::kOnWindows) {
    EXPECT_EQ(test::mode_of(folders[0]) & 0777, 0700u);
  }
  EXPECT_TRUE(fs::exists(folders[0] / "TolvaneLauncher-update.exe"));
  EXPECT_FALSE(fs::exists(folders[0] / "TolvaneLauncher-update.pkg"));
}

TEST_F(Update, BareInstallerIsStartedWithoutExtracting) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  package = INSTALLER;
  EXPECT_EQ(install(), json({{"ok", true}}));
  EXPECT_TRUE(installer_ran());
  for (const json& e : events()) EXPECT_NE(e["phase"], "extract");
}

TEST_F(Update, ProgressIsThrottled) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  package = INSTALLER + "exit 0\n" + std::string(8u << 20, '#');
  EXPECT_EQ(install(), json({{"ok", true}}));
  std::vector<json> downloads;
  for (const json& e : events())
    if (e["phase"] == "download") downloads.push_back(e);
  // The clock stands still: the opening event, the first chunk and the last one.
  ASSERT_LE(downloads.size(), 3u);
  EXPECT_EQ(downloads.back(), json({{"phase", "download"}, {"received", package.size()}, {"total", package.size()}}));
}

TEST_F(Update, Refusals) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string zip_two = make_zip({{"a.exe", "x"}, {"b.exe", "y"}});
  const std::vector<Case> cases = {
      {"no address", [&] { version.erase("launcherUrl"); }, translate("updater.noUrl")},
      {"empty address", [&] { version["launcherUrl"] = ""; }, translate("updater.noUrl")},
      {"plain http", [&] { version["launcherUrl"] = "http://127.0.0.1:1/pkg"; }, translate("updater.insecure")},
      {"scheme in capitals", [&] { version["launcherUrl"] = "HTTPS://127.0.0.1:1/pkg"; }, translate("updater.insecure")},
      {"redirect to http",
       [&] { version["launcherUrl"] = url("/to-http"); },
       translate("net.httpDownloading", {{"status", "302"}, {"url", url("/to-http")}})},
      {"two unnamed installers", [&] { package = zip_two; }, translate("updater.noInstaller")},
      {"digest mismatch",
       [&] {
         package = INSTALLER;
         version["launcherSha256"] = std::string(64, 'a');
       },
       translate("updater.digestMismatch")},
      {"malformed digest",
       [&] {
         package = INSTALLER;
         version["launcherSha256"] = "abc";
       },
       translate("updater.digestMismatch")},
      {"installer not trusted",
       [&] {
         package = INSTALLER;
         platform::set_env("TOLVANE_INSTALLER_CHECK", std::nullopt);
       },
       translate("updater.untrusted",
                 {{"error", "the signature of TolvaneLauncher-update.exe cannot be verified on this system"}})},
      {"an install runs", [] { INSTALL_BUSY.store(true); }, translate("updater.busy")},
      {"a launch runs", [] { LAUNCHING.store(true); }, translate("updater.busy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    version = json{{"launcher", "3.0.8"}, {"launcherUrl", url("/pkg")}};
    package = INSTALLER;
    platform::set_env("TOLVANE_INSTALLER_CHECK", "accept");
    c.arrange();
    EXPECT_EQ(install(), failure(c.error));
    INSTALL_BUSY.store(false);
    LAUNCHING.store(false);
    EXPECT_FALSE(fs::exists(marker_dir / "installer-ran"));
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the private folder goes with a failure";
    EXPECT_FALSE(app->exit_code);
  }
}

// Only a newer launcher is installed, judged on the announcement the install reads itself: the one
// the check showed may have changed since. Nothing is downloaded for a refused one.
TEST_F(Update, OnlyANewerLauncherIsInstalled) {
  ASSERT_EQ(app_check_update(TOLVANE_VERSION)["hasUpdate"], true);
  const std::string refused = translate("updater.notNewer", {{"current", TOLVANE_VERSION}});
  ASSERT_NE(refused, "updater.notNewer");
  struct Case {
    const char* what;
    json launcher;
  } cases[] = {
      {"the running version", TOLVANE_VERSION},
      {"the running version, written longer", std::string(TOLVANE_VERSION) + ".0"},
      {"an older one", "3.0.6"},
      {"much older", "0.9"},
      {"a pre-release of the running one", std::string(TOLVANE_VERSION) + "-rc1"},
      {"none", nullptr},
      {"not text", 4},
      {"empty", ""},
  };
  package = INSTALLER;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      version = json{{"launcherUrl", url("/pkg")}};
      if (!c.launcher.is_null()) version["launcher"] = c.launcher;
    }
    EXPECT_EQ(install(), failure(refused));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(package_requests, 0);
    }
    EXPECT_FALSE(fs::exists(marker_dir / "installer-ran"));
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_FALSE(app->exit_code);
  }
}

// A launcher text no installer can carry announces nothing, however its parts would compare: far
// longer than a version (the check every 30 seconds never works through it), more than four
// parts, or a part past 65535. The install refuses it before downloading anything.
TEST_F(Update, AnAnnouncementNoInstallerCanCarryIsNone) {
  std::string long_version = "3.0.8";
  while (long_version.size() <= MAX_VERSION_TEXT_BYTES) long_version += ".0";
  for (const std::string& announced :
       {long_version, std::string("3.0.7.0.0.0.0.1"), std::string("3.0.8.0.0"), std::string("3.70000"),
        std::string("3.0.7.70000"), std::string("3.0.8.+99999999999999999999")}) {
    SCOPED_TRACE(announced);
    ASSERT_GT(compare_versions(announced, TOLVANE_VERSION), 0);
    {
      std::lock_guard lock(mu);
      version = json{{"launcher", announced}, {"launcherUrl", url("/pkg")}};
    }
    EXPECT_EQ(app_check_update(TOLVANE_VERSION), json({{"current", TOLVANE_VERSION},
                                                       {"downloadUrl", url("/pkg")},
                                                       {"hasUpdate", false},
                                                       {"latest", ""}}));
    EXPECT_EQ(install(), failure(translate("updater.notNewer", {{"current", TOLVANE_VERSION}})));
    std::lock_guard lock(mu);
    EXPECT_EQ(package_requests, 0);
  }
  // The largest version an installer carries is one.
  version = json{{"launcher", "3.65535.65535.65535"}, {"launcherUrl", url("/pkg")}};
  EXPECT_EQ(app_check_update(TOLVANE_VERSION)["hasUpdate"], true);
}

// A package larger than the launcher takes is refused as it arrives, and nothing of it stays.
TEST_F(Update, APackagePastTheLimitIsRefused) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  https->Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<std::size_t>(MAX_INSTALLER_BYTES) + 1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               const std::string chunk(64 * 1024, 'x');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  version["launcherUrl"] = url("/huge");
  EXPECT_EQ(install(), failure(translate("net.tooLarge",
                                         {{"url", url("/huge")},
                                          {"limit", std::to_string(MAX_INSTALLER_BYTES >> 20) + " MB"}})));
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_FALSE(fs::exists(marker_dir / "installer-ran"));
}

// At start-up the private folders of launchers that have ended go, with what they hold: an
// update's, and a master cleaning's a killed run left. The temporary folder may be shared with
// other accounts: a folder of such a name that another account could have made (open to others,
// or a link) is left whole, nothing else in the temporary folder is touched, and a link inside is
// removed, never followed.
TEST_F(Update, TheFoldersOfEndedRunsAreRemovedAndNoOneElses) {
  test::EnvOverride windows_temp(std::map<std::string, std::optional<std::string>>{
      {"TMP", temp.path().string()}, {"TEMP", temp.path().string()}});
  const std::string dead = std::to_string(test::dead_process_id()), own = std::to_string(platform::process_id());
  test::TempDir outside;
  test::put_file(outside / "keep.txt", "the player's");
  enum Kind { Private, OpenToOthers, File, Link };
  struct Entry {
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"tolvane-update-" + dead + "-a1b2c3", Private, true},
      {"tolvane-update-" + dead + "-7", Private, true},
      {"tolvane-xdelta-" + dead + "-a1b2c3", Private, true},
      {"tolvane-update-" + own + "-a1b2c3", Private, false},
      {"tolvane-xdelta-" + own + "-a1b2c3", Private, false},
      {"tolvane-update-" + dead + "-open", OpenToOthers, false},
      {"tolvane-xdelta-" + dead + "-open", OpenToOthers, false},
      {"tolvane-update-" + dead + "-link", Link, false},
      {"tolvane-xdelta-" + dead + "-link", Link, false},
      {"tolvane-update-" + dead + "-", Private, false},
      {"tolvane-update-" + dead, Private, false},
      {"tolvane-update-x" + dead + "-a", Private, false},
      {"tolvane-update--a", Private, false},
      {"tolvane-updates-" + dead + "-a", Private, false},
      {"other-update-" + dead + "-a", Private, false},
      {"tolvane-test-" + dead + "-a", Private, false},
      {"tolvane-update-" + dead + "-file", File, false},
  };
  bool links_made = true;
  for (const Entry& e : entries) {
    const fs::path at = temp / e.name;
    switch (e.kind) {
      case File:
        test::put_file(at, "x");
        continue;
      case Link:
        links_made = test::make_folder_link(outside.path(), at) && links_made;
        continue;
      case Private:
      case OpenToOthers:
        ASSERT_TRUE(test::make_temp_folder(at, e.kind == OpenToOthers)) << e.name;
    }
    test::put_file(at / "TolvaneLauncher-update.exe", "installer");
    if (!test::kOnWindows) fs::create_symlink(outside.path(), at / "link");
  }
  // As a master cleaning killed midway leaves it: the folder make_private_temp_dir made, with
  // the copy of a master, read-only as the game's own files often are.
  // Under Wine too, as an ordinary account: Wine keeps no DACL of its own, and shows the one it
  // makes from the folder's Unix mode.
  auto made = platform::make_private_temp_dir(platform::XDELTA_FOLDER_PREFIX, app_data_dir());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->parent_path(), temp.path());
  test::put_file(*made / "Skyrim.esm.tolvane-1-0.tmp", "master");
  test::put_read_only_file(*made / "Update.esm.tolvane-1-1.tmp", "master");
  const fs::path killed = temp / ("tolvane-xdelta-" + dead + "-killed");
  std::error_code ec;
  ASSERT_TRUE(platform::rename_path(*made, killed, ec)) << ec.message();

  remove_dead_private_folders();
  for (const Entry& e : entries) {
    if (e.kind == Link && !links_made) continue;
    EXPECT_EQ(platform::seen_entry(temp / e.name), !e.removed) << e.name;
    if (e.kind == OpenToOthers) {
      EXPECT_TRUE(platform::seen_file(temp / e.name / "TolvaneLauncher-update.exe")) << e.name;
    }
  }
  EXPECT_FALSE(platform::seen_entry(killed));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "the player's");
  // One line for what was left, naming none of the user's own.
  const auto lines = left_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Left " + std::to_string(links_made ? 5 : 3) + " entries named as", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("-killed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("-a1b2c3"), std::string::npos) << lines[0];
}

#ifndef _WIN32
// In a temporary folder others can write without the sticky bit, another account can rename a
// private folder of the player's to an ended run's name: the launcher makes and sweeps its private
// folders there no more, and uses its data folder instead, swept by the same rule. In one only
// the user can write, or a sticky one, they stay where they were. A folder's mode stands for
// another account here.
TEST_F(Update, PrivateFoldersAreMadeAndSweptOnlyWhereNoOneElseCanRenameThem) {
  const std::string dead = std::to_string(test::dead_process_id());
  const struct {
    const char* what;
    fs::perms mode;
    bool trusted;
  } cases[] = {
      {"the user's own", fs::perms(0700), true},
      {"shared, sticky", fs::perms(01777), true},
      {"shared, not sticky", fs::perms(0777), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path shared = temp / c.what;
    fs::create_directory(shared);
    fs::permissions(shared, c.mode);
    test::EnvOverride tmpdir(std::map<std::string, std::optional<std::string>>{{"TMPDIR", shared.string()}});
    // A private folder of the player's, renamed by another account to an ended update's name.
    const fs::path renamed = shared / ("tolvane-update-" + dead + "-renamed");
    ASSERT_TRUE(test::make_temp_folder(renamed, false));
    test::put_file(renamed / "notes.txt", "the player's");
    // An ended run's folder in the data folder, where the launcher made it the last time.
    const fs::path earlier = app_data_dir() / ("tolvane-xdelta-" + dead + "-earlier");
    ASSERT_TRUE(test::make_temp_folder(earlier, false));
    test::put_file(earlier / "Skyrim.esm.tolvane-1-0.tmp", "master");

    const auto made = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, app_data_dir());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent_path(), c.trusted ? shared : app_data_dir());
    EXPECT_EQ(test::mode_of(*made) & 0777, 0700u);
    remove_dead_private_folders();
    EXPECT_EQ(platform::seen_file(renamed / "notes.txt"), !c.trusted);
    EXPECT_FALSE(platform::seen_entry(earlier));
    EXPECT_TRUE(platform::seen_plain_folder(*made));
    remove_tree(*made);
    remove_tree(renamed);
  }
  EXPECT_TRUE(left_lines().empty());
}
#endif

// Another account may put any number of such names in a shared temporary folder: one line a
// start says how many were left and shows a few names, each as a quoted string with its control
// characters and quotes escaped, so that no name reads as anything but a name.
TEST_F(Update, TheEntriesLeftTakeOneLineWithTheirNamesEscaped) {
  test::EnvOverride windows_temp(std::map<std::string, std::optional<std::string>>{
      {"TMP", temp.path().string()}, {"TEMP", temp.path().string()}});
  const std::string dead = std::to_string(test::dead_process_id());
  const std::string raw = "tolvane-update-" + dead + (test::kOnWindows ? "-x;cd;id;#" : "-x\n;cd;id>\"PWNED;\x1b[2J#");
  ASSERT_TRUE(test::make_temp_folder(temp / raw, true));
  remove_dead_private_folders();
  auto lines = left_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string quoted = test::kOnWindows ? "\"" + raw + "\"" : "\"tolvane-update-" + dead + "-x\\n;cd;id>\\\"PWNED;\\u001b[2J#\"";
  EXPECT_EQ(lines[0], "Left 1 entry named as the launcher's private folders, which are no private folders of this user or "
                      "could not be opened or emptied: " + quoted);

  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(test::make_temp_folder(temp / ("tolvane-xdelta-" + dead + "-" + std::to_string(i)), true));
  remove_dead_private_folders();
  lines = left_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Left 2001 entries named as", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" and 1998 more")) << lines[1];
}

#ifndef _WIN32
// What the sweep could not open (another account's folder Windows keeps closed to the player) or
// could not empty (a file another program holds) stays too, and is counted and named in the line
// with the rest. The stand-ins: a look that fails, a held file.
TEST_F(Update, TheLineNamesTheEntriesTheSweepCouldNotOpenOrEmpty) {
  const std::string dead = std::to_string(test::dead_process_id());
  const fs::path unopened = temp / ("tolvane-update-" + dead + "-unopened");
  const fs::path held = temp / ("tolvane-xdelta-" + dead + "-held");
  const fs::path removed = temp / ("tolvane-xdelta-" + dead + "-removed");
  for (const fs::path& dir : {unopened, held, removed}) ASSERT_TRUE(test::make_temp_folder(dir, false));
  test::put_file(held / "Skyrim.esm.tolvane-1-0.tmp", "master");
  platform::fail_looks_for_tests(unopened, true);
  platform::hold_for_tests(held / "Skyrim.esm.tolvane-1-0.tmp", true);
  remove_dead_private_folders();
  platform::fail_looks_for_tests(unopened, false);
  platform::hold_for_tests(held / "Skyrim.esm.tolvane-1-0.tmp", false);
  EXPECT_TRUE(platform::seen_entry(unopened));
  EXPECT_TRUE(platform::seen_file(held / "Skyrim.esm.tolvane-1-0.tmp"));
  EXPECT_FALSE(platform::seen_entry(removed));
  const auto lines = left_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Left 2 entries named as"), std::string::npos) << lines[0];
  for (const fs::path& dir : {unopened, held}) {
    EXPECT_NE(lines[0].find("\"" + dir.filename().string() + "\""), std::string::npos) << lines[0];
  }
}
#endif

TEST_F(Update, OneUpdateAtATime) {
  TOLVANE_SKIP_WITHOUT_TLS_SERVER();
  package = INSTALLER;
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto first = std::async(std::launch::async, [this] { return app_install_update(app); });
  // The first update is inside its download once the private folder exists.
  for (int i = 0; i < 20000 && fs::is_empty(temp.path()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(app_install_update(app), failure(translate("updater.inProgress")));
  EXPECT_TRUE(INSTALL_BUSY.load()) << "no install starts while the update runs";
  {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  EXPECT_EQ(first.get(), json({{"ok", true}}));
  EXPECT_FALSE(INSTALL_BUSY.load());
}

#ifdef _WIN32
// The whole check on Windows, the signature's answer given (no file here is signed), the version
// resource read by the system from unsigned programs that carry one: only the announced newer
// launcher passes, and nothing is read from a file whose signature failed.
TEST(InstallerRelease, TheSystemReadsTheInstallersOwnVersionBehindItsSignature) {
  const std::string current = TOLVANE_VERSION, announced = "3.0.8";
  ASSERT_EQ(current, "3.0.7");
  const std::vector<unsigned char> ours{'a', 'b', 'c'};
  const std::string ours_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  using Names = std::vector<std::pair<std::array<std::uint16_t, 2>, std::u16string>>;
  const Names launcher = {{{0x0409, 0x04B0}, u"Tolvane Launcher"}};
  struct Case {
    const char* what;
    std::string program;
    LONG signature;
    std::string refusal;  // "" when it may start
    int reads;            // reads of the version resource
  };
  const std::vector<Case> cases = {
      {"newer, as announced", test::installer_program({{3, 0, 8, 0}, launcher}), ERROR_SUCCESS, "", 1},
      {"in the neutral language",
       test::installer_program({{3, 0, 8, 0}, {{{0x0000, 0x04B0}, u"Tolvane Launcher"}}}), ERROR_SUCCESS, "",
       1},
      {"older", test::installer_program({{3, 0, 6, 0}, launcher}), ERROR_SUCCESS,
       translate("updater.installerNotNewer", {{"found", "3.0.6.0"}, {"current", current}}), 1},
      {"equal", test::installer_program({{3, 0, 7, 0}, launcher}), ERROR_SUCCESS,
       translate("updater.installerNotNewer", {{"found", "3.0.7.0"}, {"current", current}}), 1},
      {"newer than announced", test::installer_program({{3, 1, 0, 0}, launcher}), ERROR_SUCCESS,
       translate("updater.otherRelease", {{"found", "3.1.0.0"}, {"announced", announced}}), 1},
      {"another product", test::installer_program({{3, 0, 8, 0}, {{{0x0409, 0x04B0}, u"Other Tool"}}}),
       ERROR_SUCCESS, translate("updater.otherProduct", {{"product", "Other Tool"}}), 1},
      {"another product in a second language",
       test::installer_program(
           {{3, 0, 8, 0}, {{{0x0409, 0x04B0}, u"Tolvane Launcher"}, {{0x0407, 0x04B0}, u"Other Tool"}}}),
       ERROR_SUCCESS, translate("updater.otherProduct", {{"product", "Other Tool"}}), 1},
      {"no version resource", test::installer_program({{3, 0, 8, 0}, launcher}, false), ERROR_SUCCESS,
       translate("updater.noRelease"), 1},
      {"the launcher's own program of the announced version",
       test::installer_program({{3, 0, 8, 0}, launcher, u"Tolvane Launcher"}), ERROR_SUCCESS,
       translate("updater.notInstaller", {{"description", "Tolvane Launcher"}}), 1},
      {"an uninstaller built with the installer's product and version",
       test::installer_program({{3, 0, 8, 0}, launcher, u"Tolvane Launcher Uninstaller"}), ERROR_SUCCESS,
       translate("updater.notInstaller", {{"description", "Tolvane Launcher Uninstaller"}}), 1},
      {"no file description", test::installer_program({{3, 0, 8, 0}, launcher, u""}), ERROR_SUCCESS,
       translate("updater.notInstaller", {{"description", "-"}}), 1},
      {"the announced release, signature not valid", test::installer_program({{3, 0, 8, 0}, launcher}),
       static_cast<LONG>(TRUST_E_NOSIGNATURE), "untrusted", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path path = test::put_file(dir / "TolvaneLauncher-update.exe", c.program);
    std::string error;
    platform::OpenInstaller installer = platform::open_installer(path, &error);
    ASSERT_TRUE(installer.is_open()) << error;
    int reads = 0;
    platform::InstallerCalls calls;
    calls.signature = [&](HANDLE, const fs::path&) {
      return platform::InstallerSignature{c.signature, ours};
    };
    calls.release = [&](const fs::path& p, std::string* why) {
      ++reads;
      return platform::installer_release(p, why);
    };
    std::optional<std::string> refusal;
    std::string why;
    const bool trusted = platform::installer_trusted_with(
        installer, {ours_sha256}, installer_release_check(announced, current, &refusal), calls, &why);
    EXPECT_EQ(trusted, c.refusal.empty()) << why;
    EXPECT_EQ(reads, c.reads);
    if (c.refusal == "untrusted") {
      EXPECT_FALSE(refusal);
      EXPECT_EQ(why.rfind("the signature of TolvaneLauncher-update.exe is not valid: ", 0), 0u) << why;
    } else {
      EXPECT_EQ(refusal.value_or(""), c.refusal);
    }
  }

  // A program the launcher's own build made carries its real version block: the running release.
  const fs::path headless = test::built_program("src/shell/tolvane-headless");
  std::string error;
  platform::OpenInstaller built = platform::open_installer(headless, &error);
  ASSERT_TRUE(built.is_open()) << error;
  const auto release = platform::installer_release(headless, &error);
  ASSERT_TRUE(release) << error;
  EXPECT_EQ(release->product_version, "3.0.7.0");
  EXPECT_EQ(release->product_names, std::vector<std::string>{LAUNCHER_PRODUCT_NAME});
  // Announced as the next release, the launcher's own program is never started as its installer.
  EXPECT_EQ(installer_release_refusal(*release, "3.0.7", "3.0.6"),
            translate("updater.notInstaller", {{"description", own_program_description()}}));
}
#endif

TEST(UpdatePackage, OversizedEntryIsRefused) {
  test::TempDir dir;
  std::string zip = make_zip({{"setup.exe", INSTALLER}});
  // Claim 2 GiB in the central directory's uncompressed size.
  const auto central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  for (int i = 0; i < 4; ++i) zip[central + 24 + i] = i == 3 ? '\x80' : '\0';
  const fs::path package = test::put_file(dir / "p.pkg", zip);
  const fs::path installer = dir / "i.exe";
  const Status r = prepare_update_installer(package, installer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, translate("updater.tooLarge"));
  EXPECT_FALSE(fs::exists(installer));
}

TEST(UpdatePackage, SingleInstallerOfAnyNameAndShortFiles) {
  test::TempDir dir;
  const fs::path package = test::put_file(dir / "p.pkg", make_zip({{"deep/x/Setup.exe", "abc"}, {"n.txt", ""}}));
  ASSERT_TRUE(prepare_update_installer(package, dir / "i.exe"));
  EXPECT_EQ(test::read_text(dir / "i.exe"), "abc");
  EXPECT_FALSE(fs::exists(package));

}

TEST(UpdatePackage, UnreadablePackagesSayWhy) {
  test::TempDir dir;
  test::put_file(dir / "t.pkg", "P");
  fs::create_directory(dir / "folder.pkg");
  struct Case {
    std::string name;
    std::string message;
  };
  // The system's own words for a missing file: Windows' for ERROR_FILE_NOT_FOUND (2) there.
  const std::string missing = test::kOnWindows ? std::system_category().message(2)
                                               : std::make_error_code(std::errc::no_such_file_or_directory).message();
  const std::vector<Case> cases = {
      {"t.pkg", translate("updater.tooShort")},
      {"missing.pkg", "Could not read the update package: " + missing},
      {"folder.pkg", "Could not read the update package: " + std::make_error_code(std::errc::is_a_directory).message()},
  };
  for (const Case& c : cases) {
    const Status r = prepare_update_installer(dir / c.name, dir / "i.exe");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "i.exe"));
}

}  // namespace
}  // namespace tolvane
