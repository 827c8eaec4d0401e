// Whole install flows through the real tolvane-headless program: a loopback backend serves the
// manifest, the version, the server information and archives built with the real 7-Zip; the
// page's calls go to POST /invoke and the events come back from GET /events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "../game/pe_fixture.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "install/acquisition_fixture.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Archive {
  std::string key, name, bytes;
};

struct FileSpec {
  std::string file, from, content;
};

class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.server().Get(R"(/api/manifest)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string body = manifest_.dump();
      if (req.get_header_value("If-None-Match") == "\"" + sha256_hex(body) + "\"") {
        res.status = 304;
        return;
      }
      res.set_content(body, "application/json");
    });
    backend_.server().Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(json{{"client", version_}}.dump(), "application/json");
    });
    backend_.server().Get("/api/serverinfo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"masterUrl":"https://master.example","loadOrder":["Plugin.esp"]})", "application/json");
    });
    backend_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string name = req.matches[1];
      ++hits_[name];
      if (trickled_.count(name)) return test::trickle(res);
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    backend_.start();
    sandbox_ = std::make_unique<test::Sandbox>(backend_.url());
    work_ = sandbox_->root() / "work";
    game_ = sandbox_->root() / "game";
    fs::create_directories(work_);
    put(game_ / "SkyrimSE.exe", test::build_pe());
    put(game_ / "steam_api64.dll", "steam");
    for (const char* m : {"Skyrim.esm", "Update.esm", "Dawnguard.esm", "HearthFires.esm", "Dragonborn.esm"})
      put(game_ / "Data" / m, std::string("master ") + m);
    put(sandbox_->root() / "home/Documents/My Games/Skyrim Special Edition/SkyrimPrefs.ini", "[Display]\n");
    put(sandbox_->root() / "outside/sentinel.txt", "sentinel");

    const std::string skse = test::make_7z(work_, {{"skse64_2_02_06/skse64_loader.exe", "loader"},
                                           {"skse64_2_02_06/skse64_1_6_1170.dll", "skse dll"},
                                           {"skse64_2_02_06/Data/Scripts/SKSE.pex", "pex"}});
    files_["skse64_2_02_06.7z"] = skse;
    const std::string mo2 = test::make_7z(work_, {{"ModOrganizer.exe", "mo2 stand-in"}, {"plugins/x.dll", "p"}});
    files_["mo2.7z"] = mo2;
    env_ = std::make_unique<test::EnvOverride>(std::map<std::string, std::optional<std::string>>{
        {"TOLVANE_SKSE_URL", backend_.url("/files")},
        {"TOLVANE_SKSE_SHA256", sha256_hex(skse)},
        {"TOLVANE_MO2_URL", backend_.url("/files/mo2.7z")},
        {"TOLVANE_MO2_SHA256", sha256_hex(mo2)},
        {"XDG_DOCUMENTS_DIR", std::nullopt}});

    client_ = {"client", "client.7z",
               test::make_7z(work_, {{"Platform/Plugins/tarvo5-client.js", "client js"},
                             {"SKSE/Plugins/Halmonde.dll", "halmonde"},
                             {"SKSE/Plugins/Quessfin.dll", "quessfin"}})};
    tex_ = {"tex", "textures.7z",
            test::make_7z(work_, {{"textures/a.dds", "texture a"}, {"Plugin.esp", "plugin v1"}})};
    root_ = {"root", "root.7z", test::make_7z(work_, {{"d3dx9_42.dll", "preloader"}})};
  }

  void TearDown() override {
    stop_headless();
    env_.reset();
    sandbox_.reset();
  }

  // One mod entry with its archive declaration and file mappings.
  json mod(const std::string& name, const std::string& hash, const Archive& archive, const std::vector<FileSpec>& files,
           std::optional<std::string> wrong_digest = std::nullopt) {
    files_[archive.name] = archive.bytes;
    json list = json::array();
    list.push_back({{"archive", archive.name},
                    {"key", archive.key},
                    {"url", backend_.url("/files/" + archive.name)},
                    {"sha256", wrong_digest ? *wrong_digest : sha256_hex(archive.bytes)},
                    {"size", archive.bytes.size()}});
    for (const auto& f : files)
      list.push_back({{"file", f.file}, {"from", archive.key + (f.from.empty() ? "" : "/" + f.from)},
                      {"sha256", sha256_hex(f.content)}, {"size", f.content.size()}});
    return {{"name", name}, {"hash", hash}, {"files", list}};
  }
  // A Nexus mod whose archive has no address: the install waits for the player to download it by
  // hand.
  json manual_mod() {
    files_["manual.7z"] = test::make_7z(work_, {{"m.esp", "m"}});
    return {{"name", "Manual"},
            {"hash", "m1"},
            {"modId", 1234},
            {"files",
             {{{"archive", "manual.7z"},
               {"key", "man"},
               {"fileId", 5678},
               {"sha256", sha256_hex(files_["manual.7z"])}},
              {{"file", "m.esp"}, {"from", "man"}, {"sha256", sha256_hex("m")}, {"size", 1}}}}};
  }
  json client_mod() {
    return mod("ClientMod", "c1", client_,
               {{"tarvo5-client.js", "Platform/Plugins", "client js"},
                {"Halmonde.dll", "SKSE/Plugins", "halmonde"},
                {"Quessfin.dll", "SKSE/Plugins", "quessfin"}});
  }
  json tex_mod(const std::string& hash = "t1") {
    return mod("Textures", hash, tex_, {{"a.dds", "textures", "texture a"}, {"Plugin.esp", "", tex_plugin_}});
  }
  json standard_manifest() {
    files_[root_.name] = root_.bytes;
    return {{"mods", {client_mod(), tex_mod()}},
            {"gameFiles",
             {{{"archive", root_.name}, {"key", "root"}, {"url", backend_.url("/files/root.7z")},
               {"sha256", sha256_hex(root_.bytes)}},
              {{"file", "d3dx9_42.dll"}, {"from", "root"}, {"to", "root"}, {"sha256", sha256_hex("preloader")}}}},
            {"modlist", "+ClientMod\r\n+Textures\r\n"},
            {"plugins", "*Plugin.esp\n"},
            {"settings", "[General]\nx=1\n"}};
  }
  void set_manifest(json m) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(m);
  }
  int hits(const std::string& name) {
    std::lock_guard lock(mu_);
    return hits_[name];
  }

  void write_config(bool mo2) {
    const json config = {{"skyrimPath", platform::utf8_of(game_)},
                         {"baseDirPath", stored_base_.empty() ? platform::utf8_of(base()) : stored_base_},
                         {"isolatedGame", false},
                         {"mo2Enabled", mo2},
                         {"activeServerId", "tolvane"},
                         {"cachedServers", {{{"id", "tolvane"}, {"address", "127.0.0.1"}, {"port", 7777}}}}};
    put(sandbox_->data_dir() / "config.json", config.dump(2));
  }
  json config() { return json::parse(test::read_text(sandbox_->data_dir() / "config.json")); }

  void start_headless(bool mo2) {
    stop_listener_ = false;
    connected_ = false;
    stream_.clear();
    write_config(mo2);
    out_ = sandbox_->root() / "headless.log";
    err_ = sandbox_->root() / "headless.err";
    base_ = test::start_headless(headless_, out_, err_);
    ASSERT_FALSE(base_.empty()) << test::read_text(err_);
    listener_ = std::thread([this] {
      httplib::Client c(base_);
      c.set_read_timeout(600, 0);
      c.Get("/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(ev_mu_);
        connected_ = true;
        stream_.append(data, size);
        std::size_t at;
        while ((at = stream_.find("\n\n")) != std::string::npos) {
          const std::string block = stream_.substr(0, at);
          stream_.erase(0, at + 2);
          const auto d = block.find("data: ");
          if (d != std::string::npos) events_.push_back(json::parse(block.substr(d + 6), nullptr, false));
        }
        ev_cv_.notify_all();
        return !stop_listener_.load();
      });
    });
    std::unique_lock lock(ev_mu_);
    ev_cv_.wait_for(lock, 30s, [&] { return connected_; });
  }
  void stop_headless() {
    if (!headless_) return;
    stop_listener_ = true;
    headless_->request_stop();
    headless_->wait_exit(60s);
    headless_.reset();
    if (listener_.joinable()) listener_.join();
  }

  json invoke(const std::string& cmd, const json& args) {
    httplib::Client c(base_);
    c.set_read_timeout(600, 0);
    auto res = c.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  std::size_t complete_count() {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.value("event", "") == "install:complete") ++n;
    return n;
  }
  // Waits for the n-th install:complete and returns its payload.
  json wait_complete(std::size_t n) {
    std::unique_lock lock(ev_mu_);
    const bool got = ev_cv_.wait_for(lock, 300s, [&] { return complete_count() >= n; });
    EXPECT_TRUE(got) << test::read_text(out_) << test::read_text(err_);
    std::size_t seen = 0;
    for (const auto& e : events_)
      if (e.value("event", "") == "install:complete" && ++seen == n) return e["payload"];
    return json();
  }
  bool wait_progress(const std::string& text) {
    std::unique_lock lock(ev_mu_);
    return ev_cv_.wait_for(lock, 120s, [&] {
      for (const auto& e : events_)
        if (e.value("event", "") == "install:progress" && e["payload"].value("file", "").find(text) != std::string::npos)
          return true;
      return false;
    });
  }
  std::vector<json> progress_events() {
    std::lock_guard lock(ev_mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "install:progress") out.push_back(e["payload"]);
    return out;
  }
  json run_install(std::size_t n, const std::string& mode = "auto", const json& opts = json::object()) {
    EXPECT_EQ(invoke("install_start", {{"mode", mode}, {"opts", opts}}), json({{"ok", true}, {"value", nullptr}}));
    return wait_complete(n);
  }
  fs::path base() const { return sandbox_->root() / "home/Tolvane"; }

  std::string stored_base_;  // the base folder config.json holds, when not base()
  std::mutex mu_;
  json manifest_ = json::object();
  std::string version_ = "1.0";
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  std::set<std::string> trickled_;  // names whose host sends a byte now and then, never the file
  std::string tex_plugin_ = "plugin v1";
  Archive client_, tex_, root_;
  test::LoopbackServer backend_;
  std::unique_ptr<test::Sandbox> sandbox_;
  std::unique_ptr<test::EnvOverride> env_;
  fs::path work_, game_, out_, err_;
  std::unique_ptr<test::ChildProcess> headless_;
  std::string base_;
  std::thread listener_;
  std::atomic<bool> stop_listener_{false};
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::string stream_;
  bool connected_ = false;
  std::vector<json> events_;
};

