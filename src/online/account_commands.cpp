#include "online/backend_data.hpp"
#include "online/commands.hpp"
#include "online/discord_login.hpp"
#include "online/logout.hpp"
#include "online/news.hpp"
#include "online/nexus_login.hpp"

namespace tolvane {

using nlohmann::json;

std::vector<CommandSpec> account_commands() {
  std::vector<CommandSpec> list;
  list.push_back({"discord_login", RunKind::LongTask, {}, [](const CommandArgs& args) { return discord_login(args.app()); }});
  list.push_back({"discord_logout", RunKind::Main, {}, [](const CommandArgs&) { return discord_logout(); }});
  list.push_back({"nexus_login", RunKind::LongTask, {}, [](const CommandArgs& args) { return nexus_login(args.app()); }});
  list.push_back({"nexus_logout", RunKind::Main, {}, [](const CommandArgs&) { return nexus_logout(); }});
  list.push_back({"nexus_get_user", RunKind::Main, {}, [](const CommandArgs&) { return nexus_get_user(); }});
  list.push_back({"api_status", RunKind::Task, {}, [](const CommandArgs&) { return api_status(); }});
  list.push_back({"api_news", RunKind::Task, {}, {}, [](const CommandArgs&, CommandReply reply) {
                    api_news(std::move(reply));
                  }});
  list.push_back({"api_serverinfo", RunKind::Task, {}, [](const CommandArgs&) { return api_serverinfo(); }});
  list.push_back({"api_modlist", RunKind::Task, {}, [](const CommandArgs&) { return api_modlist(); }});
  return list;
}

}  // namespace tolvane
