/*
 * Keeps the player's Nexus sign-in usable and turns it into download links. The tokens live in one
 * settings record, nexusOauth: nexus_access_token reads it and, when expiry is near, posts the
 * refresh token through nexus_form_post and hands the reply to store_nexus_tokens, which writes
 * the record anew. The access token it returns is what nexus_download_link sends as the bearer.
 * Transport errors and the token endpoint's own error texts pass through scrub, so the values that
 * were sent are masked before they reach a log line or the player.
 */
#include "install/nexus_tokens.hpp"

#include <limits>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

constexpr std::size_t kReplyLimit = 1u << 20;  // a token or link reply is small

// Compares with the room left before adding, since an unsigned sum would wrap: an immense lifetime
// then gives the largest time there is instead of one in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The division finds overflow without causing it, and a != 0 guards that division. With b =
  // 1000, a = 18446744073709551 still multiplies exactly, while one more gives the maximum.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace


namespace {

// None for a value that is not an object, a missing key or a member of another type, so callers
// can pass a reply or stored record unchecked. An empty string counts as present.
std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Server-chosen text on its way to the player: bounded, without control characters, and never
// carrying a token that the launcher sent.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and the loop below would insert stars without
    // end; a very short one would also mask ordinary words.
    if (secret.size() < 4) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
      text.replace(pos, secret.size(), "***");
  }
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
  // negative, count as below 0x20 and turn into blanks.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  // Comes after the masking: a text shortened first could end in part of a token, which the search
  // would no longer match.
  return server_text(text);
}

// The caller's headers come first, then the launcher's own; a name present in both is not merged.
Headers request_headers(const std::vector<std::pair<std::string, std::string>>& first) {
  Headers headers(first.begin(), first.end());
  for (auto& h : nexus_api_headers()) headers.push_back(std::move(h));
  return headers;
}

Result<json> form_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                       const std::vector<std::string>& secrets) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = form_encode(form);
  request.content_type = form_content_type;
  request.headers = request_headers({{"accept", "application/json"}});
  request.redirects = RedirectPolicy::None;  // the refresh token goes to this address only
  request.timeout_seconds = NEXUS_TIMEOUT_SECONDS;
  request.max_body_bytes = kReplyLimit;
  auto answer = http_request(request);
  if (!answer) return fail(scrub(answer.error().message, secrets));
  const HttpResponse& reply = answer.value();
  json body = parse_json_or_discarded(reply.body);
  // A body that is not JSON becomes null instead of an error, so an HTML error page still reaches
  // the status test below. With a 2xx status the caller gets that null as a success and must cope
  // with it.
  if (body.is_discarded()) body = nullptr;
  // A 400 with {"error":"invalid_grant"} fails with that word; a 502 with an HTML page has neither
  // field and is reported as "502 Bad Gateway".
  if (reply.status < 200 || reply.status > 299) {
    if (auto text = string_at(body, "error_description")) return fail(scrub(*text, secrets));
    if (auto text = string_at(body, "error")) return fail(scrub(*text, secrets));
    return fail(translate("auth.nexusHttp", {{"status", std::to_string(reply.status) + " " +
                                                            http_reason_phrase(reply.status)}}));
  }
  return body;
}

}  // namespace

std::string nexus_oauth_base() { return platform::non_empty_env("TOLVANE_NEXUS_OAUTH").value_or("https://users.nexusmods.com"); }
std::string nexus_api_base() { return platform::non_empty_env("TOLVANE_NEXUS_API").value_or("https://api.nexusmods.com"); }

std::string http_reason_phrase(long status) {
  // The registered reason phrases, in the spelling the backend's HTTP stack uses.
  static constexpr std::pair<long, const char*> PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code outside the table, such as 599, falls through to the fixed text, so callers can append
  // the result without a test.
  for (const auto& [code, phrase] : PHRASES)
    if (code == status) return phrase;
  return "<unknown status code>";
}

StoredNexusTokens store_nexus_tokens(const json& reply, const std::optional<std::string>& fallback_refresh) {
  const std::string access = string_at(reply, "access_token").value_or("");
  // Stays JSON null when neither the reply nor the caller has a refresh token; nexus_access_token
  // reads that null as having none and makes no attempt to renew.
  json refresh = nullptr;
  if (auto r = string_at(reply, "refresh_token"))
    refresh = *r;
  else if (fallback_refresh)
    refresh = *fallback_refresh;
  // Six hours, used unless expires_in is a non-negative integer; a string, a fraction or a
  // negative number leaves it in place. The reply counts in seconds, so 3600 becomes 3600000 ms.
  std::uint64_t lifetime = NEXUS_DEFAULT_LIFETIME_MS;
  if (reply.is_object()) {
    auto it = reply.find("expires_in");
    if (it != reply.end() && it->is_number_unsigned())
      lifetime = saturating_mul(it->get<std::uint64_t>(), 1000);
  }
  // Stored as a moment on the wall clock, not as a duration, so a later start of the launcher can
  // still compare it.
  const std::uint64_t expires_at = saturating_add(wall_millis(), lifetime);
  // Answered as renewed or signed in for this session only when refused: the file keeps its tokens.
  Status saved = store_set_many_this_run(
      {{"nexusOauth", json{{"accessToken", access}, {"expiresAt", expires_at}, {"refreshToken", refresh}}}});
  return {access, std::move(saved)};
}

