/*
 * Gathers what must hold on the local disk before the game can start, and repairs part of it.
 * launch_preflight only reads and returns messages, while write_plugins_txt and
 * guard_content_catalog change files in the folders that local_profile_dirs finds. Calls into
 * other modules that a test may want to replace go through the one LaunchNeighbours object, whose
 * members start as plain forwards to the real functions. Plugin names come from a server's load
 * order, so they are checked against the Data folder and against what the game can read before
 * they count as present or are written to a list.
 */
#include "online/preflight.hpp"
#include <algorithm>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/strays.hpp"
#include "game/text.hpp"
#include "install/check.hpp"
#include "install/client_files.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/instance.hpp"
#include "mo2/profile_lists.hpp"
#include "mo2/launch.hpp"
#include "mo2/release.hpp"
#include "mo2/rules.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

constexpr std::uint64_t MAX_PROFILE_FILE_BYTES = SMALL_CONFIG_MAX_BYTES;

bool exists_following_links(const fs::path& p) { return platform::seen_path(p); }

// A regular file of at most limit bytes, never through a link.
std::optional<std::string> read_small_regular_file(const fs::path& path, std::uint64_t limit) {
  auto text = read_regular_file(path, limit, /*follow_link=*/false);
  // Absent, too large and being a link all come back as the same empty result, so callers can only
  // treat the file as not there.
  if (!text) return std::nullopt;
  return std::move(text).value();
}

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
  // The length test runs first because the subtraction is unsigned and would wrap for a name
  // shorter than the suffix. A name that is just ".dll" passes.
  return name.size() >= suffix.size() && iequals_ascii(name.substr(name.size() - suffix.size()), suffix);
}

// Accepts an optional single minus followed by ASCII digits: "12" and "-12" pass, while "", "-"
// and "1.2" do not. Nothing is converted, so a long run of digits cannot overflow.
bool whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

LaunchNeighbours default_neighbours() {
  LaunchNeighbours n;
  n.has_preloader_dll = [](const fs::path& game) { return has_preloader_dll(game); };
  for (std::string_view f : CLIENT_FILES) n.client_files.emplace_back(f);
  n.client_file_present = [](const fs::path& game, bool mo2_mode, const std::string& relative) {
    return client_file_present(game, mo2_mode, relative);
  };
  n.is_skse_binary_name = [](const std::string& name) { return is_skse_binary_name(name); };
  n.write_client_settings = [](const fs::path& file, const ServerEntry& server, const std::optional<json>& info) {
    return write_client_settings(file, server, info);
  };
  n.write_auth_data = [](const fs::path& file, const std::string& session) { write_auth_data(file, session); };
  n.read_installed_manifest = [](const fs::path& game) { return read_installed_manifest(game); };
  n.mo2_exe_exists = [] { return mo2_exe_exists(); };
  n.check_mo2_programs = [] { return check_mo2_programs(); };
  n.check_game_folders = [](const fs::path& game) { return check_game_folders(game, {}, {}); };
  n.setup_mo2_instance = [](const fs::path& game, const std::optional<std::vector<std::string>>& plugins) {
    setup_mo2_instance(game, plugins);
  };
  n.quarantine_cc_files = [](const fs::path& game, const std::vector<std::string>& plugins,
                             const std::vector<std::string>& extra) { quarantine_cc_files(game, plugins, extra); };
  n.clean_overwrite = [] { clean_overwrite(); };
  n.disable_unauthorised_mods = [] { disable_unauthorised_mods(); };
  n.remove_shadowing_client_files = [] { remove_shadowing_client_files(); };
  // The called function hands back a message when it fails and nothing when it succeeds, so the
  // message becomes a failed Status here.
  n.launch_via_mo2 = [](const fs::path& game) -> Status {
    if (auto message = launch_via_mo2(game)) return fail(*message);
    return {};
  };
  return n;
}

std::mutex neighbours_mu;

// Lists the entries of dir whose names pass is_dll_name, with prefix before each name.
void list_dlls(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    const std::string name = platform::utf8_of(entry.path.filename());
    if (is_dll_name(name)) out.push_back(prefix + name);
  }
}

}  // namespace

