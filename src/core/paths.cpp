#include "core/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/program_folders.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/path_grammar.hpp"
#include "platform/platform.hpp"
#include "platform/program_folder.hpp"

namespace tolvane {

namespace {

constexpr const char* BUILT_IN_API = "https://api.tolvane.gg";

// What the settings dialog is told about folder settings refused or moved this run.
struct FolderNotes {
  std::mutex mu;
  std::map<std::string, std::string> by_key;
};

FolderNotes& folder_notes() {
  static FolderNotes notes;
  return notes;
}

// A setting read on every use is logged once for each new note.
void note_folder(const std::string& key, const std::string& text, const std::string& logged) {
  {
    FolderNotes& notes = folder_notes();
    std::lock_guard lock(notes.mu);
    std::string& held = notes.by_key[key];
    if (held == text) return;
    held = text;
  }
  log_line("[settings] " + logged);
}

// The folder the system itself opens for an absolute text, when that folder passes the check and
// the text does not.
std::optional<std::string> folder_the_system_reads(const std::string& text, const std::string& key) {
  if (!platform::path_root_of_text(text).absolute()) return std::nullopt;
  std::optional<std::string> read = platform::name_the_system_reads(text);
  if (!read || read->empty() || *read == text || !check_typed_folder(*read, key)) return std::nullopt;
  return read;
}

std::string code_of(unsigned char code) {
  char shown[8];
  std::snprintf(shown, sizeof shown, "U+%04X", code);
  return shown;
}

// The first control character (U+0001 to U+001F) of a name, by its code.
std::optional<std::string> control_character(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return code_of(static_cast<unsigned char>(c));
  return std::nullopt;
}


// The first character of a folder name that Windows takes in no name, as the player would read
// it (a control character by its code).
std::optional<std::string> character_windows_refuses(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return code_of(static_cast<unsigned char>(c));
    if (std::string_view("?*<>|\":").find(c) != std::string_view::npos) return std::string(1, c);
  }
  return std::nullopt;
}


// Where a folder field's example points: the base folder's default, or a game folder as the
// store installs it.
std::string folder_example(std::string_view field) {
  if (field != "skyrimPath") return platform::utf8_of(default_base_dir());
  if (kWindowsSystem) return "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition";
  return platform::utf8_of(default_base_dir().parent_path() / "Games" / "Skyrim Special Edition");
}

// What Windows did to a stored text it reads as another folder: the first part it folded.
std::string fold_of(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part == "..") return translate("folder.foldUp");
    if (part == ".") return translate("folder.foldHere");
    if (!part.empty() && (part.back() == '.' || part.back() == ' '))
      return translate("folder.foldTrimmed", {{"name", std::string(part)}});
  }
  return translate("folder.foldTrimmed", {{"name", std::string(text)}});
}

// The setting that named the data folder, which a refusal tells the player to change.
std::string data_folder_variable() {
  if (const auto appdata = platform::get_env("APPDATA"); kWindowsSystem || (appdata && platform::path_root_of_text(*appdata).absolute()))
    return "APPDATA";
  return "XDG_DATA_HOME";
}


// The first entry on the way to dir that is there and no folder (links followed), where a folder
// could not be made.
std::optional<fs::path> file_on_the_way(const fs::path& dir) {
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    if (at == dir.root_path() || at == dir.root_name()) continue;
    std::error_code ec;
    const std::optional<platform::FileStat> seen = platform::stat_file(at, /*follow_link=*/true, ec);
    if (!seen) return std::nullopt;
    if (seen->kind != platform::FileStat::Kind::Directory) return at;
  }
  return std::nullopt;
}

const std::string* string_id(const nlohmann::json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string system_key(const std::string& key) { return kWindowsSystem ? key : key + "Linux"; }

std::string who_may_change(const platform::PlaceChain& chain) {
  switch (chain.open_to) {
    case platform::OpenTo::Account:
      return translate("dataFolder.whoAccount", {{"name", chain.who}});
    case platform::OpenTo::Group:
      return translate("dataFolder.whoGroup", {{"name", chain.who}});
    case platform::OpenTo::Everyone:
      break;
  }
  return translate("dataFolder.whoEveryone");
}

std::string visible_controls(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 0x20) {
      out += c;
      continue;
    }
    // U+2400 + code, in UTF-8: E2 90 (80 + code).
    out += "\xE2\x90";
    out += static_cast<char>(0x80 + code);
  }
  return out;
}

