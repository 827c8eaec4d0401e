/*
 * Asks the backend for three JSON documents, each with one blocking GET under the same time limit.
 * Nothing is cached or shared between the calls. A failed request becomes part of the returned
 * value, so callers test the JSON they get.
 */
#include "online/backend_data.hpp"

#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

constexpr long kTimeoutSeconds = 10;

}  // namespace

json api_status() {
  auto reply = get_json(api_base_url() + "/api/status" + server_query(), {}, kTimeoutSeconds);
  if (!reply || !reply.value().is_object()) return json{{"ok", false}};
  json status = std::move(reply).value();
  // Set after the reply is taken over, so an "ok" the backend sent itself is overwritten: here it
  // says only that an object arrived.
  status["ok"] = true;
  return status;
}

json api_serverinfo() {
  const std::string url = serverinfo_url();
  const std::string session = store_get_string("gameSession");
  Headers headers;
  if (!session.empty()) {
    if (!check_url(url)) return nullptr;
    headers.emplace_back("x-session", session);
  }
  auto reply = get_json(url, headers, kTimeoutSeconds);
  if (!reply) return nullptr;
  return std::move(reply).value();
}

json api_modlist() {
  auto reply = get_json(api_base_url() + "/api/modlist" + server_query(), {}, kTimeoutSeconds);
  if (!reply) return json{{"error", reply.error().message}, {"ok", false}};
  json items = reply.value().is_array() ? std::move(reply).value() : json::array();
  return json{{"items", std::move(items)}, {"ok", true}};
}

}  // namespace tolvane