LaunchNeighbours& launch_neighbours() {
  // Built on the first call and shared from then on, so a member replaced through the returned
  // reference is what later calls in this file use.
  static LaunchNeighbours n = default_neighbours();
  return n;
}

void reset_launch_neighbours_for_tests() {
  std::lock_guard lock(neighbours_mu);
  // Assigns into the existing object instead of making a new one, so references taken earlier stay
  // valid and see the defaults again.
  launch_neighbours() = default_neighbours();
}

bool is_dll_name(std::string_view name) { return ends_with_nocase(name, ".dll"); }
bool is_exe_name(std::string_view name) { return ends_with_nocase(name, ".exe"); }

bool is_not_vanilla_master(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  // Only the incoming name is lowered, so entries of VANILLA_MASTERS must be lowercase; one with a
  // capital would never match.
  for (std::string_view m : VANILLA_MASTERS) {
    if (lower == m) return false;
  }
  return true;
}

bool is_missing_from_data(const fs::path& game, const std::string& name) {
  auto path = join_checked(game / "Data", name);
  return !path || !exists_following_links(path.value());
}

// The order of the tests matters: a vanilla master is never reported here, and a name join_checked
// refuses returns before it can reach the file lookup.
bool is_missing_plugin(const fs::path& game, bool mo2_mode, const std::string& name) {
  // Names come from the backend: one that would leave Data is never "present".
  if (!is_not_vanilla_master(name)) return false;
  if (!join_checked(game / "Data", name)) return true;
  // The game loads the plugin its list names to it: a name that list cannot carry is missing
  // however present the file is.
  if (!game_reads_plugin_name(name, mo2_mode)) return true;
  // Unlike is_missing_from_data, which looks only under the game's own Data, this passes the mode
  // on, so the lookup can depend on it.
  return !launch_neighbours().client_file_present(game, mo2_mode, name);
}

std::string path_to_string(const fs::path& path) { return platform::utf8_of(path); }


// No check returns early, so the player gets all the problems in one go, in the order the checks
// stand here.
std::vector<std::string> launch_preflight(const fs::path& game, bool mo2_mode, const std::optional<json>& server_info) {
  const LaunchNeighbours& n = launch_neighbours();
  std::vector<std::string> problems;

  std::vector<std::string> missing_client;
  for (const std::string& entry : n.client_files) {
    if (!n.client_file_present(game, mo2_mode, entry)) missing_client.push_back(entry);
  }
  if (!missing_client.empty())
    problems.push_back(translate("launch.clientMissing", {{"files", join_names(missing_client, ", ")}}));

  if (!exists_following_links(game_entry(game, "skse64_loader.exe"))) problems.push_back(translate("launch.noSkse"));

  const fs::path data = game_entry(game, "Data");
  if (!exists_following_links(game_entry(data, "Skyrim.esm")) || !exists_following_links(game_entry(data, "Update.esm")))
    problems.push_back(translate("launch.vanillaMissing"));

  if (auto order = read_load_order(server_info); order && !order->empty()) {
    std::vector<std::string> missing;
    std::vector<std::string> unreadable;
    for (const std::string& name : *order) {
      // Missing plugins are split by cause. A name goes to unreadable only if join_checked accepts
      // it and game_reads_plugin_name refuses it; a name that join_checked refuses is listed as
      // missing.
      if (!is_missing_plugin(game, mo2_mode, name)) continue;
      // A name the game cannot be given is told with its own cause: installing again never helps.
      const bool named = is_not_vanilla_master(name) && join_checked(game / "Data", name);
      (named && !game_reads_plugin_name(name, mo2_mode) ? unreadable : missing).push_back(name);
    }
    if (!missing.empty()) problems.push_back(translate("launch.pluginsMissing", {{"files", join_names(missing, ", ")}}));
    if (!unreadable.empty()) problems.push_back(unreadable_plugins_message(unreadable, mo2_mode));
  }

  if (mo2_mode && store_get_string("modpackState") == "failed") problems.push_back(translate("launch.installUnfinished"));

  if (!n.has_preloader_dll(game)) problems.push_back(translate("launch.noPreloader"));

  if (server_info && server_info->is_object()) {
    auto it = server_info->find("offlineMode");
    // Only a JSON false asks for a sign-in. An absent key, null, true or the string "false" skips
    // the check.
    if (it != server_info->end() && *it == json(false)) {
      const json profile = store_get("gameProfileId");
      // All three stored values are needed: a non-empty session, a user object and a profile id
      // that is not null. Losing one of them brings the message back.
      const bool signed_in = !store_get_string("gameSession").empty() && store_get("discordUser").is_object() &&
                             !profile.is_null();
      if (!signed_in) problems.push_back(translate("launch.discordRequired"));
    }
  }
  return problems;
}

