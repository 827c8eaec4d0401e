// Builds the demo world: a stand-in game folder, the archives of a small modpack made with the
// real 7-Zip, cleaned-master patches made with the real xdelta3, a stand-in Mod Organizer 2
// release and script extender, and the demo backend's data file that serves all of it.
//
//   tolvane-demo-world OUT_DIR
//   tolvane-demo-world --ini-value FILE KEY   (the stand-in Mod Organizer 2's reader of its INI)
//
// OUT_DIR/game/Skyrim Special Edition   the player's game folder (registered in OUT_DIR/registry.json)
// OUT_DIR/home                          HOME of the demo (documents, the default base folder)
// OUT_DIR/backend/data.json             the demo backend's data ({base} is its address)
// OUT_DIR/backend/files/...             what the backend serves
// OUT_DIR/patches/                      the cleaned-master patches and their digests
// OUT_DIR/skse-files.json               the script extender's binaries and digests
// OUT_DIR/manual/                       the archives a player downloads by hand
// OUT_DIR/env                           KEY=VALUE lines the demo exports ({base} as above)
// Nothing is fetched: every byte is made here.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <string>
#include <vector>

#include "../../tests/game/pe_fixture.hpp"
#include "mo2/qt_ini.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "tolvane-demo-world: " << what << "\n";
  std::exit(1);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + p.string());
  out.close();
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
}

// Deterministic filler, so the world is the same on every machine and patches stay small. Each
// word is put together aside and stored whole: under a sanitizer every store into the text is
// checked, and byte by byte the masters' 200 MB made most of the world's time.
std::string filler(std::size_t size, std::uint64_t seed, const std::string& head = "") {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char word[8];
    for (std::size_t k = 0; k < 8; ++k) word[k] = static_cast<char>((x >> (8 * k)) & 0xFF);
    if (size - i >= 8)
      std::memcpy(out.data() + i, word, 8);
    else
      std::memcpy(out.data() + i, word, size - i);
  }
  out.replace(0, std::min(head.size(), size), head.substr(0, size));
  return out;
}

fs::path tool(const char* env, std::initializer_list<const char*> names) {
  if (const char* v = std::getenv(env); v && *v) return v;
  for (const char* n : names)
    if (auto p = tolvane::platform::find_on_path(n)) return *p;
  die(std::string("missing tool: ") + *names.begin());
}

void run(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  tolvane::platform::RunOptions options;
  options.cwd = cwd;
  std::string error;
  auto r = tolvane::platform::run_process(program, args, options, &error);
  if (!r || r->exit_code != 0)
    die(program.filename().string() + " failed: " + (r ? r->err + r->out : error));
}

// A 7-Zip archive of the folder's content (paths relative to it).
void make_archive(const fs::path& seven_zip, const fs::path& content, const fs::path& archive) {
  fs::create_directories(archive.parent_path());
  fs::remove(archive);
  run(seven_zip, {"a", "-t7z", "-mx=1", "-bso0", "-bsp0", "--", fs::absolute(archive).string(), "."}, content);
}

const char* kLoader = R"SH(#!/bin/bash
# Stand-in for the script extender's loader: starts a process named like the game and returns, as
# the real loader does. The "game" runs for TOLVANE_DEMO_GAME_SECONDS (60) seconds, or until a file
# named stop-game appears beside this loader.
here="$(cd "$(dirname "$0")" && pwd)"
echo "$(date -u +%FT%TZ) loader started: $*" >>"$here/loader-runs.log"
secs="${TOLVANE_DEMO_GAME_SECONDS:-60}"
rm -f "$here/stop-game"
( exec -a SkyrimSE.exe sleep "$secs" ) </dev/null >/dev/null 2>&1 &
game=$!
( while kill -0 "$game" 2>/dev/null; do
    if [ -e "$here/stop-game" ]; then rm -f "$here/stop-game"; kill "$game"; fi
    sleep 1
  done ) </dev/null >/dev/null 2>&1 &
exit 0
)SH";