fs::path app_data_dir() {
  // An empty or relative APPDATA would put the data where the launcher happens to be started.
  if (const auto appdata = platform::get_env("APPDATA"); appdata && platform::path_root_of_text(*appdata).absolute())
    return platform::path_from_utf8(*appdata) / "Tolvane Launcher";
  return platform::default_app_data_root().value_or(fs::path()) / "Tolvane Launcher";
}

Status prepare_data_folder() {
  const fs::path dir = app_data_dir();
  const std::string shown = platform::utf8_of(dir);
  if (!platform::is_absolute_path(dir)) return fail(translate(system_key("dataFolder.unknown"), {{"dir", shown}}));
  const std::string variable = data_folder_variable();
  std::error_code ec;
  platform::PlaceChain chain;
  platform::OwnFolderLook look = platform::look_at_own_folder(dir, ec, &chain);
  if (look == platform::OwnFolderLook::Missing) {
    if (!platform::make_private_folders(dir, ec)) {
      // The folders above may have changed since the look: judged again, for what stands there.
      look = platform::look_at_own_folder(dir, ec, &chain);
      if (look == platform::OwnFolderLook::Missing || look == platform::OwnFolderLook::Usable ||
          look == platform::OwnFolderLook::Failed) {
        if (std::optional<fs::path> file = file_on_the_way(dir))
          return fail(translate("dataFolder.throughFile",
                                {{"dir", shown}, {"file", platform::utf8_of(*file)}, {"variable", variable}}));
        return fail(translate("dataFolder.notMade", {{"dir", shown}, {"error", ec.message()}}));
      }
    } else {
      look = platform::look_at_own_folder(dir, ec, &chain);
    }
  }
  switch (look) {
    case platform::OwnFolderLook::Usable:
      return {};
    case platform::OwnFolderLook::Link:
      return fail(translate("dataFolder.link", {{"dir", shown}}));
    case platform::OwnFolderLook::NotAFolder:
      return fail(translate("dataFolder.notFolder", {{"dir", shown}}));
    case platform::OwnFolderLook::ThroughFile:
      return fail(translate("dataFolder.throughFile",
                            {{"dir", shown}, {"file", platform::utf8_of(chain.blocking)}, {"variable", variable}}));
    case platform::OwnFolderLook::OtherOwner:
      return fail(translate(system_key("dataFolder.otherOwner"), {{"dir", shown}, {"variable", variable}}));
    case platform::OwnFolderLook::OpenToOthers: {
      // Windows names who: its Security page lists them by these names.
      std::string who;
      for (const std::string& name : platform::folder_other_writers(dir).value_or(std::vector<std::string>{}))
        who += (who.empty() ? "“" : ", “") + name + "”";
      if (who.empty()) who = translate("dataFolder.whoEveryone");
      return fail(translate(system_key("dataFolder.openToOthers"), {{"dir", shown}, {"who", who}}));
    }
    case platform::OwnFolderLook::OpenAbove:
      // Only Linux judges the folders above (judge_place_chain).
      return fail(translate("dataFolder.openAboveLinux", {{"dir", shown},
                                                                 {"above", platform::utf8_of(chain.blocking)},
                                                                 {"who", who_may_change(chain)},
                                                                 {"variable", variable}}));
    case platform::OwnFolderLook::Missing:
    case platform::OwnFolderLook::Failed:
      break;
  }
  // Windows answers a path through a file as a look that failed.
  if (std::optional<fs::path> file = file_on_the_way(dir))
    return fail(translate("dataFolder.throughFile",
                          {{"dir", shown}, {"file", platform::utf8_of(*file)}, {"variable", variable}}));
  return fail(translate("dataFolder.lookFailed", {{"dir", shown}, {"error", ec.message()}}));
}