// Builds a set of lowercase paths that are accounted for, then reports each listed DLL whose
// lowercase path is not in it. Both sides must use the same form: relative to the game folder,
// with forward slashes.
std::vector<std::string> unknown_game_binaries(const fs::path& game) {
  const LaunchNeighbours& n = launch_neighbours();
  std::unordered_set<std::string> allowed;
  const json manifest = n.read_installed_manifest(game);
  // The contains test has to come before the index, because operator[] on a const json object must
  // not be given an absent key.
  if (manifest.is_object() && manifest.contains("mods") && manifest["mods"].is_object()) {
    for (const auto& [id, mod] : manifest["mods"].items()) {
      if (!mod.is_object() || !mod.contains("files") || !mod["files"].is_array()) continue;
      for (const json& file : mod["files"]) {
        // Manifest paths are relative to Data, so the prefix brings them into line with the scan:
        // "SKSE/Plugins/Foo.dll" is stored as "data/skse/plugins/foo.dll".
        if (file.is_string()) allowed.insert(lower_unicode("data/" + file.get<std::string>()));
      }
    }
  }
  for (std::string_view f : LAUNCH_VANILLA_ROOT_FILES) allowed.insert(to_lower_ascii(f));
  // Inserted without lowering, so these entries must already be lowercase to match the lowered
  // names looked up below.
  for (std::string_view f : PRELOADER_DLLS) allowed.insert(std::string(f));
  const json root_files = store_get("rootFiles");
  if (root_files.is_array()) {
    for (const json& f : root_files) {
      if (f.is_string()) allowed.insert(lower_unicode(f.get<std::string>()));
    }
  }

  std::vector<std::string> listed;
  list_dlls(game, "", listed);
  const fs::path plugins = game_entry(game_entry(game_entry(game, "Data"), "SKSE"), "Plugins");
  // The prefix is a fixed spelling, not the case found on disk, and its lowercase form matches the
  // "data/" keys taken from the manifest.
  list_dlls(plugins, "Data/SKSE/Plugins/", listed);

  std::vector<std::string> unknown;
  for (const std::string& name : listed) {
    // The name test receives the listed name with its prefix and original case, not the lowered
    // key.
    if (allowed.count(lower_unicode(name)) == 0 && !n.is_skse_binary_name(name)) unknown.push_back(name);
  }
  return unknown;
}

std::vector<fs::path> local_profile_dirs() {
  const auto base_env = platform::non_empty_env("LOCALAPPDATA");
  if (!base_env) return {};
  const fs::path base = platform::path_from_utf8(*base_env);
  std::vector<fs::path> out;
  for (std::string_view name : LOCAL_PROFILE_FOLDERS) {
    const fs::path dir = base / platform::path_from_utf8(name);
    if (exists_following_links(dir)) out.push_back(dir);
  }
  // With none of the folders present, the first name in the list is returned although it does not
  // exist yet; write_plugins_txt creates it before writing.
  if (out.empty()) out.push_back(base / platform::path_from_utf8(LOCAL_PROFILE_FOLDERS[0]));
  return out;
}

