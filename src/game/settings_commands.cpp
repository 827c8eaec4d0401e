#include "game/settings_commands.hpp"

#include <map>

#include "core/http.hpp"
#include "core/launch_state.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/detect.hpp"
#include "game/validate.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

constexpr const char* SAVED_KEYS[] = {"skyrimPath",       "baseDirPath",       "activeServerId",
                                      "mo2Enabled",       "isolatedGame",      "discordPresence",
                                      "voiceInputDevice", "voiceOutputDevice", "voiceActivation",
                                      "voiceThresholdDb", "voiceGainDb",       "voiceOutputVolume"};

constexpr const char* VOICE_KEYS[] = {"voiceInputDevice", "voiceOutputDevice", "voiceActivation",
                                      "voiceThresholdDb", "voiceGainDb",       "voiceOutputVolume"};

// The backend's list is kept in config.json: a list this large is not a list of servers, and
// storing it would grow the file without bound.
constexpr std::size_t MAX_SERVERS_BYTES = 1u << 20;

}  // namespace

json settings_load() {
  NetResult<json> servers = get_json(api_base_url() + "/api/servers", {}, 10);
  if (servers && servers.value().is_array() && !servers.value().empty() &&
      servers.value().dump(-1, ' ', false, json::error_handler_t::replace).size() <= MAX_SERVERS_BYTES &&
      store_get("cachedServers") != servers.value()) {
    // Written only when the list changed: the page asks for the settings often. A list the disk
    // refused serves this run (the store logs it); the next start asks the backend again.
    (void)store_set("cachedServers", servers.value());
  }

  ensure_skyrim_path();
  // A refused folder is shown as the player stored it, with its reason, never as the default the
  // launcher would otherwise take: the player mends it or chooses another.
  json refused = json::object();
  std::map<std::string, std::string> shown;
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    const std::string used = stored_folder(key);
    const std::string stored = store_get_string(key);
    Status typed = used.empty() ? check_typed_folder(stored, key) : Status{};
    if (!typed) refused[key] = typed.error().message;
    shown[key] = !typed ? stored : used;
  }
  const std::string base = shown["baseDirPath"].empty() ? platform::utf8_of(default_base_dir()) : shown["baseDirPath"];
  const std::string skyrim = shown["skyrimPath"];

  json cached = store_get("cachedServers");
  json active_id = "";
  if (std::optional<ServerEntry> active = active_server(); active && active->is_object()) {
    if (auto id = active->find("id"); id != active->end()) active_id = *id;
  }
  json voice = json::object();
  for (const char* key : VOICE_KEYS) voice[key] = store_get(key);
  // Said at start in the page's strip: what became of the settings file and of an earlier data folder.
  std::string notice = settings_store_notice();
  if (const std::string earlier = earlier_data_folder_notice(); !earlier.empty())
    notice += (notice.empty() ? "" : " ") + earlier;
  // The command the notice tells the player to run, for the page to offer whole to copy.
  const std::string command = earlier_data_folder_command();

  // While the store is held back, what every action that acts on the settings answers: the page
  // holds those actions with it rather than offering what will be refused.
  const Status in_force = stored_settings_in_force();
  return json{
      {"actionsHeldBack", in_force ? std::string() : in_force.error().message},
      {"activeServerId", active_id},
      {"baseDirPath", base},
      {"discordPresence", store_get_bool("discordPresence")},
      {"discordUser", store_get("discordUser")},
      {"folderRefused", refused},
      {"folderWarnings", stored_folder_warnings()},
      {"isolatedGame", store_get_bool("isolatedGame")},
      {"mo2Enabled", store_get_bool("mo2Enabled")},
      {"multiServer", cached.is_array() && cached.size() > 1},
      {"servers", cached},
      {"settingsNotice", notice},
      {"settingsNoticeCommand", command},
      {"skyrimPath", skyrim},
      {"voice", voice},
  };
}

json settings_save(const json& data) {
  std::vector<std::pair<std::string, json>> pairs;
  if (data.is_object()) {
    // A folder that is refused is not stored, and neither is anything sent with it.
    for (const char* key : {"skyrimPath", "baseDirPath"}) {
      auto it = data.find(key);
      if (it == data.end() || !it->is_string()) continue;
      if (Status typed = check_typed_folder(it->get_ref<const std::string&>(), key); !typed)
        return json{{"error", typed.error().message}};
    }
    for (const char* key : SAVED_KEYS) {
      if (auto it = data.find(key); it != data.end()) pairs.emplace_back(key, *it);
    }
    if (auto path = data.find("skyrimPath"); path != data.end() && path->is_string()) {
      const std::string& dir = path->get_ref<const std::string&>();
      pairs.emplace_back("gameStore",
                         has_skyrim_exe(dir) ? detect_edition(platform::path_from_utf8(dir)) : std::string());
    }
  }
  // A save the disk refused is told to the page, so a setting is never believed kept when it is not.
  Status saved = store_set_many_checked(std::move(pairs));
  if (data.is_object() && data.contains("discordPresence")) set_presence_allowed(PRESENCE_ALLOWED.load());
  // A refused save leaves the stored folder, and what was said of it, as they were.
  if (!saved) return json{{"error", saved.error().message}};
  for (const char* key : {"skyrimPath", "baseDirPath"}) {
    if (data.is_object() && data.contains(key)) forget_stored_folder_warning(key);
  }
  return nullptr;
}

}  // namespace tolvane