TEST_F(InstallFlow, DirectModeInstallsThenIsUpToDateWithoutDownloading) {
  set_manifest(standard_manifest());
  start_headless(false);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
  EXPECT_EQ(done["modsTotal"], 2);
  EXPECT_EQ(done["upToDate"], false);  // the client files version was not recorded before
  EXPECT_EQ(test::read_text(game_ / "Data/Platform/Plugins/tarvo5-client.js"), "client js");
  EXPECT_EQ(test::read_text(game_ / "Data/Plugin.esp"), "plugin v1");
  EXPECT_EQ(test::read_text(game_ / "Data/textures/a.dds"), "texture a");
  EXPECT_EQ(test::read_text(game_ / "d3dx9_42.dll"), "preloader");
  EXPECT_TRUE(fs::exists(game_ / "skse64_loader.exe"));
  EXPECT_TRUE(fs::exists(game_ / "Data/Platform/Plugins/tarvo5-client-settings.txt"));
  EXPECT_EQ(config()["modpackState"], "ready");
  EXPECT_EQ(config()["filesVersion"], "1.0");
  EXPECT_FALSE(fs::exists(base() / "downloads/client.7z"));  // used downloads are cleaned up
  bool mods_progress = false;
  for (const auto& p : progress_events()) mods_progress = mods_progress || p.value("phase", "") == "mods";
  EXPECT_TRUE(mods_progress);
  EXPECT_EQ(hits("client.7z"), 1);

  // An up-to-date run uses no archive: the player's copies in the downloads folder, under the
  // plan's name or another, stay.
  for (const char* name : {"client.7z", "my-backup-copy.7z"}) put(base() / "downloads" / name, client_.bytes);
  json again = run_install(2);
  EXPECT_EQ(test::read_text(base() / "downloads/client.7z"), client_.bytes);
  EXPECT_EQ(test::read_text(base() / "downloads/my-backup-copy.7z"), client_.bytes);
  // The stand-in masters are not cleanable: that warning is the only one.
  EXPECT_EQ(again, json({{"modsTotal", 2}, {"success", true}, {"upToDate", true}, {"warning", done["warning"]}}));
  EXPECT_EQ(hits("client.7z"), 1);
  EXPECT_EQ(hits("textures.7z"), 1);
  EXPECT_EQ(hits("root.7z"), 1);
  EXPECT_EQ(hits("skse64_2_02_06.7z"), 1);
  EXPECT_NE(test::read_text(sandbox_->data_dir() / "install.log").find("needsRoot=false"), std::string::npos);
}

TEST_F(InstallFlow, ModOrganizerModeInstallsThenIsUpToDate) {
  put(base() / "mods/SKSE/Scripts/mine.pex", "the player's script");
  set_manifest(standard_manifest());
  start_headless(true);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
  // An SKSE folder of the player's is moved aside like any mod folder of theirs, and the run says so.
  EXPECT_NE(
      done["warning"].get<std::string>().find(
          "Your own mod folder \"SKSE\" had the name of a server mod, so it was renamed to \"SKSE (player's "
          "copy)\""),
      std::string::npos)
      << done.dump();
  EXPECT_EQ(test::read_text(base() / "mods/SKSE (player's copy)/Scripts/mine.pex"), "the player's script");
  EXPECT_EQ(test::read_text(base() / "mods/SKSE/Scripts/SKSE.pex"), "pex");
  EXPECT_EQ(test::read_text(base() / "mods/ClientMod/Platform/Plugins/tarvo5-client.js"), "client js");
  EXPECT_EQ(test::read_text(base() / "mods/Textures/Plugin.esp"), "plugin v1");
  EXPECT_TRUE(fs::exists(base() / "ModOrganizer.exe"));
  const std::string modlist = test::read_text(base() / "profiles/Tolvane/modlist.txt");
  EXPECT_NE(modlist.find("+ClientMod"), std::string::npos) << modlist;
  EXPECT_EQ(test::read_text(base() / "profiles/Tolvane/settings.ini"), "[General]\r\nx=1\r\n");
  EXPECT_EQ(hits("mo2.7z"), 1);

  json again = run_install(2);
  EXPECT_EQ(again["upToDate"], true) << again.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(hits("client.7z"), 1);
  EXPECT_EQ(hits("textures.7z"), 1);
  EXPECT_EQ(hits("mo2.7z"), 1);
  // Nothing was queued again: no file had to be looked at for keeping.
  const std::string log = test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(log.find(": keeping"), std::string::npos) << log;
  EXPECT_NE(log.find("needsRoot=false"), std::string::npos) << log;
}