namespace {

// Where an earlier data folder that was not taken over was said to be, so that a notice the
// player has nothing to run for is said once.
constexpr const char* EARLIER_FOLDER_TOLD_KEY = "earlierDataFolderTold";
// The settings a fresh start stores by itself, with no choice of the player's.
constexpr const char* LAUNCHER_KEPT_KEYS[] = {"cachedServers", EARLIER_FOLDER_TOLD_KEY};

struct EarlierFolderNote {
  std::mutex mu;
  std::string text;
  std::string logged;  // written to install.log once the data folder has passed its checks
  std::string not_taken;  // the earlier folder left where it is
  std::string command;    // the command line the notice tells the player to run, "" when none
};

EarlierFolderNote& earlier_folder_note() {
  static EarlierFolderNote note;
  return note;
}

void note_earlier_folder(const std::string& text, const std::string& logged,
                         const std::string& not_taken = {}, const std::string& command = {}) {
  EarlierFolderNote& note = earlier_folder_note();
  std::lock_guard lock(note.mu);
  note.text = text;
  note.logged = logged;
  note.not_taken = not_taken;
  note.command = command;
}

// The log line a start writes when it finds the game folder by itself, earlier builds alike.
constexpr std::string_view DETECTED_GAME_LINE = "[detect] Skyrim path auto-detected: ";
// A log longer than this is a log of many sessions, not of one start.
constexpr std::uint64_t START_LOG_MAX_BYTES = 4u << 20;

// The game folder the folder's start found by itself, as its log says: the last detection.
std::optional<std::string> detected_game_dir(const fs::path& dir) {
  OwnFileRead log = read_own_file_told(dir / "install.log", START_LOG_MAX_BYTES);
  if (!log.bytes) return std::nullopt;
  std::optional<std::string> found;
  for (std::size_t at = 0; at < log.bytes->size();) {
    std::size_t end = log.bytes->find('\n', at);
    if (end == std::string::npos) end = log.bytes->size();
    const std::string_view line = std::string_view(*log.bytes).substr(at, end - at);
    if (line.substr(0, DETECTED_GAME_LINE.size()) == DETECTED_GAME_LINE)
      found = std::string(line.substr(DETECTED_GAME_LINE.size()));
    at = end + 1;
  }
  return found;
}

// Whether a data folder holds only what a start wrote by itself, this build's or an earlier one's:
// its log, the caches, and settings that are the defaults, kept by the launcher alone, or the game
// folder the start found by itself (and the edition it read from it). Anything else (a setting
// the player chose, a sign-in, a record, an install), or anything that could not be read, may be
// the player's.
bool holds_only_start_writes(const fs::path& dir) {
  std::error_code ec;
  const std::vector<platform::FolderEntry> entries = platform::list_folder(dir, ec);
  if (ec) return false;
  for (const platform::FolderEntry& entry : entries) {
    const std::string name = platform::utf8_of(entry.path.filename());
    if (entry.type == platform::EntryType::Folder && name == "news-cache") continue;
    if (entry.type != platform::EntryType::File) return false;
    if (name == "install.log") continue;
    if (name.rfind("manifest-cache", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json")
      continue;
    if (name != "config.json") return false;
    OwnFileRead read = read_own_file_told(entry.path, SETTINGS_MAX_BYTES);
    if (!read.bytes) return false;
    const nlohmann::json config = parse_json_or_discarded(*read.bytes);
    if (!config.is_object()) return false;
    const nlohmann::json defaults = settings_defaults();
    std::optional<std::string> detected;
    if (const auto game = config.find("skyrimPath");
        game != config.end() && game->is_string() && !game->get_ref<const std::string&>().empty()) {
      detected = detected_game_dir(dir);
      if (detected != game->get<std::string>()) return false;
    }
    for (const auto& [key, value] : config.items()) {
      const bool kept = std::find(std::begin(LAUNCHER_KEPT_KEYS), std::end(LAUNCHER_KEPT_KEYS), key) !=
                        std::end(LAUNCHER_KEPT_KEYS);
      // The edition is read from the game folder, with it.
      const bool found_with_game = detected && (key == "skyrimPath" || key == "gameStore");
      const auto default_value = defaults.find(key);
      if (!kept && !found_with_game && (default_value == defaults.end() || *default_value != value)) return false;
    }
  }
  return true;
}

// A name as a shell reads it back whole: in single quotes, each of its own quotes closed and
// escaped.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What this build's data folder holds, for the choice between it and an earlier one.
enum class DataFolderHolds { Nothing, OnlyStartWrites, PlayersOwn };

DataFolderHolds data_folder_holds(const fs::path& dir) {
  const platform::Look here = platform::look_at_entry(dir);
  if (here.nothing()) return DataFolderHolds::Nothing;
  std::error_code ec;
  if (here.failed() || platform::look_at_own_folder(dir, ec) != platform::OwnFolderLook::Usable ||
      !holds_only_start_writes(dir))
    return DataFolderHolds::PlayersOwn;
  return DataFolderHolds::OnlyStartWrites;
}

}  // namespace

void take_over_earlier_data_folder() {
  if (kWindowsSystem) return;
  if (const auto appdata = platform::get_env("APPDATA");
      appdata && platform::path_root_of_text(*appdata).absolute())
    return;
  const fs::path dir = app_data_dir();
  if (!platform::is_absolute_path(dir)) return;
  std::vector<fs::path> places;
  if (const auto home = platform::non_empty_env("HOME"); home && home->front() == '/')
    places.push_back(platform::path_from_utf8(*home));
  else if (auto account = platform::account_home_dir())
    places.push_back(*account);
  std::error_code cwd_error;
  if (fs::path working = fs::current_path(cwd_error); !cwd_error) places.push_back(working);

  const std::string to = platform::utf8_of(dir);
  std::string others;  // a folder of that name another account keeps: logged, never offered
  for (const fs::path& place : places) {
    const fs::path earlier = (place / "Tolvane Launcher").lexically_normal();
    if (earlier == dir.lexically_normal()) continue;
    // Only an earlier data folder counts: a folder of that name without settings is someone else's.
    const platform::Look config = platform::look_at_entry(earlier / "config.json");
    if (!config.found()) continue;
    const std::string from = platform::utf8_of(earlier);
    // A link (a folder the player keeps elsewhere, a synced one) is judged, and named in the
    // steps, as the folder it leads to: this build takes no link for its data folder.
    fs::path folder = earlier;
    const bool link = platform::seen_link(earlier);
    // A link another account made, or one in a folder another account may change (a shared
    // working folder), leads to a folder of that account's choosing: never offered, only logged.
    if (link && platform::foreign_link_on_way(earlier)) {
      if (others.empty()) others = from;
      continue;
    }
    if (link) {
      std::optional<fs::path> target = platform::resolve_links(earlier);
      if (!target) {
        const std::string error = "a link that could not be followed";
        note_earlier_folder(translate("dataFolder.earlierUnjudged", {{"from", from}, {"error", error}}),
                            "the folder " + from + " was left as it is: " + error, from);
        return;
      }
      folder = *target;
      // A link to this build's own data folder keeps the earlier place working: nothing to move.
      if (const std::optional<fs::path> own = platform::resolve_links(dir); own && *own == folder) continue;
    }
    const std::string source = platform::utf8_of(folder);
    const std::string shown =
        link ? translate("dataFolder.earlierThroughLink", {{"folder", source}, {"link", from}}) : from;

    std::error_code ec;
    platform::PlaceChain chain;
    const platform::OwnFolderLook look = platform::look_at_own_folder(folder, ec, &chain);
    if (look == platform::OwnFolderLook::OtherOwner) {
      // Not the player's: nothing in it is read, and nothing is said to the player of it.
      if (others.empty()) others = from;
      continue;
    }
    if (look != platform::OwnFolderLook::Usable && look != platform::OwnFolderLook::OpenToOthers &&
        look != platform::OwnFolderLook::OpenAbove) {
      const std::string error = ec ? ec.message() : std::string("not a folder of its own");
      note_earlier_folder(translate("dataFolder.earlierUnjudged", {{"from", shown}, {"error", error}}),
                          "the folder " + from + " was left as it is: it could not be looked at (" + error + ")",
                          from);
      return;
    }
    // What a start wrote by itself (the defaults, the server list, a game folder it found) is
    // nothing to take over or to speak of.
    if (holds_only_start_writes(folder)) continue;

    const DataFolderHolds here = data_folder_holds(dir);
    if (here == DataFolderHolds::PlayersOwn) {
      // Both hold what the player made: where each is and which is used; the player decides.
      note_earlier_folder(translate("dataFolder.earlierBesideYours", {{"from", shown}, {"to", to}}),
                          "the earlier data folder " + from + " was left as it is: this data folder " + to +
                              " holds settings of its own",
                          from);
      return;
    }
    const auto not_taken = [&](const std::string& why) {
      // One command line, run as printed: this start makes the data folder (its log and
      // bookkeeping) if it is missing, so it is always set aside first; each step runs only
      // when the one before it held.
      // The line first makes sure the folder is still the player's own folder, no link: whoever
      // may change a folder above it could have swapped it since this start looked.
      std::string commands = "test ! -L " + shell_quoted(source) + " && test -d " + shell_quoted(source) +
                             " && test -O " + shell_quoted(source) + " && ";
      if (look != platform::OwnFolderLook::Usable) commands += "chmod -R go-w " + shell_quoted(source) + " && ";
      commands += "mv " + shell_quoted(to) + " " + shell_quoted(to + ".unused") + " && mv " + shell_quoted(source) +
                  " " + shell_quoted(to);
      const std::string steps =
          translate("dataFolder.earlierSteps",
                    {{"commands", commands}, {"to", to}, {"log", platform::utf8_of(dir / "install.log")}});
      // The log keeps the command for the player who closed the launcher first.
      note_earlier_folder(
          translate("dataFolder.earlierNotTaken", {{"from", shown}, {"why", why}, {"steps", steps}}),
          "the earlier data folder " + from + " was not taken over: " + why +
              "; to use it, close the launcher and run: " + commands,
          from, commands);
    };
    if (look == platform::OwnFolderLook::OpenAbove) {
      // Whoever may change the folder above can swap the earlier folder for one of its choosing
      // between any test a printed line makes and the move that follows it: no line is printed.
      const std::string above = platform::utf8_of(chain.blocking);
      const std::string why = translate("dataFolder.earlierOpenToOthers");
      note_earlier_folder(
          translate("dataFolder.earlierNotTaken",
                    {{"from", shown},
                     {"why", why},
                     {"steps", translate("dataFolder.earlierMoveOutFirst",
                                         {{"above", above}, {"who", who_may_change(chain)}, {"to", to}})}}),
          "the earlier data folder " + from + " was not taken over: " + why + " (" + above +
              "); to use it, first move it out of that folder into one only you may change",
          from);
      return;
    }
    if (link) return not_taken(translate("dataFolder.earlierIsLink"));
    if (look != platform::OwnFolderLook::Usable) return not_taken(translate("dataFolder.earlierOpenToOthers"));

    fs::path replaced;  // this build's own first folder, moved out of the way until the move holds
    if (here == DataFolderHolds::OnlyStartWrites) {
      replaced = dir;
      replaced += ".first-start";
      if (!platform::rename_to_new_name(dir, replaced, ec))
        return not_taken(translate("dataFolder.earlierNotMoved", {{"error", ec.message()}}));
    } else if (!platform::make_private_folders(dir.parent_path(), ec)) {
      return not_taken(translate("dataFolder.earlierNotMoved", {{"error", ec.message()}}));
    }
    if (!platform::rename_to_new_name(earlier, dir, ec)) {
      const std::error_code move_error = ec;
      if (!replaced.empty()) platform::rename_to_new_name(replaced, dir, ec);
      return not_taken(translate(move_error == std::errc::cross_device_link ? "dataFolder.earlierOtherDrive"
                                                                            : "dataFolder.earlierNotMoved",
                                 {{"error", move_error.message()}}));
    }
    platform::sync_folder(dir.parent_path());
    std::string left;
    if (!replaced.empty() && !platform::remove_tree(replaced, ec))
      left = "; this build's first data folder " + platform::utf8_of(replaced) + " stays: " + ec.message();
    note_earlier_folder(translate("dataFolder.earlierTakenOver", {{"from", from}, {"to", to}}),
                        "the earlier data folder " + from + " was moved to " + to + left);
    return;
  }
  if (!others.empty())
    note_earlier_folder("", "the folder " + others + " belongs to another account and was left as it is", others);
}

std::string earlier_data_folder_notice() {
  EarlierFolderNote& note = earlier_folder_note();
  std::lock_guard lock(note.mu);
  return note.text;
}

std::string earlier_data_folder_command() {
  EarlierFolderNote& note = earlier_folder_note();
  std::lock_guard lock(note.mu);
  return note.text.empty() ? std::string() : note.command;
}

void log_earlier_data_folder_outcome() {
  std::string logged;
  std::string not_taken;
  {
    EarlierFolderNote& note = earlier_folder_note();
    std::lock_guard lock(note.mu);
    logged = std::exchange(note.logged, std::string());
    // A command to run is said at every start until the folder no longer needs it.
    if (note.command.empty()) not_taken = note.not_taken;
  }
  if (!not_taken.empty()) {
    // Said at an earlier start: the player knows, and a start that would take it over says so.
    if (store_get_string(EARLIER_FOLDER_TOLD_KEY) == not_taken) {
      EarlierFolderNote& note = earlier_folder_note();
      std::lock_guard lock(note.mu);
      note.text.clear();
      return;
    }
    // Unsaved (the disk refused it), it is said again at the next start.
    (void)store_set_many_checked({{EARLIER_FOLDER_TOLD_KEY, not_taken}});
  }
  if (!logged.empty()) log_line("[settings] " + logged);
}

void reset_earlier_data_folder_notice_for_tests() {
  EarlierFolderNote& note = earlier_folder_note();
  std::lock_guard lock(note.mu);
  note.text.clear();
  note.logged.clear();
  note.not_taken.clear();
  note.command.clear();
}

std::string api_base_url() {
  return platform::get_env("API_URL").value_or(BUILT_IN_API);
}

Result<std::string> checked_api_base_url() {
  std::string url = api_base_url();
  Status checked = check_url(url);
  if (!checked) return checked.error();
  return url;
}

fs::path resources_dir() {
  if (auto handle = global_app_handle()) {
    if (auto dir = handle->resource_dir()) {
      std::error_code ec;
      // Any kind of entry marks the folder; a dangling link still counts.
      if (platform::seen_entry(*dir / "controlmap.txt")) return *dir;
    }
  }
  return fs::path(TOLVANE_SOURCE_DIR) / "resources";
}

fs::path default_base_dir() {
  if (auto fixed = platform::default_base_dir()) return *fixed;
  if (const auto home = platform::non_empty_env("HOME"))
    return platform::path_from_utf8(*home) / "Tolvane";
  if (auto home = platform::account_home_dir()) return *home / "Tolvane";
  return fs::path("Tolvane");
}

fs::path base_dir() {
  const std::string configured = stored_folder("baseDirPath");
  return configured.empty() ? default_base_dir() : platform::path_from_utf8(configured);
}

fs::path isolated_game_dir() { return base_dir() / "skyrim"; }

bool isolated_game_present() { return platform::seen_path(isolated_game_dir() / "SkyrimSE.exe"); }

fs::path effective_game_dir() {
  if (store_get_bool("isolatedGame") && isolated_game_present()) return isolated_game_dir();
  return player_game_dir();
}

Result<fs::path> game_dir_to_write(const std::string& what) {
  if (!store_get_bool("isolatedGame")) return player_game_dir();
  if (!isolated_game_present()) return fail(translate("installer.copyFirst", {{"what", what}}));
  return isolated_game_dir();
}

fs::path player_game_dir() {
  const std::string stored = stored_folder("skyrimPath");
  return stored.empty() ? fs::path() : platform::path_from_utf8(stored);
}

fs::path mo2_profile_dir() { return base_dir() / "profiles" / "Tolvane"; }

fs::path mo2_downloads_dir() { return base_dir() / "downloads"; }

fs::path copy_base_folder(const fs::path& named) {
  fs::path last = named.filename();
  if (last.empty()) last = named.parent_path().filename();
  if (iequals_ascii(platform::utf8_of(last), "tolvane") ||
      platform::seen_path(named / platform::path_from_utf8(INSTANCE_MARKER_FILE)))
    return named;
  return named / "Tolvane";
}

namespace {

Status check_folder_names(std::string_view text, std::string_view field) {
  const std::string shown(text);
  const std::string example = folder_example(field);
  const platform::PathRoot root = platform::path_root_of_text(text);
  // A folder of this system's own kind (Linux's "/…") holds any name the system takes: ":" and the
  // other characters Windows refuses are legal here, no clean-up cuts an ending dot or space, and
  // every earlier version used such folders as they were. Only what no name holds, and "." or
  // "..", whose folder the text does not tell when a link is on the way, are refused.
  if (root.form == platform::PathForm::Posix) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '/') continue;
      const std::string_view part = text.substr(start, i - start);
      start = i + 1;
      if (part.find('\0') != std::string_view::npos)
        return fail(translate("folder.nameInvalid", {{"dir", shown}, {"name", std::string(part)}, {"char", "U+0000"}}));
      // Linux holds a line break in a name, but the folder is written into ModOrganizer.ini, the
      // profile files and the game's INI files, one line each: a line feed there starts a line of
      // its own. Mod Organizer 2 and the game (through Wine) never reached such a folder either.
      if (std::optional<std::string> code = control_character(part)) {
        return fail(translate("folder.nameControlLinux", {{"dir", visible_controls(text)},
                                                          {"name", visible_controls(part)},
                                                          {"char", *code},
                                                          {"example", example}}));
      }
      if (part == "." || part == "..")
        return fail(translate(system_key("folder.nameDotted"), {{"dir", shown}, {"name", std::string(part)}}));
    }
    return {};
  }
  // Windows' own folders keep Windows' rules: a device form never passes.
  if (platform::windows_path_root(text).form == platform::PathForm::Device)
    return fail(translate(system_key("folder.deviceForm"), {{"dir", shown}, {"example", example}}));
  if (!root.absolute()) return fail(translate("folder.notAbsolute", {{"dir", shown}, {"example", example}}));
  // Both separators. The drive's colon is the one a name may not hold.
  std::size_t start = root.form == platform::PathForm::Drive ? root.name_length : 0;
  for (std::size_t i = start; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    const std::string name(part);
    if (std::optional<std::string> refused = character_windows_refuses(part)) {
      if (*refused == ":") return fail(translate("folder.nameColon", {{"dir", shown}, {"name", name}}));
      // A control character is shown by its picture, so that the reason stays one line.
      return fail(translate("folder.nameInvalid",
                            {{"dir", visible_controls(text)}, {"name", visible_controls(name)}, {"char", *refused}}));
    }
    // "." and ".." end in a dot too: the clean-up folds them away, the long form keeps them.
    const bool dotted = part == "." || part == "..";
    if (!dotted && (part.back() == '.' || part.back() == ' '))
      return fail(translate("folder.nameTrimmed", {{"dir", shown}, {"name", name}}));
    if (dotted) return fail(translate("folder.nameDotted", {{"dir", shown}, {"name", name}}));
    if (platform::is_name_the_system_alters(part))
      return fail(translate("folder.nameAltered", {{"dir", shown}, {"name", name}}));
    // The shell's command for Nexus links names the base folder's handler, and the shell takes
    // "%1", "%U" and the like in it for values of its own, wherever they stand.
    if (field == "baseDirPath" && part.find('%') != std::string_view::npos)
      return fail(translate("folder.namePercent", {{"dir", shown}, {"name", name}}));
  }
  return {};
}

}  // namespace

