#include "install/profile_apply.hpp"

#include <algorithm>
#include <set>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/profile_lists.hpp"
#include "mo2/rules.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"

namespace tolvane {

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::vector<std::string> profile_mod_list(const InstallPlan& plan) {
  // `order` is kept as its string elements; an order given but holding no strings stays empty.
  if (!plan.order.empty()) return plan.order;
  std::vector<std::string> names;
  for (const auto& m : plan.mods)
    if (m.name.is_string()) names.push_back(m.name.get<std::string>());
  return names;
}

void apply_plan_to_profile(PipelineRun& run) {
  const InstallPlan& plan = run.plan;
  if (run.direct) {
    std::set<std::string> current;
    for (const auto& m : plan.mods)
      if (m.name.is_string()) current.insert(m.name.get<std::string>());
    drop_removed_mods(run.game, current);
    // The launch writes the game's own list: a name it cannot carry is told now, with the install.
    if (std::vector<std::string> unreadable = unreadable_plugins(plan.plugins, false); !unreadable.empty())
      run.warnings.push_back(unreadable_plugins_message(unreadable, false));
  } else {
    std::vector<std::string> list = profile_mod_list(plan);
    std::error_code ec;
    if (platform::seen_entry(mo2_mods_dir() / "SKSE") &&
        std::find(list.begin(), list.end(), "SKSE") == list.end())
      list.push_back("SKSE");
    for (std::optional<std::string> left : {sync_managed_mods(list), write_profile_plugins(plan.plugins)})
      if (left) run.warnings.push_back(std::move(*left));
    const fs::path profile = mo2_profile_dir();
    for (const auto& [file, value] : {std::pair<const char*, const nlohmann::json*>{"settings.ini", &plan.settings},
                                      {"initweaks.ini", &plan.initweaks}}) {
      if (!value->is_string() || value->get_ref<const std::string&>().empty()) continue;
      if (!platform::seen_plain_folder(profile)) continue;
      (void)write_file_atomic(profile / file, to_crlf(value->get_ref<const std::string&>()));
    }
  }
  nlohmann::json root_files = nlohmann::json::array();
  for (const auto& f : plan.root) root_files.push_back(f.to);
  std::vector<std::pair<std::string, nlohmann::json>> record{{"installedRootHash", plan.root_hash},
                                                              {"rootFiles", root_files}};
  if (run.client_version) record.emplace_back("filesVersion", *run.client_version);
  // The record holds for this run whatever the disk says; one it refused is told with the install,
  // since the next start checks the files again.
  if (Status saved = store_set_many(std::move(record)); !saved)
    run.warnings.push_back(translate("installer.recordNotSaved", {{"error", saved.error().message}}));
}

}  // namespace tolvane