// A mod named with blanks or dots at its ends, and a file named with a capital outside ASCII, are
// one name on every side: the mod's folder, its modlist.txt line and the up-to-date check agree,
// so the second install keeps them and fetches nothing. A folder an earlier build made under the
// untrimmed name is the launcher's and goes.
TEST_F(InstallFlow, NamesAtTheirEndsAndCapitalsOutsideAsciiStayInstalled) {
  const Archive lead = {"lead", "lead.7z", test::make_7z(work_, {{"\xC3\x9C.esp", "plugin u"}, {"a.dds", "tex"}})};
  const Archive trail = {"trail", "trail.7z", test::make_7z(work_, {{"t.esp", "plugin t"}})};
  json manifest = standard_manifest();
  manifest["mods"].push_back(mod(" Lead Mod", "l1", lead, {{"\xC3\x9C.esp", "", "plugin u"}, {"a.dds", "", "tex"}}));
  manifest["mods"].push_back(mod("Trail Mod. ", "t1", trail, {{"t.esp", "", "plugin t"}}));
  manifest["modlist"] = "+ClientMod\r\n+Textures\r\n+ Lead Mod\r\n+Trail Mod. \r\n";
  set_manifest(manifest);
  // As an earlier build left it: its name quoted, as Qt writes a text that begins with a blank.
  put(base() / "mods/ Lead Mod/meta.ini",
      "[General]\r\nname=\" Lead Mod\"\r\nbrisgardManaged=true\r\nbrisgardHash=l0\r\n");
  start_headless(true);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
  EXPECT_EQ(test::read_text(base() / "mods/Lead Mod" / platform::path_from_utf8("\xC3\x9C.esp")), "plugin u");
  EXPECT_EQ(test::read_text(base() / "mods/Trail Mod/t.esp"), "plugin t");
  EXPECT_FALSE(fs::exists(base() / "mods/ Lead Mod"));
  const std::string modlist = test::read_text(base() / "profiles/Tolvane/modlist.txt");
  for (const char* line : {"\r\n+Lead Mod\r\n", "\r\n+Trail Mod\r\n"}) EXPECT_NE(modlist.find(line), std::string::npos) << modlist;

  json again = run_install(2);
  const std::string log = test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(again["upToDate"], true) << again.dump() << log;
  EXPECT_EQ(hits("lead.7z"), 1) << log;
  EXPECT_EQ(hits("trail.7z"), 1) << log;
  EXPECT_EQ(test::read_text(base() / "mods/Lead Mod" / platform::path_from_utf8("\xC3\x9C.esp")), "plugin u");
  EXPECT_EQ(log.find("removed stale managed mod: Lead Mod"), std::string::npos) << log;
  EXPECT_EQ(log.find("unexpected file"), std::string::npos) << log;
}

// A base folder an earlier version stored unchecked, in the file the program starts with. One this
// build refuses stops the install with its reason, and the settings show it as stored with why:
// nothing goes to the default folder in its stead (the player's instance may be in the stored
// one), nor into the working folder. One Windows reads as a sound folder (it drops the dot) moves
// there once: the earlier version kept the player's instance in that folder; Linux uses the name
// as it is.
TEST_F(InstallFlow, AStoredBaseFolderThatIsRefusedStopsTheInstallAndOneTheSystemReadsIsUsed) {
  const fs::path cwd = sandbox_->root() / "cwd";
  fs::create_directories(cwd);
  test::WorkingFolder working(cwd);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const fs::path dotted = sandbox_->root() / "Dotted";
  const fs::path fallback = fs::path(base()).make_preferred();
  const std::string example = platform::utf8_of(fallback);
  const std::string dotted_text = platform::utf8_of(dotted) + sep + "Tolvane.";
  const std::string made = translate("folder.notAbsolute", {{"dir", "Made"}, {"example", example}});
  // A line feed would split the lines of ModOrganizer.ini the folder is written into.
  const std::string broken = platform::utf8_of(sandbox_->root() / "Tol\nvane");
  // The reason shows the line feed by its picture (joined as text: a path made of UTF-8 bytes is
  // read in the ANSI code page on Windows).
  const std::string shown_broken = platform::utf8_of(sandbox_->root()) + (test::kOnWindows ? "\\" : "/") + "Tol\u240Avane";
  const std::string broken_why =
      test::kOnWindows
          ? translate("folder.nameInvalid", {{"dir", shown_broken},
                                             {"name", "Tol\u240Avane"},
                                             {"char", "U+000A"}})
          : translate("folder.nameControlLinux", {{"dir", shown_broken},
                                                   {"name", "Tol\u240Avane"},
                                                   {"char", "U+000A"},
                                                   {"example", example}});
  struct Case {
    std::string stored;
    fs::path want;        // where the install goes; empty where it stops
    std::string warning;  // under the field; empty for none
    std::string reason;   // why it stops
  };
  const std::vector<Case> cases = {
      {"Made", fs::path(), translate("folder.storedRefused", {{"reason", made}}), made},
      {broken, fs::path(), translate("folder.storedRefused", {{"reason", broken_why}}), broken_why},
      test::kOnWindows
          ? Case{dotted_text, dotted / "Tolvane",
                 translate("folder.storedMoved",
                           {{"dir", dotted_text},
                            {"kept", platform::utf8_of(dotted / "Tolvane")},
                            {"fold", translate("folder.foldTrimmed", {{"name", "Tolvane."}})}}),
                 ""}
          : Case{dotted_text, dotted / "Tolvane.", "", ""},
  };
  set_manifest(standard_manifest());
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    stored_base_ = c.stored;
    start_headless(true);
    json done = run_install(++runs);
    EXPECT_TRUE(fs::is_empty(cwd)) << "nothing made in the working folder";
    const json settings = invoke("settings_load", json::object());
    EXPECT_EQ(settings["value"]["folderWarnings"], c.warning.empty() ? json::object() : json({{"baseDirPath", c.warning}}))
        << settings.dump();
    if (c.want.empty()) {
      EXPECT_EQ(done, json({{"error", c.reason}, {"success", false}}));
      EXPECT_FALSE(fs::exists(fallback / "ModOrganizer.exe"));
      EXPECT_FALSE(fs::exists(fallback / "mods"));
      EXPECT_FALSE(fs::exists(platform::path_from_utf8(c.stored))) << "nothing is made in the refused folder";
      EXPECT_EQ(settings["value"]["baseDirPath"], c.stored) << settings.dump();
      EXPECT_EQ(settings["value"]["folderRefused"], json({{"baseDirPath", c.reason}})) << settings.dump();
      EXPECT_EQ(config()["baseDirPath"], c.stored);
    } else {
      ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
      EXPECT_EQ(test::read_text(c.want / "mods/ClientMod/Platform/Plugins/tarvo5-client.js"), "client js");
      EXPECT_TRUE(fs::exists(c.want / "ModOrganizer.exe"));
      EXPECT_EQ(settings["value"]["baseDirPath"], platform::utf8_of(c.want)) << settings.dump();
      EXPECT_EQ(config()["baseDirPath"], platform::utf8_of(c.want));
    }
    stop_headless();
  }
}