// One missing plugin stops everything before the first write. With several profile folders, a
// failure in a later one leaves the earlier files written, so error and written can both be set.
PluginsTxtResult write_plugins_txt(const fs::path& game, const std::vector<std::string>& load_order) {
  PluginsTxtResult result;
  std::vector<std::string> server_plugins;
  for (const std::string& name : load_order) {
    // The game reads the file a line a name: a name that would break a line is never written,
    // as the profile's own list leaves it out.
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      log_line("[launch] left out of plugins.txt: a plugin name that holds a line break or control character");
      continue;
    }
    if (is_not_vanilla_master(name)) server_plugins.push_back(name);
  }
  for (const std::string& name : server_plugins) {
    if (is_missing_from_data(game, name) || !game_reads_plugin_name(name, false)) result.missing.push_back(name);
  }
  if (!result.missing.empty()) return result;

  // The game reads the list in its code page; every name passed that page's check above.
  std::string text;
  // The asterisk marks a plugin as enabled. A.esp and B.esp give "*A.esp", CRLF, "*B.esp", CRLF,
  // in the server's order.
  for (const std::string& name : server_plugins) text += "*" + name + "\r\n";
  // A load order that is empty or holds only vanilla masters still yields a file, made of one
  // blank line.
  if (server_plugins.empty()) text = "\r\n";
  const std::string content = plugin_list_bytes(text).value_or(text);

  const std::vector<fs::path> folders = local_profile_dirs();
  if (folders.empty()) {
    log_line("[launch] LOCALAPPDATA is not set - leaving plugins.txt untouched");
    return result;
  }
  for (const fs::path& folder : folders) {
    const fs::path path = folder / "Plugins.txt";
    // A file that already holds exactly these bytes is left alone, so written stays false when
    // every folder is up to date. One that cannot be read this way counts as different and is
    // written.
    if (auto existing = read_small_regular_file(path, MAX_PROFILE_FILE_BYTES); existing && *existing == content) continue;
    std::error_code ec;
    platform::make_folders(folder, ec);
    if (Status written = write_file_atomic(path, content); !written) {
      // The launch stops here rather than start the game with a load order the server refuses.
      result.error = translate("launch.pluginsTxtFailed", {{"path", path_to_string(path)}, {"error", written.error().message}}) +
                     " " + translate("launch.pluginsTxtAdvice");
      return result;
    }
    log_line("[launch] wrote " + path_to_string(path) + " (exactly " + std::to_string(server_plugins.size()) +
             " server plugins)");
    result.written = true;
  }
  return result;
}

void guard_content_catalog() {
  for (const fs::path& folder : local_profile_dirs()) {
    const fs::path path = folder / "ContentCatalog.txt";
    auto text = read_small_regular_file(path, MAX_PROFILE_FILE_BYTES);
    if (!text) continue;
    std::string_view body(*text);
    // The UTF-8 byte order mark is cut off before parsing. The loop removes repeated marks too,
    // and ends on an empty body because an empty view differs from the mark.
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (body.substr(0, BOM.size()) == BOM) body.remove_prefix(BOM.size());
    const json catalogue = parse_json_or_discarded(body);
    // Text that is not valid JSON parses to a discarded value, which is no object, so such a file
    // stays where it is.
    if (!catalogue.is_object()) continue;
    for (const auto& [key, value] : catalogue.items()) {
      // Calling rfind with position 0 tests only the start of the key, so this skips keys that
      // begin with none of the three prefixes.
      if (key.rfind("CSV1M", 0) != 0 && key.rfind("CSV1CC", 0) != 0 && key.rfind("CSV2", 0) != 0) continue;
      const auto underscore = key.rfind('_');
      // Looks at what follows the last underscore: "CSV2_12" is left alone, while "CSV2_1.2" or a
      // bare "CSV2_" gets the file moved. A key without an underscore is skipped.
      if (underscore == std::string::npos || whole_number(std::string_view(key).substr(underscore + 1))) continue;
      fs::path aside = path;
      aside += ".tolvane-bak";
      std::error_code ec;
      platform::rename_path(path, aside, ec);
      if (ec) {
        log_line("[catalog] could not move " + path_to_string(path) + " aside: " + ec.message());
      } else {
        log_line("[catalog] moved " + path_to_string(path) +
                 " aside: written by Skyrim 1.7, which crashes 1.6 at startup");
      }
      // One such key decides for the whole file. Going on would try to rename a path that has
      // already moved, or log the same failure again for each further key.
      break;
    }
  }
}

std::string join_names(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (const std::string& n : names) {
    // The separator depends on the text so far, not on the position: an empty list gives "", and
    // empty names at the front add no separator.
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}

}  // namespace tolvane