Headers nexus_api_headers() {
  return {{"User-Agent", "tolvane-launcher/3.0.0"},
          {"Application-Name", "tolvane-launcher"},
          {"Application-Version", "3.0.0"}};
}

Result<json> nexus_form_post(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& form) {
  std::vector<std::string> secrets;
  // Any field not named here is treated as secret. A new form field is therefore masked in error
  // texts until it is added to this list.
  for (const auto& [name, value] : form)
    if (name != "grant_type" && name != "client_id" && name != "redirect_uri") secrets.push_back(value);
  return form_post(url, form, secrets);
}

std::optional<std::string> nexus_access_token(std::vector<std::string>* notices) {
  const json record = store_get("nexusOauth");
  auto access = string_at(record, "accessToken");
  if (!access) return std::nullopt;
  // A record without a usable expiresAt counts as valid, so its token is handed out without a
  // refresh.
  bool valid = true;
  // With the clock at 1000000, an expiry of 1060000 is still valid and 1059999 is due for renewal.
  if (auto it = record.find("expiresAt"); it != record.end() && it->is_number_unsigned())
    valid = saturating_add(wall_millis(), NEXUS_REFRESH_MARGIN_MS) <= it->get<std::uint64_t>();
  auto refresh = string_at(record, "refreshToken");
  // An expired token with no refresh token is returned as well; if the API then answers 401,
  // nexus_download_link reports auth.nexusExpired.
  if (valid || !refresh) return access;

  auto reply = nexus_form_post(
      nexus_oauth_base() + "/oauth/token",
      {{"grant_type", "refresh_token"}, {"client_id", NEXUS_CLIENT_ID}, {"refresh_token", *refresh}});
  if (!reply) {
    // nexus_form_post could mask only what was in the form, the refresh token; the access token is
    // added here.
    log_line("[nexus] token refresh failed: " + scrub(reply.error().message, {*access, *refresh}));
    // A failed refresh does not end the install: the stored record is untouched, and the old token
    // may have up to a minute left.
    return access;
  }
  log_line("[nexus] OAuth token refreshed");
  StoredNexusTokens stored = store_nexus_tokens(reply.value(), refresh);
  // The rotated-out refresh token stays on disk and will not renew again: the pair in memory
  // serves this run, and the player hears that the next start needs a new sign-in.
  if (!stored.saved && notices)
    notices->push_back(translate("auth.nexusRenewNotSaved", {{"error", stored.saved.error().message}}));
  return stored.access;
}

Result<std::string> nexus_download_link(const std::string& access_token, std::int64_t mod_id,
                                        std::int64_t file_id) {
  HttpRequest request;
  request.url = nexus_api_base() + "/v1/games/skyrimspecialedition/mods/" + std::to_string(mod_id) +
                "/files/" + std::to_string(file_id) + "/download_link.json";
  request.headers =
      request_headers({{"Authorization", "Bearer " + access_token}, {"accept", "application/json"}});
  request.redirects = RedirectPolicy::SameHost;  // the bearer token never leaves this host
  request.timeout_seconds = NEXUS_TIMEOUT_SECONDS;
  request.max_body_bytes = kReplyLimit;
  auto answer = http_request(request);
  if (!answer) return fail(scrub(answer.error().message, {access_token}));
  const HttpResponse& reply = answer.value();
  // These two are tested before the general range, which would otherwise report them by number
  // alone.
  if (reply.status == 401) return fail(translate("auth.nexusExpired"));
  if (reply.status == 403) return fail(translate("auth.nexusRefused"));
  if (reply.status < 200 || reply.status > 299)
    return fail(translate("auth.nexusApiHttp", {{"status", std::to_string(reply.status)}}));
  // Unlike in form_post, a 2xx reply that does not parse is an error here, as there is no link to
  // return without it.
  auto parsed = parse_json_bounded(reply.body);
  if (!parsed) return fail(parsed.error().message);
  const json& body = parsed.value();
  // Only the first entry of the array is used. An empty array, an object, or a first entry with a
  // missing or empty URI ends in auth.noLink.
  if (body.is_array() && !body.empty()) {
    if (auto uri = string_at(body.front(), "URI"); uri && !uri->empty()) return *uri;
  }
  return fail(translate("auth.noLink"));
}

}  // namespace tolvane