Status check_typed_folder(std::string_view text, std::string_view field) {
  if (text.empty()) return {};
  if (Status names = check_folder_names(text, field); !names) return names;
  // The base folder is where Mod Organizer 2 and the game are started from.
  // Measured on the folder the copy will go in, and told in lengths of the folder as typed.
  if (field == "baseDirPath") {
    const fs::path named = platform::path_from_utf8(text);
    if (std::optional<std::string> problem = launch_length_problem(copy_base_folder(named), named))
      return fail(*problem);
  }
  return {};
}

std::string stored_folder(const std::string& key) {
  const std::string stored = store_get_string(key);
  Status typed = check_typed_folder(stored, key);
  if (typed) return stored;
  if (std::optional<std::string> kept = folder_the_system_reads(stored, key)) {
    // Only while the page has not stored another folder meanwhile.
    if (store_replace_if(key, stored, *kept)) {
      note_folder(key, translate("folder.storedMoved", {{"dir", stored}, {"kept", *kept}, {"fold", fold_of(stored)}}),
                  key + " \"" + stored + "\" is now \"" + *kept + "\", the folder the system read it as");
      return *kept;
    }
    const std::string now = store_get_string(key);
    return check_typed_folder(now, key) ? now : std::string();
  }
  note_folder(key, translate("folder.storedRefused", {{"reason", typed.error().message}}),
              key + " not used: " + typed.error().message);
  return {};
}