// A text as one word of a bash script, whatever it holds.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Stand-in for Mod Organizer 2: records how it was started and, when asked to run a program of the
// instance, starts the game's script extender loader from the game folder its ModOrganizer.ini
// names. The folder is read as Qt reads it (quotes, escapes, @ByteArray), by this program with the
// launcher's own reader of Qt's values, so that every folder the launcher takes starts the game.
std::string mod_organizer_script(const fs::path& reader) {
  return R"SH(#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
echo "$(date -u +%FT%TZ) cwd=$(pwd) args: $*" >>"$here/mo2-runs.log"
case "$*" in
  *moshortcut*|*-r*|*run*|*SKSE*|*skse*) ;;
  *) exit 0 ;;
esac
game="$()SH" + shell_word(reader.string()) + R"SH( --ini-value "$here/ModOrganizer.ini" gamePath)"
[ -x "$game/skse64_loader.exe" ] && exec "$game/skse64_loader.exe"
echo "no loader under '$game'" >>"$here/mo2-runs.log"
exit 1
)SH";
}

// The value of a [General] key of a Qt settings file as Qt reads it (a byte array's bytes as they
// are), on standard output; exit code 1 when the file or the key is not there.
int print_ini_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 1;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto entry = tolvane::qt_ini_find(text, "", key);
  if (!entry) return 1;
  const tolvane::QtIniValue value = tolvane::qt_ini_read(entry->raw);
  std::string out = value.text;
  if (value.kind == tolvane::QtIniValue::Kind::List) {
    out.clear();
    for (std::size_t i = 0; i < value.items.size(); ++i) out += (i ? ", " : "") + value.items[i];
  }
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}

const char* kBrowser = R"SH(#!/bin/bash
# Stand-in for the player's web browser in the demo world: visits the address the launcher opens.
# On the Nexus Mods authorize page the "player" approves at once: the browser goes to the
# launcher's loopback redirect with a code and the state it was given.
url="$1"
echo "$(date -u +%FT%TZ) $url" >>"$(dirname "$0")/browser.log"
case "$url" in
  */oauth/authorize\?*)
    query="${url#*\?}"
    state="" redirect=""
    IFS='&' read -ra pairs <<<"$query"
    for pair in "${pairs[@]}"; do
      case "$pair" in
        state=*) state="${pair#state=}" ;;
        redirect_uri=*) v="${pair#redirect_uri=}"; redirect="$(printf '%b' "${v//%/\\x}")" ;;
      esac
    done
    sleep 1
    exec curl -s --max-time 20 -o /dev/null "$redirect?code=demo-code&state=$state"
    ;;
  http://127.0.0.1:*|http://localhost:*) exec curl -s --max-time 20 -o /dev/null "$url" ;;
esac
exit 0
)SH";

struct Master {
  const char* name;
  const char* patch;
  std::uint64_t before;
  std::uint64_t after;
};

