#include "core/paths.hpp"

#include "core/events.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"

namespace tolvane {

namespace {

constexpr const char* BUILT_IN_API = "https://api.tolvane.gg";

const std::string* string_id(const nlohmann::json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

fs::path app_data_dir() {
  const auto appdata = platform::get_env("APPDATA");
  fs::path root = appdata ? platform::path_from_utf8(*appdata) : fs::path(".");
  return root / "Tolvane Launcher";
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
  std::string configured = store_get_string("baseDirPath");
  return configured.empty() ? default_base_dir() : platform::path_from_utf8(configured);
}

fs::path isolated_game_dir() { return base_dir() / "skyrim"; }

bool isolated_game_present() { return platform::seen_path(isolated_game_dir() / "SkyrimSE.exe"); }

fs::path effective_game_dir() {
  if (store_get_bool("isolatedGame") && isolated_game_present()) return isolated_game_dir();
  return player_game_dir();
}

fs::path player_game_dir() {
  const fs::path stored = platform::path_from_utf8(store_get_string("skyrimPath"));
  return stored.is_absolute() ? stored : fs::path();
}

fs::path mo2_profile_dir() { return base_dir() / "profiles" / "Tolvane"; }

fs::path mo2_downloads_dir() { return base_dir() / "downloads"; }

Status check_typed_folder(std::string_view text) {
  if (text.empty()) return {};
  const std::string shown(text);
  if (!platform::path_from_utf8(text).is_absolute())
    return fail(translate("folder.notAbsolute", {{"dir", shown}}));
  // Both separators on every system: the text is a Windows folder wherever it is checked.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    // "." and ".." end in a dot too: the clean-up folds them away, the long form keeps them.
    if (part.back() == '.' || part.back() == ' ' || platform::is_name_the_system_alters(part))
      return fail(translate("folder.nameAltered", {{"dir", shown}, {"name", std::string(part)}}));
  }
  return {};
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