// Mod Organizer 2 reads its files with Qt's settings class: through the real install, a base
// folder and a game folder of each name reach it whole, as Qt 6 itself reads them. A name outside
// ASCII once came back as other letters, a ';' cut the folder short, a ',' made it a list.
TEST_F(InstallFlow, ModOrganizerReadsTheFoldersOfEveryNameWhole) {
  TOLVANE_SKIP_ON_WINDOWS("Qt 6 is the judge on Linux only");
  const std::vector<std::string> names = {"José",          "Zoë", "Скайрим", "王", "🎮",   "Mods;Tolvane",
                                          "Skyrim, modded", "Say \"hi\"", "a\\b", "#1", "a=b", "@home",
                                          " lead",          "trail ", "50%"};
  const fs::path judge = test::built_program("tests/tolvane_qt_judge");
  const auto qt_read = [&](const fs::path& file, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"read", platform::utf8_of(file)};
    args.insert(args.end(), keys.begin(), keys.end());
    const auto run = platform::run_process(judge, args);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : "not started");
    return run && run->exit_code == 0 ? json::parse(run->out) : json::object();
  };
  // What Mod Organizer 2 sees: texts as they are, the game folder's bytes decoded as UTF-8.
  const auto seen = [](const json& read, const std::string& key) {
    const json v = read.value(key, json::object());
    const std::string type = v.value("type", "");
    return type == "text" ? v.value("text", "") : type == "bytes" ? v.value("utf8", "") : "<" + v.dump() + ">";
  };
  set_manifest(standard_manifest());
  std::size_t runs = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path base = sandbox_->root() / platform::path_from_utf8(name) / "Tolvane";
    game_ = sandbox_->root() / "games" / platform::path_from_utf8(name);
    put(game_ / "SkyrimSE.exe", test::build_pe());
    put(game_ / "steam_api64.dll", "steam");
    for (const char* m : {"Skyrim.esm", "Update.esm", "Dawnguard.esm", "HearthFires.esm", "Dragonborn.esm"})
      put(game_ / "Data" / m, std::string("master ") + m);
    stored_base_ = platform::utf8_of(base);
    start_headless(true);
    json done = run_install(++runs);
    ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
    const std::string b = platform::generic_utf8_of(base);
    const std::string g = platform::generic_utf8_of(game_);
    const json ini = qt_read(base / "ModOrganizer.ini",
                             {"gamePath", "Settings/base_directory", "Settings/mod_directory",
                              "Settings/download_directory", "Settings/cache_directory", "Settings/profiles_directory",
                              "Settings/overwrite_directory", "customExecutables/1/title", "customExecutables/1/binary",
                              "customExecutables/1/workingDirectory"});
    EXPECT_EQ(ini.value("gamePath", json::object()).value("type", ""), "bytes");
    EXPECT_EQ(seen(ini, "gamePath"), g);
    EXPECT_EQ(seen(ini, "Settings/base_directory"), b);
    EXPECT_EQ(seen(ini, "Settings/mod_directory"), b + "/mods");
    EXPECT_EQ(seen(ini, "Settings/download_directory"), b + "/downloads");
    EXPECT_EQ(seen(ini, "Settings/cache_directory"), b + "/webcache");
    EXPECT_EQ(seen(ini, "Settings/profiles_directory"), b + "/profiles");
    EXPECT_EQ(seen(ini, "Settings/overwrite_directory"), b + "/overwrite");
    EXPECT_EQ(seen(ini, "customExecutables/1/title"), "SKSE");
    EXPECT_EQ(seen(ini, "customExecutables/1/binary"), g + "/skse64_loader.exe");
    EXPECT_EQ(seen(ini, "customExecutables/1/workingDirectory"), g);
    const json handler = qt_read(base / "nxmhandler.ini", {"handlers/1/executable"});
    EXPECT_EQ(seen(handler, "handlers/1/executable"), b + "/ModOrganizer.exe");
    const json meta = qt_read(base / "mods/Textures/meta.ini", {"name", "brisgardManaged", "brisgardHash"});
    EXPECT_EQ(seen(meta, "name"), "Textures");
    EXPECT_EQ(seen(meta, "brisgardManaged"), "true");
    stop_headless();
  }
}

