// Interim stand-in for the Nexus token helpers until the installer's own implementation lands;
// remove this file when src/install/nexus_tokens.cpp exists.
#include <cstdlib>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "install/nexus_tokens.hpp"

namespace tolvane {

using nlohmann::json;

std::string nexus_oauth_base() {
  const char* env = std::getenv("TOLVANE_NEXUS_OAUTH");
  return env && *env ? env : "https://users.nexusmods.com";
}

std::string store_nexus_tokens(const json& reply, const std::optional<std::string>& fallback_refresh) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string()) return std::nullopt;
    return reply[key].get<std::string>();
  };
  const std::string access = text("access_token").value_or("");
  json refresh = nullptr;
  if (auto r = text("refresh_token")) refresh = *r;
  else if (fallback_refresh) refresh = *fallback_refresh;
  std::uint64_t lifetime = NEXUS_DEFAULT_LIFETIME_MS;
  if (reply.is_object() && reply.contains("expires_in") && reply["expires_in"].is_number_unsigned())
    lifetime = reply["expires_in"].get<std::uint64_t>() * 1000;
  store_set("nexusOauth", json{{"accessToken", access}, {"expiresAt", wall_millis() + lifetime}, {"refreshToken", refresh}});
  return access;
}

Headers nexus_api_headers() {
  return {{"User-Agent", "tolvane-launcher/3.0.0"}, {"Application-Name", "tolvane-launcher"}, {"Application-Version", "3.0.0"}};
}

std::string http_reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "<unknown status code>";
  }
}

Result<json> nexus_form_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = form_encode(form);
  request.content_type = form_content_type;
  request.headers = {{"accept", "application/json"}};
  for (auto& h : nexus_api_headers()) request.headers.push_back(h);
  request.redirects = RedirectPolicy::None;
  request.timeout_seconds = NEXUS_TIMEOUT_SECONDS;
  auto answer = http_request(request);
  if (!answer) return fail(answer.error().message);
  json body = json::parse(answer.value().body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  const long status = answer.value().status;
  if (status < 200 || status > 299) {
    if (body.is_object() && body.contains("error_description") && body["error_description"].is_string())
      return fail(body["error_description"].get<std::string>());
    if (body.is_object() && body.contains("error") && body["error"].is_string()) return fail(body["error"].get<std::string>());
    return fail(translate("auth.nexusHttp", {{"status", std::to_string(status) + " " + http_reason_phrase(status)}}));
  }
  return body;
}

}  // namespace tolvane