std::optional<std::string> stored_folder_refusal(const std::string& key) {
  if (store_get_string(key).empty() || !stored_folder(key).empty()) return std::nullopt;
  // Read again: the page may have stored another folder meanwhile.
  if (Status typed = check_typed_folder(store_get_string(key), key); !typed) return typed.error().message;
  return std::nullopt;
}

std::optional<RefusedFolder> refused_stored_folder() {
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    if (std::optional<std::string> reason = stored_folder_refusal(key)) return RefusedFolder{key, *reason};
  }
  return std::nullopt;
}

Status stored_folders_in_use() {
  if (std::optional<RefusedFolder> refused = refused_stored_folder()) return fail(refused->reason);
  return {};
}

nlohmann::json stored_folder_warnings() {
  FolderNotes& notes = folder_notes();
  std::lock_guard lock(notes.mu);
  nlohmann::json warnings = nlohmann::json::object();
  for (const auto& [key, text] : notes.by_key) warnings[key] = text;
  return warnings;
}

void forget_stored_folder_warning(const std::string& key) {
  FolderNotes& notes = folder_notes();
  std::lock_guard lock(notes.mu);
  notes.by_key.erase(key);
}

void reset_stored_folder_warnings_for_tests() {
  FolderNotes& notes = folder_notes();
  std::lock_guard lock(notes.mu);
  notes.by_key.clear();
}