// A folder of the player's that a server mod's name comes out as is moved aside whole under a
// name that says whose it is, and the run says so even when another mod fails it; nothing is
// kept from it. Once the folder is the launcher's, the next version swaps it, and a file the
// player put into it goes with the swap.
TEST_F(InstallFlow, APlayersModFolderIsMovedAsideNeverReplaced) {
  put(base() / "mods/Gamma Pack/mine.esp", "the player's plugin");
  put(base() / "mods/Gamma Pack/g.esp", "gamma");
  put(base() / "mods/Gamma Pack (player's copy)/older.esp", "an earlier copy");
  const Archive gamma{"gamma", "gamma.7z", test::make_7z(work_, {{"g.esp", "gamma"}})};
  json m = standard_manifest();
  m["mods"].push_back(mod("Gamma: Pack", "g1", gamma, {{"g.esp", "", "gamma"}}));
  m["modlist"] = "+ClientMod\r\n+Textures\r\n+Gamma: Pack\r\n";
  json failing = m;
  failing["mods"].push_back(
      {{"name", "Typo"},
       {"hash", "y1"},
       {"files", {{{"file", "y.esp"}, {"from", "txt/Data"}, {"sha256", sha256_hex("y")}, {"size", 1}}}}});
  set_manifest(failing);
  start_headless(true);
  const std::string moved =
      "Your own mod folder \"Gamma Pack\" had the name of a server mod, so it was renamed to "
      "\"Gamma Pack (player's copy 2)\"; nothing in it was changed or deleted.";
  EXPECT_EQ(run_install(1), json({{"error",
                                   "1 item(s) failed to install: Typo (archive \"txt\" is declared nowhere in the "
                                   "manifest) | " + moved},
                                  {"success", false}}));
  set_manifest(m);
  json done = run_install(2);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(done["warning"].dump().find("player's copy"), std::string::npos) << done.dump();
  EXPECT_EQ(hits("gamma.7z"), 1);
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack (player's copy 2)/mine.esp"), "the player's plugin");
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack (player's copy 2)/g.esp"), "gamma");
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack (player's copy)/older.esp"), "an earlier copy");
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack/g.esp"), "gamma");
  EXPECT_FALSE(fs::exists(base() / "mods/Gamma Pack/mine.esp"));
  EXPECT_NE(test::read_text(sandbox_->data_dir() / "install.log")
                .find("[mo2] Gamma Pack is not the launcher's: the player's copy was moved to Gamma Pack (player's copy 2)"),
            std::string::npos);

  put(base() / "mods/Gamma Pack/notes.txt", "dropped into the launcher's folder");
  m["mods"].back() = mod("Gamma: Pack", "g2", gamma, {{"g.esp", "", "gamma"}});
  set_manifest(m);
  json next = run_install(3);
  ASSERT_EQ(next["success"], true) << next.dump();
  EXPECT_EQ(next["warning"].dump().find("player's copy"), std::string::npos) << next.dump();
  EXPECT_FALSE(fs::exists(base() / "mods/Gamma Pack/notes.txt"));
  EXPECT_FALSE(fs::exists(base() / "mods/Gamma Pack (player's copy 3)"));
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack (player's copy 2)/mine.esp"), "the player's plugin");
}

// A file of the player's under a server archive's name in the downloads folder (their own build of
// it, or anything another tool saved there) is never used and never replaced: the download moves
// it aside under a name that says whose it is, with Mod Organizer 2's record of it, and the run
// says so however it ends. The same for the SKSE archive.
TEST_F(InstallFlow, APlayersFileUnderAnArchivesNameIsMovedAsideNeverReplaced) {
  put(base() / "downloads/textures.7z", "the player's own build");
  put(base() / "downloads/textures.7z.meta", "[General]\nfileID=77\n");
  put(base() / "downloads/textures (player's copy).7z", "an earlier copy");
  const std::string moved =
      "Your own file \"textures.7z\" in the downloads folder had the name of a server archive, so it was "
      "renamed to \"textures (player's copy 2).7z\"; it was not changed or deleted.";
  // A later archive of the run cannot be fetched: the run fails, and still tells of the move.
  const Archive gone{"gone", "gone.7z", test::make_7z(work_, {{"x.esp", "gone"}})};
  json failing = standard_manifest();
  failing["mods"].push_back(mod("Gone Mod", "x1", gone, {{"x.esp", "", "gone"}}));
  {
    std::lock_guard lock(mu_);
    files_.erase(gone.name);
  }
  set_manifest(failing);
  start_headless(false);
  EXPECT_EQ(run_install(1), json({{"error", "HTTP 404 downloading " + backend_.url("/files/gone.7z") +
                                                " (archive gone.7z, needed by Gone Mod) | " + moved},
                                  {"success", false}}));
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy 2).7z"), "the player's own build");
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy 2).7z.meta"),
            "[General]\nfileID=77\n");
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy).7z"), "an earlier copy");
  const std::string log = test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_NE(
      log.find("[mo2] textures.7z in the downloads folder is not the server's archive: the player's file was "
               "moved to textures (player's copy 2).7z"),
      std::string::npos)
      << log;

  put(base() / "downloads/skse64_2_02_06.7z", "the player's SKSE download");
  set_manifest(standard_manifest());
  json done = run_install(2);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_NE(
      done["warning"].get<std::string>().find(
          "Your own file \"skse64_2_02_06.7z\" in the downloads folder had the name of a server archive, so "
          "it was renamed to \"skse64_2_02_06 (player's copy).7z\"; it was not changed or deleted."),
      std::string::npos)
      << done.dump();
  EXPECT_EQ(done["warning"].get<std::string>().find("textures"), std::string::npos) << done.dump();
  EXPECT_EQ(test::read_text(base() / "downloads/skse64_2_02_06 (player's copy).7z"),
            "the player's SKSE download");
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy 2).7z"), "the player's own build");
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy 2).7z.meta"),
            "[General]\nfileID=77\n");
  EXPECT_EQ(test::read_text(base() / "downloads/textures (player's copy).7z"), "an earlier copy");
  // What the run downloaded and used is gone; the game has the server's files.
  EXPECT_FALSE(fs::exists(base() / "downloads/textures.7z"));
  EXPECT_FALSE(fs::exists(base() / "downloads/skse64_2_02_06.7z"));
  EXPECT_EQ(test::read_text(game_ / "Data/textures/a.dds"), "texture a");
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "loader");
}

// The player's own file under one server archive's name holds another archive of the run: it is
// found by its content for that archive, then moved aside for the download that has its name.
// The first archive is extracted from where the file went, never from the download, and the file
// stays the player's as the run says.
TEST_F(InstallFlow, AnArchiveFoundInAFileThatIsThenMovedAsideIsTakenFromWhereItWent) {
  const Archive alpha{"alpha", "alpha.7z", test::make_7z(work_, {{"Alpha.esp", "alpha plugin"}})};
  const Archive beta{"beta", "mod.7z", test::make_7z(work_, {{"Beta.esp", "beta plugin"}})};
  json m = standard_manifest();
  m["mods"].push_back(mod("Alpha", "a1", alpha, {{"Alpha.esp", "", "alpha plugin"}}));
  m["mods"].push_back(mod("Beta", "b1", beta, {{"Beta.esp", "", "beta plugin"}}));
  set_manifest(m);
  put(base() / "downloads/mod.7z", alpha.bytes);
  start_headless(false);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(test::read_text(game_ / "Data/Alpha.esp"), "alpha plugin");
  EXPECT_EQ(test::read_text(game_ / "Data/Beta.esp"), "beta plugin");
  EXPECT_EQ(hits("alpha.7z"), 0);
  EXPECT_EQ(hits("mod.7z"), 1);
  EXPECT_NE(
      done["warning"].get<std::string>().find(
          "Your own file \"mod.7z\" in the downloads folder had the name of a server archive, so it was "
          "renamed to \"mod (player's copy).7z\"; it was not changed or deleted."),
      std::string::npos)
      << done.dump();
  EXPECT_EQ(test::read_text(base() / "downloads/mod (player's copy).7z"), alpha.bytes);
  EXPECT_FALSE(fs::exists(base() / "downloads/mod.7z"));
}

// An archive address with a blank and an accented letter is fetched as a browser would fetch it;
// when a download ends the run, the message names the archive and its mod.
TEST_F(InstallFlow, AnArchiveAddressWithABlankAndAnAccentInstalls) {
  const Archive odd{"odd", "odd mod \xC3\xA9.7z", test::make_7z(work_, {{"o.esp", "odd"}})};
  json m = standard_manifest();
  m["mods"].push_back(mod("Odd Mod", "o1", odd, {{"o.esp", "", "odd"}}));
  set_manifest(m);
  start_headless(false);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_EQ(test::read_text(game_ / "Data/o.esp"), "odd");

  const Archive gone{"gone", "gone mod \xC3\xA9.7z", test::make_7z(work_, {{"x.esp", "gone"}})};
  m["mods"].push_back(mod("Gone Mod", "x1", gone, {{"x.esp", "", "gone"}}));
  {
    std::lock_guard lock(mu_);
    files_.erase(gone.name);
  }
  set_manifest(m);
  json failed = run_install(2);
  EXPECT_EQ(failed, json({{"error", "HTTP 404 downloading " + backend_.url("/files/" + gone.name) +
                                        " (archive " + gone.name + ", needed by Gone Mod)"},
                          {"success", false}}));
}

