#include "shell/shell_commands.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/profile_ini.hpp"
#include "platform/path_grammar.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

json command_failure(const std::string& message) { return json{{"success", false}, {"error", message}}; }

// The SKSE log folder of the player's game folder in the documents.
fs::path logs_folder() {
  if (auto prefs = user_prefs_path()) return prefs->parent_path() / "SKSE";
  return platform::documents_dir() / "My Games" / "Skyrim Special Edition" / "SKSE";
}

json folder_open(const CommandArgs& args) {
  const std::string& kind = args.text("kind");
  auto folder = folder_for_kind(kind);
  if (!folder) return command_failure(translate("folder.unknown"));
  // A stored folder this build does not use answers with its reason, never with the default's
  // place in its stead.
  if (kind == "install" || kind == "skyrim") {
    if (std::optional<std::string> reason = stored_folder_refusal(kind == "install" ? "baseDirPath" : "skyrimPath"))
      return command_failure(*reason);
  }
  // Only a directory is handed to the opener: a stored path that names a program must never
  // start it.
  std::error_code ec;
  if (!platform::seen_folder(*folder)) {
    // A stored game folder that is no usable path (a relative one) is named as it was stored.
    const std::string shown = kind == "skyrim" ? store_get_string("skyrimPath") : platform::utf8_of(*folder);
    if (shown.empty()) return command_failure(translate("folder.unknown"));
    return command_failure(translate("folder.missing", {{"dir", shown}}));
  }
  // The opener takes a path or an address: a relative folder (a relative base folder setting)
  // must reach it as an absolute path, not as text it would read as a link.
  const std::string target = platform::utf8_of(platform::absolute_path(*folder, ec));
  const auto& app = args.app();
  if (auto shell = std::dynamic_pointer_cast<ShellHandle>(app)) {
    Status opened = shell->open_target(target);
    if (!opened) return command_failure(opened.error().message);
  } else if (!app || !app->open_with_default(target)) {
    return command_failure("The folder could not be opened.");
  }
  return json{{"success", true}};
}

json open_external(const CommandArgs& args) {
  const std::string& url = args.text("url");
  bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  if (web && args.app()) args.app()->open_with_default(url);
  return nullptr;
}

json dialog_open_folder(const CommandArgs& args) {
  std::string title = args.optional_text("title").value_or(translate("folder.selectSkyrim"));
  auto shell = std::dynamic_pointer_cast<ShellHandle>(args.app());
  if (!shell) return nullptr;
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> chosen = answer->get_future();
  shell->pick_folder(title, [answer](std::optional<std::string> folder) { answer->set_value(std::move(folder)); });
  std::optional<std::string> folder;
  try {
    folder = chosen.get();
  } catch (const std::future_error&) {
    // The picker went away without an answer (the window closed): same as cancelled.
  }
  if (!folder) return nullptr;
  return *folder;
}

json install_cancel(const CommandArgs&) {
  if (INSTALL_BUSY.load()) INSTALL_CANCEL.store(true);
  return nullptr;
}

}  // namespace

std::optional<fs::path> folder_for_kind(const std::string& kind) {
  if (kind == "install") return base_dir();
  if (kind == "skyrim") return player_game_dir();
  if (kind == "logs") return logs_folder();
  return std::nullopt;
}

std::vector<CommandSpec> shell_commands() {
  return {
      {"folder_open", RunKind::Main, {{"kind", ArgKind::Text}}, folder_open},
      {"open_external", RunKind::Main, {{"url", ArgKind::Text}}, open_external},
      {"dialog_open_folder", RunKind::Task, {{"title", ArgKind::OptionalText}}, dialog_open_folder},
      {"install_cancel", RunKind::Main, {}, install_cancel},
  };
}

}  // namespace tolvane