// The Steam rows of the masters the launcher cleans (sizes before and after cleaning).
const Master kMasters[] = {
    {"Update.esm", "Update_Steam.vcdiff", 18874041, 17752506},
    {"Dawnguard.esm", "Dawnguard_Steam.vcdiff", 25885111, 24469710},
    {"HearthFires.esm", "HearthFires_Steam.vcdiff", 3977420, 3651944},
    {"Dragonborn.esm", "Dragonborn_Steam.vcdiff", 64663863, 64240244},
    {"ccBGSSSE001-Fish.esm", "ccBGSSSE001-Fish.vcdiff", 1425176, 1192492},
    {"ccBGSSSE025-AdvDSGS.esm", "ccBGSSSE025-AdvDSGS.vcdiff", 812873, 613611},
    {"ccQDRSSE001-SurvivalMode.esl", "ccQDRSSE001-SurvivalMode.vcdiff", 240724, 237701},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ini-value") return print_ini_value(argv[2], argv[3]);
  if (argc != 2) {
    std::cerr << "usage: tolvane-demo-world OUT_DIR | --ini-value FILE KEY\n";
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const fs::path source_dir = fs::path(TOLVANE_SOURCE_DIR);
  const fs::path seven_zip = tool("TOLVANE_7Z", {"7zz", "7z"});
  const fs::path xdelta = tool("TOLVANE_XDELTA3", {"xdelta3"});
  fs::remove_all(out);
  const fs::path work = out / "work";
  const fs::path files = out / "backend" / "files";
  const fs::path game = out / "game" / "Skyrim Special Edition";
  const fs::path home = out / "home";

  // ---- the game folder (Steam edition, 1.6.1170.0) ----
  const std::string exe = tolvane::test::build_pe({}) + filler(4096, 1, "stand-in game executable");
  write_file(game / "SkyrimSE.exe", exe);
  write_file(game / "steam_api64.dll", filler(2048, 2, "MZ stand-in"));
  write_file(game / "Skyrim.ccc", "ccBGSSSE001-Fish.esm\r\nccBGSSSE025-AdvDSGS.esm\r\nccQDRSSE001-SurvivalMode.esl\r\n");
  write_file(game / "Skyrim_Default.ini", "[General]\r\nsLanguage=ENGLISH\r\n[Display]\r\nfDefaultWorldFOV=80\r\n");
  write_file(game / "Data" / "Skyrim.esm", filler(262144, 3, "TES4"));
  write_file(game / "Data" / "_ResourcePack.esl", filler(65536, 4, "TES4"));
  for (const char* bsa : {"Skyrim - Textures0.bsa", "Skyrim - Meshes0.bsa", "Skyrim - Interface.bsa",
                          "Update.bsa", "Dawnguard.bsa", "HearthFires.bsa", "Dragonborn.bsa"})
    write_file(game / "Data" / bsa, filler(32768, std::hash<std::string>{}(bsa), "BSA"));
  write_file(game / "Data" / "Strings" / "Skyrim_english.STRINGS", filler(4096, 5));
  write_file(game / "Data" / "Video" / "BGS_Logo.bik", filler(8192, 6));

  // Masters as shipped, and patches that clean them.
  json patch_digests = json::object();
  std::uint64_t seed = 100;
  for (const Master& m : kMasters) {
    const std::string before = filler(m.before, ++seed, "TES4");
    std::string after = before.substr(0, m.after);
    for (std::size_t i = 4096; i < after.size(); i += 65536) after[i] = static_cast<char>(~after[i]);  // "cleaned"
    write_file(game / "Data" / m.name, before);
    write_file(work / "after" / m.name, after);
    fs::create_directories(out / "patches");
    run(xdelta, {"-e", "-f", "-s", (game / "Data" / m.name).string(), (work / "after" / m.name).string(),
                 (out / "patches" / m.patch).string()},
        out);
    json row = {{"sha256", sha256_hex(read_file(out / "patches" / m.patch))}};
    if (std::string(m.patch).find("_Steam") == std::string::npos) row["sha256After"] = sha256_hex(after);
    patch_digests[m.patch] = row;
  }
  write_file(out / "patches" / "patches.json", json{{"patches", patch_digests}}.dump(2) + "\n");
  fs::remove_all(work / "after");

  // The player's own game settings, as the game writes them on its first start.
  const fs::path my_games = home / "Documents" / "My Games" / "Skyrim Special Edition";
  write_file(my_games / "SkyrimPrefs.ini",
             "[Display]\r\niSize W=1920\r\niSize H=1080\r\nbFull Screen=1\r\n[Launcher]\r\nuLastAspectRatio=4\r\n");
  write_file(my_games / "Skyrim.ini", "[General]\r\nsLanguage=ENGLISH\r\n[Display]\r\nfDefaultWorldFOV=80\r\n");

  // The registry stand-in: the Steam uninstall entry names the game folder.
  write_file(out / "registry.json",
             json{{"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 489830",
                   {{"InstallLocation", {{"type", "REG_SZ"}, {"data", game.string()}}}}}}
                     .dump(2) + "\n");

  // The browser stand-in, registered as the demo home's handler of web addresses.
  write_file(out / "browser.sh", kBrowser, true);
  write_file(home / ".local" / "share" / "applications" / "tolvane-demo-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Demo browser\nExec=" + (out / "browser.sh").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n");
  write_file(home / ".config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=tolvane-demo-browser.desktop\n"
             "x-scheme-handler/https=tolvane-demo-browser.desktop\ntext/html=tolvane-demo-browser.desktop\n");

  // ---- Mod Organizer 2 stand-in release ----
  const fs::path mo2 = work / "mo2";
  // This program reads the stand-in's INI for it: the stand-in runs where this program was built.
  const fs::path self = tolvane::platform::program_dir().value_or(fs::current_path()) / fs::path(argv[0]).filename();
  write_file(mo2 / "ModOrganizer.exe", mod_organizer_script(self), true);
  write_file(mo2 / "helper.exe", filler(4096, 7, "MZ"));
  write_file(mo2 / "uibase.dll", filler(8192, 8, "MZ"));
  write_file(mo2 / "plugins" / "game_skyrimse.dll", filler(8192, 9, "MZ"));
  write_file(mo2 / "plugins" / "installer_manual.dll", filler(4096, 10, "MZ"));
  write_file(mo2 / "stylesheets" / "dark.qss", "QWidget { background: #222; }\n");
  make_archive(seven_zip, mo2, files / "mo2" / "Mod.Organizer-2.5.2.7z");

  // ---- script extender stand-in ----
  const fs::path skse = work / "skse" / "skse64_2_02_06";
  write_file(skse / "skse64_loader.exe", kLoader, true);
  write_file(skse / "skse64_1_6_1170.dll", filler(16384, 11, "MZ stand-in script extender"));
  write_file(skse / "skse64_readme.txt", "Stand-in script extender for the demo world.\n");
  write_file(skse / "Data" / "Scripts" / "SKSE.pex", filler(2048, 12));
  write_file(skse / "Data" / "Scripts" / "Source" / "SKSE.psc", "ScriptName SKSE Hidden\n");
  make_archive(seven_zip, work / "skse", files / "skse" / "skse64_2_02_06.7z");
  write_file(out / "skse-files.json",
             json{{"Steam",
                   {{{"name", "skse64_loader.exe"}, {"sha256", sha256_hex(kLoader)}},
                    {{"name", "skse64_1_6_1170.dll"}, {"sha256", sha256_hex(read_file(skse / "skse64_1_6_1170.dll"))}}}},
                  {"GOG", json::array()}}
                     .dump(2) + "\n");

  // ---- the modpack ----
  struct ModFile {
    std::string path;  // inside the archive
    std::string bytes;
  };
  struct Mod {
    std::string name, key, archive, source;  // source: url | nexus | manual
    std::int64_t mod_id, file_id;
    std::vector<ModFile> content;
  };
  std::vector<Mod> mods = {
      {"Tolvane Client", "client", "tolvane-client-1.4.2.7z", "url", 0, 0,
       {{"Data/Platform/Plugins/tarvo5-client.js", "// the roleplay client (stand-in)\n"},
        {"Data/SKSE/Plugins/Halmonde.dll", filler(8192, 20, "MZ")},
        {"Data/SKSE/Plugins/Quessfin.dll", filler(8192, 21, "MZ")},
        {"Data/Tolvane.esp", filler(4096, 22, "TES4")}}},
      {"Snowfall Weathers", "snowfall", "Snowfall Weathers-4101-2-1.7z", "nexus", 4101, 9001,
       {{"SnowfallWeathers.esp", filler(4096, 23, "TES4")},
        {"textures/sky/snow01.dds", filler(65536, 24, "DDS ")}}},
      {"Whiterun Market Stalls", "stalls", "Whiterun Market Stalls 1.3.7z", "manual", 5202, 0,
       {{"WhiterunMarketStalls.esp", filler(4096, 25, "TES4")},
        {"meshes/stalls/stall01.nif", filler(16384, 26, "NIF")}}},
  };
  json manifest_mods = json::array();
  json modlist_api = json::array();
  std::string modlist = "# Mod order (top loads first)\r\n-Tolvane_separator\r\n";
  for (const Mod& mod : mods) {
    const fs::path content = work / "mods" / mod.key;
    for (const auto& f : mod.content) write_file(content / f.path, f.bytes);
    fs::path archive = (mod.source == "manual" ? out / "manual" : files / "archives") / mod.archive;
    make_archive(seven_zip, content, archive);
    const std::string bytes = read_file(archive);
    json decl = {{"archive", mod.archive}, {"key", mod.key}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    if (mod.source == "url") decl["url"] = "{base}/files/archives/" + mod.archive;
    if (mod.source == "nexus") decl["fileId"] = mod.file_id;
    json sources = json::array({decl});
    for (const auto& f : mod.content) {
      const auto slash = f.path.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : f.path.substr(0, slash);
      const std::string file = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
      json mapping = {{"file", file},
                      {"from", folder.empty() ? mod.key : mod.key + "/" + folder},
                      {"sha256", sha256_hex(f.bytes)},
                      {"size", f.bytes.size()}};
      // The client's files go into Data; the others are plain Data-relative mod files.
      if (folder.rfind("Data", 0) == 0) mapping["to"] = folder.size() > 4 ? folder.substr(5) : "";
      sources.push_back(mapping);
    }
    json m = {{"name", mod.name}, {"version", "1.0"}, {"hash", sha256_hex(mod.name + "-1.0")}, {"files", sources}};
    if (mod.mod_id) m["modId"] = mod.mod_id;
    manifest_mods.push_back(m);
    modlist += "+" + mod.name + "\r\n";
    json listed = {{"name", mod.name}, {"enabled", true}, {"required", true}, {"version", "1.0"},
                   {"source", mod.source == "url" ? "backend" : "nexus"}};
    if (mod.mod_id) listed["nexusId"] = mod.mod_id;
    modlist_api.push_back(listed);
  }

  // Root files: the engine-fixes preloader beside the game executable.
  const fs::path root_content = work / "root";
  const std::string preloader = filler(8192, 30, "MZ preloader");
  write_file(root_content / "d3dx9_42.dll", preloader);
  make_archive(seven_zip, root_content, files / "archives" / "tolvane-root-1.0.7z");
  const std::string root_archive = read_file(files / "archives" / "tolvane-root-1.0.7z");
  json game_files = json::array(
      {{{"archive", "tolvane-root-1.0.7z"}, {"key", "root"}, {"url", "{base}/files/archives/tolvane-root-1.0.7z"},
        {"sha256", sha256_hex(root_archive)}, {"size", root_archive.size()}},
       {{"file", "d3dx9_42.dll"}, {"from", "root"}, {"to", "root"}, {"sha256", sha256_hex(preloader)},
        {"size", preloader.size()}}});

  const json load_order = {"Skyrim.esm", "Update.esm", "Dawnguard.esm", "HearthFires.esm", "Dragonborn.esm",
                           "Tolvane.esp", "SnowfallWeathers.esp", "WhiterunMarketStalls.esp"};
  std::string plugins = "# plugins\r\n";
  for (std::size_t i = 5; i < load_order.size(); ++i) plugins += "*" + load_order[i].get<std::string>() + "\r\n";
  const json manifest = {
      {"version", "1.4.2"},
      {"build", 42},
      {"mods", manifest_mods},
      {"gameFiles", game_files},
      {"modlist", modlist},
      {"plugins", plugins},
      {"settings", "[General]\r\nbDisableTutorials=1\r\n"},
      {"initweaks", "[Archive]\r\nbInvalidateOlderFiles=1\r\n"},
      {"gameExes", {sha256_hex(exe)}},
  };

  // ---- news images ----
  fs::create_directories(files / "news");
  fs::copy_file(source_dir / "tools/fake_backend/news-welcome.png", files / "news" / "welcome.png");
  fs::copy_file(source_dir / "tools/fake_backend/news-event.png", files / "news" / "event.png");

  const json server = {{"id", "tolvane"},     {"name", "Tolvane"},       {"up", true},
                       {"staffOnly", false},  {"online", 42},            {"maxPlayers", 150},
                       {"address", "127.0.0.1"}, {"port", 7777},         {"masterKey", "tolvane-demo"}};
  const json discord_user = {{"masterApiId", 1001}, {"discordUsername", "Demo Player"},
                             {"discordAvatar", nullptr}, {"token", "demo-session-token"}};
  json data = {
      {"routes",
       {{"/api/servers", json::array({server})},
        {"/api/status", {{"status", "online"}, {"players", 42}, {"queued", 0}}},
        {"/api/news",
         json::array({{{"title", "Welcome to the demo realm"},
                       {"tag", "Announcement"},
                       {"body", "Everything here comes from the local demo backend: nothing reaches the internet."},
                       {"date", "2026-12-01"},
                       {"image", "{base}/files/news/welcome.png"}},
                      {{"title", "Harvest festival this weekend"},
                       {"tag", "Event"},
                       {"body", "Meet in the market square of Whiterun on Saturday evening."},
                       {"date", "2026-11-24"},
                       {"image", "{base}/files/news/event.png"}}})},
        {"/api/serverinfo",
         {{"name", "Tolvane"}, {"locked", false}, {"allowed", true}, {"offlineMode", false},
          {"masterUrl", "http://127.0.0.1:7777"}, {"masterKey", "tolvane-demo"}, {"loadOrder", load_order}}},
        {"/api/modlist", modlist_api},
        {"/api/version", {{"launcher", TOLVANE_VERSION}, {"client", "1.4.2"}}},
        {"/api/manifest", manifest},
        {"/api/nexus-downloads", {{"need", json::array()}}},
        {"/api/users/login-discord", "Signed in: you can go back to the launcher."},
        {"POST /api/users/me/hwid", {{"ok", true}}},
        {"POST /api/launch-check", {{"ok", true}, {"filesOk", true}, {"playToken", "demo-play-token"}}},
        // Nexus Mods stand-in: OAuth token and user, and download links for the premium path.
        {"POST /nexus-oauth/oauth/token",
         {{"access_token", "demo-nexus-access"}, {"refresh_token", "demo-nexus-refresh"}, {"expires_in", 21600}}},
        {"/nexus-oauth/oauth/userinfo",
         {{"name", "DemoPlayer"}, {"membership_roles", {"member", "premium"}}, {"avatar", nullptr}}},
        {"/nexus-api/v1/games/skyrimspecialedition/mods/4101/files/9001/download_link.json",
         json::array({{{"name", "Demo CDN"}, {"short_name", "demo"},
                       {"URI", "{base}/files/archives/Snowfall%20Weathers-4101-2-1.7z"}}})}}},
      {"scripted",
       {{"GET /api/users/login-discord/status",
         json::array({{{"status", 401}, {"body", {{"error", "pending"}}}},
                      {{"status", 401}, {"body", {{"error", "pending"}}}},
                      {{"status", 200}, {"body", discord_user}}})}}},
      {"files", json::object()},
  };
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), files).generic_string();
    data["files"]["/files/" + rel] = "files/" + rel;
  }
  for (const Master& m : kMasters) data["files"][std::string("/files/cleaned-masters/") + m.patch] =
      std::string("../patches/") + m.patch;
  write_file(out / "backend" / "data.json", data.dump(2) + "\n");

  const std::string mo2_archive = read_file(files / "mo2" / "Mod.Organizer-2.5.2.7z");
  const std::string skse_archive = read_file(files / "skse" / "skse64_2_02_06.7z");
  std::string env;
  env += "HOME=" + home.string() + "\n";
  env += "TOLVANE_REGISTRY=" + (out / "registry.json").string() + "\n";
  env += "TOLVANE_MASTER_PATCHES=" + (out / "patches").string() + "\n";
  env += "TOLVANE_MO2_URL={base}/files/mo2/Mod.Organizer-2.5.2.7z\n";
  env += "TOLVANE_MO2_SHA256=" + sha256_hex(mo2_archive) + "\n";
  env += "TOLVANE_SKSE_URL={base}/files/skse/\n";
  env += "TOLVANE_SKSE_SHA256=" + sha256_hex(skse_archive) + "\n";
  env += "TOLVANE_SKSE_FILES=" + (out / "skse-files.json").string() + "\n";
  env += "TOLVANE_NEXUS_OAUTH={base}/nexus-oauth\n";
  env += "TOLVANE_NEXUS_API={base}/nexus-api\n";
  env += "TOLVANE_EXTRA_EXE_DIGESTS=" + sha256_hex(exe) + "\n";
  write_file(out / "env", env);
  fs::remove_all(work);
  write_file(out / ".complete", "1\n");
  std::cout << out.string() << "\n";
  return 0;
}