TEST_F(InstallFlow, ChangedModFetchesOnlyItsArchiveAndForceFetchesAll) {
  set_manifest(standard_manifest());
  start_headless(false);
  {
    json first = run_install(1);
    ASSERT_EQ(first["success"], true) << first.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  }
  // This run fetches only the changed mod's archive: a copy of another archive stays.
  put(base() / "downloads" / "my-backup-copy.7z", client_.bytes);
  tex_plugin_ = "plugin v2";
  tex_ = {"tex2", "textures2.7z", test::make_7z(work_, {{"textures/a.dds", "texture a"}, {"Plugin.esp", "plugin v2"}})};
  json m = standard_manifest();
  m["mods"][1] = tex_mod("t2");
  set_manifest(m);
  json done = run_install(2);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(test::read_text(game_ / "Data/Plugin.esp"), "plugin v2");
  EXPECT_EQ(hits("textures2.7z"), 1);
  EXPECT_EQ(hits("client.7z"), 1);
  EXPECT_EQ(hits("root.7z"), 1);
  const std::string log = test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_NE(log.find("Textures: keeping 1 of 2 file(s)"), std::string::npos) << log;
  EXPECT_EQ(test::read_text(base() / "downloads/my-backup-copy.7z"), client_.bytes);
  EXPECT_FALSE(fs::exists(base() / "downloads/textures2.7z"));

  // A forced run would take the player's copy instead of downloading: every archive is fetched.
  fs::remove(base() / "downloads/my-backup-copy.7z");
  json forced = run_install(3, "modlist", {{"force", true}});
  ASSERT_EQ(forced["success"], true) << forced.dump();
  EXPECT_EQ(hits("client.7z"), 2);
  EXPECT_EQ(hits("textures2.7z"), 2);
  EXPECT_EQ(hits("root.7z"), 2);
}

// Files of the player's that look like someone's temporary file (the form the launcher once used
// among them) stay in every folder the launcher writes into: through an install, a forced install
// and every command that saves settings.
TEST_F(InstallFlow, ThePlayersTmpFilesSurviveInstallsAndSettingsSaves) {
  const std::vector<std::string> names = {"notes.2024-12.tmp", "Skyrim.ini.backup.99999-1.tmp", "x.123-4.tmp",
                                          "diary.32775-3.tmp", "my save list.32775-0.tmp"};
  const std::vector<fs::path> folders = {game_,
                                         game_ / "Data",
                                         game_ / "Data/textures",
                                         game_ / "Data/Platform/Plugins",
                                         game_ / "Data/SKSE/Plugins",
                                         game_ / "Data/Interface/Controls/PC",
                                         base(),
                                         base() / "downloads",
                                         sandbox_->data_dir(),
                                         sandbox_->root() / "home/Documents/My Games/Skyrim Special Edition"};
  for (const auto& folder : folders)
    for (const auto& name : names) put(folder / name, "the player's " + name);
  const auto expect_all_there = [&](const std::string& after) {
    for (const auto& folder : folders)
      for (const auto& name : names)
        EXPECT_EQ(test::read_text(folder / name), "the player's " + name) << after << ": " << (folder / name);
  };

  set_manifest(standard_manifest());
  start_headless(false);
  json done = run_install(1);
  ASSERT_EQ(done["success"], true) << done.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  expect_all_there("install");
  json forced = run_install(2, "modlist", {{"force", true}});
  ASSERT_EQ(forced["success"], true) << forced.dump();
  expect_all_there("forced install");

  // A fresh launcher, whose first write into each folder is a settings save.
  stop_headless();
  for (const auto& folder : folders)
    for (const auto& name : names) put(folder / name, "the player's " + name);
  start_headless(false);
  const std::vector<std::pair<std::string, json>> saves = {
      {"settings_save", {{"data", {{"voiceGainDb", 3}}}}},
      {"graphics_save",
       {{"g", {{"windowMode", "windowed"}, {"width", "1600"}, {"height", "900"}, {"fov", 95}}}}},
      {"graphics_save_fov", {{"v", 100}}},
      {"hotkeys_save", {{"h", {{"hideUi", 36}}}}},
      {"game_hotkeys_save", {{"keys", {{"Jump", 57}}}}},
  };
  for (const auto& [command, args] : saves) {
    const json answer = invoke(command, args);
    ASSERT_EQ(answer["ok"], true) << command << " " << answer.dump();
    const json& value = answer["value"];
    EXPECT_TRUE(!value.is_object() || value.value("ok", true)) << command << " " << answer.dump();
    expect_all_there(command);
  }
}

TEST_F(InstallFlow, WrongDigestArchiveFailsTheRun) {
  json m = standard_manifest();
  m["mods"][1] = mod("Textures", "t1", tex_, {{"a.dds", "textures", "texture a"}}, std::string(64, 'a'));
  set_manifest(m);
  start_headless(false);
  json done = run_install(1);
  EXPECT_EQ(done, json({{"error", "textures.7z: downloaded file failed verification (hash mismatch)."}, {"success", false}}));
  EXPECT_EQ(config()["modpackState"], "failed");
  EXPECT_FALSE(fs::exists(base() / "downloads/textures.7z"));
}

// A host that sends more than an archive's record lists, or that stops sending, ends the run with
// a message that says so and names the archive; nothing of it stays in the downloads folder, and
// the next run starts at once and installs from a host that behaves.
TEST_F(InstallFlow, AnArchivePastItsListedSizeOrFromAStalledHostFailsAndTheNextRunGoesAtOnce) {
  test::EnvOverride window({{"TOLVANE_LOW_SPEED_SECONDS", std::string("1")}});
  set_manifest(standard_manifest());
  const std::string size = std::to_string(tex_.bytes.size());
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
    int requests;  // what the host sees
  };
  const std::vector<Case> cases = {
      // The same host would send the same body again: one request, and whom to tell.
      {"past its listed size",
       [&] { files_[tex_.name] = tex_.bytes + "more"; },
       translate("installer.archiveRefusedFor",
                 {{"error", translate("net.pastListedSize", {{"sent", std::to_string(tex_.bytes.size() + 4) + " bytes"},
                                                            {"size", size + " bytes"}})},
                  {"archive", tex_.name},
                  {"mods", "Textures"}}),
       1},
      // A failed transfer, asked for once more like any other.
      {"a host that stopped sending", [&] { trickled_.insert(tex_.name); },
       translate("installer.archiveFailedFor",
                 {{"error", translate("net.interrupted", {{"error", translate("net.stalled", {{"seconds", "1"}})}})},
                  {"archive", tex_.name},
                  {"mods", "Textures"}}),
       2},
  };
  start_headless(false);
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base() / "downloads");
    {
      std::lock_guard lock(mu_);
      c.spoil();
      hits_.clear();
    }
    const json failed = run_install(++runs, "modlist", {{"force", true}});
    EXPECT_EQ(failed, json({{"error", c.error}, {"success", false}}));
    EXPECT_EQ(hits(tex_.name), c.requests);
    EXPECT_EQ(list_files_relative(base() / "downloads"), std::vector<std::string>{"client.7z"});
    {
      std::lock_guard lock(mu_);
      files_[tex_.name] = tex_.bytes;
      trickled_.clear();
    }
    const json done = run_install(++runs, "modlist", {{"force", true}});
    EXPECT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(test::read_text(game_ / "Data/textures/a.dds"), "texture a");
  }
}