std::optional<ServerEntry> active_server() {
  nlohmann::json servers = store_get("cachedServers");
  if (!servers.is_array() || servers.empty()) return std::nullopt;
  std::string wanted = store_get_string("activeServerId");
  if (!wanted.empty()) {
    for (const auto& entry : servers) {
      const std::string* id = string_id(entry);
      if (id && *id == wanted) return entry;
    }
  }
  return servers.front();
}

std::string server_query() {
  std::optional<ServerEntry> active = active_server();
  nlohmann::json servers = store_get("cachedServers");
  if (!active || !servers.is_array() || servers.empty()) return "";
  const std::string* active_id = string_id(*active);
  const std::string* first_id = string_id(servers.front());
  if (!active_id || !first_id || *active_id == *first_id) return "";
  return "?server=" + form_urlencode(*active_id);
}

std::string serverinfo_url() { return api_base_url() + "/api/serverinfo" + server_query(); }

std::optional<std::vector<std::string>> read_load_order(const std::optional<nlohmann::json>& info) {
  if (!info || !info->is_object()) return std::nullopt;
  auto it = info->find("loadOrder");
  if (it == info->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> order;
  for (const auto& element : *it) {
    if (element.is_string()) order.push_back(element.get<std::string>());
  }
  return order;
}

}  // namespace tolvane