TEST_F(InstallFlow, TwoFailingModsNameBothAndKeepTheStoredVersions) {
  set_manifest(standard_manifest());
  start_headless(false);
  {
    json first = run_install(1);
    ASSERT_EQ(first["success"], true) << first.dump() << test::read_text(sandbox_->data_dir() / "install.log");
  }
  const json before = config();
  json m = standard_manifest();
  json bad_a = tex_mod("x1");
  bad_a["name"] = "BadA";
  bad_a["files"][1]["file"] = "../../../outside/evil.txt";
  bad_a["files"][1]["from"] = "tex";
  json bad_b = tex_mod("x2");
  bad_b["name"] = "BadB";
  bad_b["files"][2]["from"] = "../tex";
  m["mods"].push_back(bad_a);
  m["mods"].push_back(bad_b);
  set_manifest(m);
  version_ = "2.0";
  json done = run_install(2);
  EXPECT_EQ(done, json({{"error",
                         "2 item(s) failed to install: BadA (refusing unsafe target path \"../../../outside/evil.txt\": "
                         "parent folder); BadB (refusing unsafe archive id \"..\": not one plain name)"},
                        {"success", false}}));
  const json after = config();
  EXPECT_EQ(after["filesVersion"], before["filesVersion"]);
  EXPECT_EQ(after["installedRootHash"], before["installedRootHash"]);
  EXPECT_EQ(after["modpackState"], "failed");
  EXPECT_EQ(test::read_text(sandbox_->root() / "outside/sentinel.txt"), "sentinel");
  EXPECT_FALSE(fs::exists(sandbox_->root() / "outside/evil.txt"));
}

// A mapping that names an archive no declaration provides can never be fetched: its mod fails on
// its own (named in the run's error, every later run too), the other mods are installed.
TEST_F(InstallFlow, AModWhoseArchiveNoOneDeclaresFailsAndTheOthersInstall) {
  json m = standard_manifest();
  json typo = json{{"name", "Typo"},
                   {"hash", "y1"},
                   {"files", {{{"file", "y.esp"}, {"from", "txt/Data"}, {"sha256", sha256_hex("y")}, {"size", 1}}}}};
  m["mods"].push_back(typo);
  set_manifest(m);
  start_headless(false);
  json done = run_install(1);
  EXPECT_EQ(done, json({{"error",
                         "1 item(s) failed to install: Typo (archive \"txt\" is declared nowhere in the manifest)"},
                        {"success", false}}));
  EXPECT_EQ(test::read_text(game_ / "Data/textures/a.dds"), "texture a");
  EXPECT_EQ(test::read_text(game_ / "Data/Platform/Plugins/tarvo5-client.js"), "client js");
  EXPECT_EQ(run_install(2)["success"], false);
}

TEST_F(InstallFlow, CancelDuringTheManualWaitAndASecondStart) {
  json m = standard_manifest();
  m["mods"].push_back(manual_mod());
  set_manifest(m);
  start_headless(false);
  EXPECT_EQ(invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}})["ok"], true);
  ASSERT_TRUE(wait_progress("downloaded by hand")) << test::read_text(out_);
  json busy = run_install(1);
  EXPECT_EQ(busy, json({{"error", "An install is already running - wait for it to finish."}, {"success", false}}));
  EXPECT_TRUE(wait_progress("An install is already running - press Cancel Install"));
  EXPECT_EQ(invoke("install_cancel", json::object())["ok"], true);
  json cancelled = wait_complete(2);
  EXPECT_EQ(cancelled, json({{"error", "Install cancelled."}, {"success", false}}));
  EXPECT_EQ(config()["modpackState"], "failed");
  // The mods whose archives were at hand were installed before the wait.
  EXPECT_TRUE(fs::exists(game_ / "Data/Plugin.esp"));
}

// A cancel after a folder of the player's was moved aside still reads as a cancel, with the
// notice of the move kept beside it in the message and in the log.
TEST_F(InstallFlow, ACancelAfterAMoveAsideSaysCancelledAndKeepsTheNotice) {
  put(base() / "mods/Gamma Pack/mine.esp", "the player's plugin");
  const Archive gamma{"gamma", "gamma.7z", test::make_7z(work_, {{"g.esp", "gamma"}})};
  json m = standard_manifest();
  m["mods"].push_back(mod("Gamma: Pack", "g1", gamma, {{"g.esp", "", "gamma"}}));
  m["mods"].push_back(manual_mod());
  set_manifest(m);
  start_headless(true);
  EXPECT_EQ(invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}})["ok"], true);
  ASSERT_TRUE(wait_progress("downloaded by hand")) << test::read_text(out_);
  EXPECT_EQ(invoke("install_cancel", json::object())["ok"], true);
  const std::string moved =
      "Your own mod folder \"Gamma Pack\" had the name of a server mod, so it was renamed to "
      "\"Gamma Pack (player's copy)\"; nothing in it was changed or deleted.";
  EXPECT_EQ(wait_complete(1), json({{"error", "Install cancelled. | " + moved}, {"success", false}}));
  EXPECT_EQ(test::read_text(base() / "mods/Gamma Pack (player's copy)/mine.esp"), "the player's plugin");
  const std::string log = test::read_text(sandbox_->data_dir() / "install.log");
  EXPECT_NE(log.find("[install] ABORT: Install cancelled. | " + moved), std::string::npos) << log;
}

// Hostile manifests change nothing outside the sandbox's game, base and data folders, and delete
// nothing outside the downloads folder.
TEST_F(InstallFlow, HostileManifestsTouchNothingOutside) {
  start_headless(false);
  const fs::path outside = sandbox_->root() / "outside";
  const auto snapshot = [&] {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) seen[it->path().string()] = test::read_text(it->path());
    return seen;
  };
  const auto before = snapshot();
  std::vector<std::pair<std::string, json>> cases;
  const auto with = [&](const std::string& what, const std::function<void(json&)>& change) {
    json m = standard_manifest();
    change(m);
    cases.emplace_back(what, m);
  };
  with("target leaves Data", [](json& m) { m["mods"][1]["files"][2]["file"] = "../../outside/sentinel.txt"; });
  with("absolute target", [&](json& m) { m["mods"][1]["files"][2]["file"] = (outside / "abs.txt").string(); });
  with("root file leaves game", [](json& m) { m["gameFiles"][1]["to"] = "../outside"; });
  with("archive path leaves staging", [](json& m) { m["mods"][1]["files"][2]["from"] = "tex/../../../outside"; });
  with("archive key with folders", [](json& m) {
    m["mods"][1]["files"][0]["key"] = "../../outside";
    m["mods"][1]["files"][1]["from"] = "../../outside/textures";
  });
  with("archive name leaves downloads", [](json& m) { m["mods"][1]["files"][0]["archive"] = "../outside/sentinel.txt"; });
  with("creations target leaves game", [](json& m) {
    m["creations"] = {{"files", {{{"name", "sentinel.txt"}, {"to", "../outside/sentinel.txt"}}}}};
  });
  std::size_t n = 0;
  for (const auto& [what, manifest] : cases) {
    set_manifest(manifest);
    json done = run_install(++n);
    EXPECT_TRUE(done.is_object()) << what;
    EXPECT_EQ(snapshot(), before) << what << " " << done.dump();
    EXPECT_FALSE(fs::exists(outside / "abs.txt")) << what;
    EXPECT_FALSE(fs::exists(sandbox_->root() / "outside/textures")) << what;
  }
}

#ifndef _WIN32
// Direct mode writes into the player's own game folder, whose folders hold files the launcher did
// not make: a folder the install writes through that another account owns or others may write in
// refuses the install before anything is written there, naming the folder and the step that
// closes it, and nothing of the player's is moved. An ordinary Steam library's 0755 tree installs.
// The row that needs another account takes root's help (the test command's root pass).
class DirectFolders : public InstallFlow {
 protected:
  void run_cases(bool as_root);
  // Every entry of the game folder: its type, mode, owner and (for a file) its bytes.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(game_); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
      std::string about = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
      if (S_ISREG(st.st_mode)) about += " " + test::read_text(it->path());
      seen[it->path().lexically_relative(game_).generic_string()] = about;
    }
    return seen;
  }
};

void DirectFolders::run_cases(bool as_root) {
  const fs::path logs = sandbox_->root() / "logs";
  fs::create_directories(logs);
  const auto setfacl = [&](const std::vector<std::string>& args) {
    test::ChildProcess tool("setfacl", args, logs / "acl.txt", logs / "acl.txt");
    ASSERT_EQ(tool.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << test::read_text(logs / "acl.txt");
  };
  // The player's own folders as a Steam library holds them, with a file of the player's in each.
  for (const char* dir : {"Data/SKSE/Plugins", "Data/Platform/Plugins", "Data/textures"})
    put(game_ / dir / "players.txt", "the player's");
  for (auto it = fs::recursive_directory_iterator(game_); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory()) fs::permissions(it->path(), fs::perms(0755));
  fs::permissions(game_, fs::perms(0755));
  const struct {
    const char* what;
    bool needs_root;
    const char* folder;  // the folder the refusal names, below the game folder
    const char* step;
    std::function<void(const fs::path& folder)> open, close;
  } cases[] = {
      {"a folder the player left open to every account", false, "Data/SKSE", "chmod -R go-w",
       [](const fs::path& f) { fs::permissions(f, fs::perms::all); },
       [](const fs::path& f) { fs::permissions(f, fs::perms(0755)); }},
      {"a folder with an ACL entry for another account", false, "Data/Platform", "setfacl -R -b",
       [&](const fs::path& f) { setfacl({"-m", "u:65534:rwx", "--", f.string()}); },
       [&](const fs::path& f) { setfacl({"-b", "--", f.string()}); }},
      {"Data with an ACL entry for another account", false, "Data", "setfacl -R -b",
       [&](const fs::path& f) { setfacl({"-m", "u:65534:rwx", "--", f.string()}); },
       [&](const fs::path& f) { setfacl({"-b", "--", f.string()}); }},
      {"a folder of another account", true, "Data/textures", "chown -R",
       [](const fs::path& f) { ASSERT_TRUE(test::give_to_another_user(f)); },
       [](const fs::path& f) { ASSERT_TRUE(test::take_back(f)); }},
  };
  set_manifest(standard_manifest());
  start_headless(false);
  std::size_t n = 0;
  for (const auto& c : cases) {
    if (c.needs_root != as_root) continue;
    SCOPED_TRACE(c.what);
    const fs::path folder = game_ / c.folder;
    c.open(folder);
    const auto before = tree();
    const json done = run_install(++n);
    EXPECT_EQ(done.value("success", true), false) << done.dump();
    const std::string error = done.value("error", "");
    EXPECT_NE(error.find(std::string("“") + c.folder + "/”"), std::string::npos) << error;
    EXPECT_NE(error.find(platform::utf8_of(game_)), std::string::npos) << error;
    EXPECT_NE(error.find(c.step), std::string::npos) << error;
    EXPECT_EQ(tree(), before) << "nothing was written into the game folder";
    EXPECT_FALSE(fs::exists(base() / "Moved aside (other accounts)"));
    c.close(folder);
  }
  // The player's ordinary tree installs, and the player's own files stay.
  const json done = run_install(++n);
  EXPECT_EQ(done["success"], true) << done.dump() << test::read_text(out_);
  EXPECT_EQ(test::read_text(game_ / "Data/SKSE/Plugins/Halmonde.dll"), "halmonde");
  EXPECT_EQ(test::read_text(game_ / "Data/textures/a.dds"), "texture a");
  for (const char* dir : {"Data/SKSE/Plugins", "Data/Platform/Plugins", "Data/textures"})
    EXPECT_EQ(test::read_text(game_ / dir / "players.txt"), "the player's");

  // A game folder on a Windows drive mounted with the player's uid and umask=000 shows every
  // entry as the player's and 0777, the folder itself too: what the player's install holds there
  // is taken as it stands, as the game folder is. Nothing is refused, nor moved aside and
  // installed again on every run.
  if (as_root) return;
  for (auto it = fs::recursive_directory_iterator(game_); it != fs::recursive_directory_iterator(); ++it)
    fs::permissions(it->path(), fs::perms::all);
  fs::permissions(game_, fs::perms::all);
  const json open = run_install(++n);
  EXPECT_EQ(open["success"], true) << open.dump() << test::read_text(out_);
  EXPECT_EQ(open["upToDate"], true) << open.dump();
  EXPECT_FALSE(fs::exists(base() / "Moved aside (other accounts)"));
  EXPECT_EQ(test::read_text(game_ / "d3dx9_42.dll"), "preloader");
  EXPECT_EQ(test::read_text(game_ / "skse64_loader.exe"), "loader");
  // A changed mod keeps its unchanged files there too: nothing is fetched again for them.
  const int fetched = hits("textures.7z");
  json changed = standard_manifest();
  changed["mods"][1]["hash"] = "t2";
  set_manifest(changed);
  const json again = run_install(++n);
  EXPECT_EQ(again["success"], true) << again.dump() << test::read_text(out_);
  EXPECT_EQ(hits("textures.7z"), fetched);
  EXPECT_FALSE(fs::exists(base() / "Moved aside (other accounts)"));
}

TEST_F(DirectFolders, AFolderOnTheWayOthersMayWriteInRefusesTheInstallBeforeAnythingIsWritten) { run_cases(false); }

TEST_F(DirectFolders, AFolderOnTheWayOfAnotherAccountRefusesTheInstallBeforeAnythingIsWritten) {
  if (!test::can_give_to_another_user()) GTEST_SKIP() << "giving a folder to another account needs root";
  run_cases(true);
}
#endif

}  // namespace
}  // namespace tolvane
