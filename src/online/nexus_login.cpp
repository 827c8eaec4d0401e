#include "online/nexus_login.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/numbers.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "install/nexus_tokens.hpp"
#include "online/discord_login.hpp"
#include "online/logout.hpp"
#include "platform/platform.hpp"

namespace tolvane {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kLoginWindow = 300s;
// How often the accept wait looks at the clock; the deadline is kept within this.
constexpr auto kAcceptSlice = 200ms;
// The request line must end within the first 8 KiB; the rest of the head (a browser's cookies
// for 127.0.0.1 can be long) is read and dropped, up to 64 KiB in all.
constexpr std::size_t kRequestLineBytes = 8192;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr auto kConnectionReadTimeout = 5s;
// Connections read side by side; past this many, the one waiting longest is given up for the
// newcomer, so a crowd of idle connections can neither hold the redirect back nor the memory up.
constexpr std::size_t kMaxPendingConnections = 32;

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string html_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string answer_with_page(const char* status_line, bool ok, const std::string& message) {
  const std::string page = oauth_result_page(ok, message);
  return std::string(status_line) + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

void write_bad_request_page(platform::LoopbackConnection& connection, const std::string& message) {
  connection.answer(answer_with_page("HTTP/1.1 400 Bad Request", false, message));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, %XX a byte; a malformed escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The redirect's query as a map; a later duplicate key replaces an earlier one.
std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

struct Target {
  std::string path;
  std::string query;
};

// The request target of "GET <target> HTTP/1.1", parsed as an address on 127.0.0.1.
std::optional<Target> parse_target(const std::string& line) {
  const auto first = line.find_first_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const auto start = line.find_first_not_of(" \t", first);
  if (start == std::string::npos) return std::nullopt;
  const std::string target = line.substr(start, line.find_first_of(" \t", start) - start);
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) std::abort();
  if (curl_url_set(url.get(), CURLUPART_URL, ("http://127.0.0.1" + target).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  Target out;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  out.path = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK && part) {
    out.query = part;
    curl_free(part);
  }
  return out;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> string_key(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json failure(const std::string& message) { return json{{"success", false}, {"error", message}}; }

// The account behind the token; a failure is a finished text without the token in it.
Expected<json, std::string> read_user_info(const std::string& access_token) {
  HttpRequest request;
  request.url = nexus_oauth_base() + "/oauth/userinfo";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  for (auto& header : nexus_api_headers()) request.headers.push_back(header);
  request.redirects = RedirectPolicy::SameHost;
  request.timeout_seconds = NEXUS_TIMEOUT_SECONDS;
  request.max_body_bytes = 1u << 20;
  auto answer = http_request(request);
  if (!answer) return answer.error().message;
  const long status = answer.value().status;
  if (status < 200 || status > 299)
    return translate("auth.nexusUserInfoHttp", {{"status", std::to_string(status) + " " + http_reason_phrase(status)}});
  // Nesting bounded: the account's values are copied into the settings and written out.
  json info = parse_json_or_discarded(answer.value().body);
  if (info.is_discarded()) return invalid_json_error(request.url, "the answer is not JSON").message;
  return info;
}

json nexus_user_from(const json& info) {
  bool premium = false;
  if (info.is_object()) {
    auto roles = info.find("membership_roles");
    if (roles != info.end() && roles->is_array())
      premium = std::any_of(roles->begin(), roles->end(),
                            [](const json& role) { return role.is_string() && role.get_ref<const std::string&>() == "premium"; });
  }
  const auto name = string_key(info, "name");
  json avatar = nullptr;
  if (info.is_object() && info.contains("avatar")) avatar = info["avatar"];
  return json{{"isPremium", premium}, {"name", name ? *name : translate("auth.nexusUserFallback")}, {"profileUrl", avatar}};
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkceSession make_pkce_session() {
  PkceSession session;
  session.code_verifier = base64url(random_bytes(32));
  session.code_challenge = pkce_challenge(session.code_verifier);
  session.state = base64url(random_bytes(16));
  return session;
}

int nexus_callback_port() {
  const auto text = platform::non_empty_env("TOLVANE_NEXUS_CALLBACK_PORT");
  return static_cast<int>((text ? whole_number_in(*text, 1, 65535) : std::nullopt).value_or(NEXUS_CALLBACK_PORT));
}

std::string nexus_redirect_uri(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + NEXUS_CALLBACK_PATH;
}

std::string nexus_authorize_url(const PkceSession& session, int port) {
  return nexus_oauth_base() + "/oauth/authorize?" +
         form_encode({{"response_type", "code"},
                      {"client_id", NEXUS_CLIENT_ID},
                      {"redirect_uri", nexus_redirect_uri(port)},
                      {"scope", NEXUS_SCOPE},
                      {"state", session.state},
                      {"code_challenge", session.code_challenge},
                      {"code_challenge_method", "S256"}});
}

std::string oauth_result_page(bool ok, const std::string& message) {
  std::string closing_script;
  if (ok) {
    std::string closed = json(translate("auth.page.closed")).dump();
    std::string safe;
    for (char c : closed) {
      if (c == '<') safe += "\\u003c";
      else safe += c;
    }
    closing_script =
        "<script>window.close();setTimeout(function(){var n=document.getElementById(\"note\");if(n)n.textContent=" +
        safe + "},600)</script>";
  }
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + translate("auth.page.title") +
         "</title><style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;"
         "background:radial-gradient(ellipse at center,#16120d 0%,#0b0906 70%);color:#d8cdb8;font-family:Georgia,"
         "serif;text-align:center}h1{color:" +
         std::string(ok ? "#c8a25f" : "#c0564f") +
         ";font-weight:normal;letter-spacing:.12em;text-transform:uppercase;font-size:1.4rem}p{color:#857a66}</style>"
         "</head><body><div><h1>" +
         translate(ok ? "auth.page.ok" : "auth.page.failed") + "</h1><p id=\"note\">" +
         (ok ? translate("auth.page.closing") : html_text(message)) + "</p></div>" + closing_script + "</body></html>";
}

namespace {

// One connection whose request head is still coming in.
struct PendingRequest {
  std::unique_ptr<platform::LoopbackConnection> connection;
  std::chrono::steady_clock::time_point deadline;
  std::string start;  // the first bytes, where the request line must end
  std::string tail;   // the last three bytes seen, for an end of head split across reads
  std::size_t total = 0;
  enum class State { Reading, Complete, Broken } state = State::Reading;

  // Takes what has arrived; the state says whether the head is whole, or can never be.
  void take_available() {
    for (;;) {
      std::string chunk;
      const auto read = connection->read_available(&chunk, kMaxRequestHead - total);
      if (read == platform::LoopbackConnection::Read::Nothing) return;
      if (read == platform::LoopbackConnection::Read::End) {
        state = State::Broken;
        return;
      }
      total += chunk.size();
      if (start.size() < kRequestLineBytes) start.append(chunk, 0, kRequestLineBytes - start.size());
      const std::string seam = tail + chunk;
      if (seam.find("\r\n\r\n") != std::string::npos) {
        state = State::Complete;
        return;
      }
      tail = seam.substr(seam.size() > 3 ? seam.size() - 3 : 0);
      if (total >= kMaxRequestHead) {
        state = State::Broken;
        return;
      }
    }
  }
  // The request line, when it ended within the first bytes.
  std::optional<std::string> request_line() const {
    const auto end = start.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    return start.substr(0, end);
  }
};

}  // namespace

Expected<OAuthCallback, std::string> await_oauth_callback(std::unique_ptr<platform::LoopbackListener> listener,
                                                          const std::string& expected_state) {
  // The listener goes with this function's end, whatever the path.
  const auto deadline = steady_now() + kLoginWindow;
  std::vector<PendingRequest> pending;
  while (true) {
    const auto now = steady_now();
    if (now >= deadline) return translate("auth.nexusTimeout");
    // A connection out of time is answered as one this login cannot read.
    for (auto it = pending.begin(); it != pending.end();) {
      if (now >= it->deadline) {
        write_bad_request_page(*it->connection, translate("auth.stateMismatch"));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    for (const PendingRequest& p : pending)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now));
    std::vector<const platform::LoopbackConnection*> watched;
    for (const PendingRequest& p : pending) watched.push_back(p.connection.get());
    std::string error;
    const auto ready = listener->wait_any(std::clamp<std::chrono::milliseconds>(wait, 0ms, kAcceptSlice), watched, &error);
    if (ready == platform::LoopbackListener::Wait::Failed) return error;
    if (ready == platform::LoopbackListener::Wait::Timeout) continue;

    for (;;) {
      std::unique_ptr<platform::LoopbackConnection> connection;
      const auto accepted = listener->accept(0ms, &connection, &error);
      if (accepted == platform::LoopbackListener::Wait::Failed) return error;
      if (accepted == platform::LoopbackListener::Wait::Timeout) break;
      if (pending.size() >= kMaxPendingConnections) {
        write_bad_request_page(*pending.front().connection, translate("auth.stateMismatch"));
        pending.erase(pending.begin());
      }
      PendingRequest request;
      request.connection = std::move(connection);
      request.deadline = steady_now() + kConnectionReadTimeout;
      pending.push_back(std::move(request));
    }

    for (std::size_t i = 0; i < pending.size();) {
      PendingRequest& request = pending[i];
      request.take_available();
      if (request.state == PendingRequest::State::Reading) {
        ++i;
        continue;
      }
      std::unique_ptr<platform::LoopbackConnection> connection = std::move(request.connection);
      const auto line = request.state == PendingRequest::State::Complete ? request.request_line() : std::nullopt;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      const auto target = line ? parse_target(*line) : std::nullopt;
      if (!target) {
        // Not a request this login can read: whoever sent it, the real redirect may still come.
        write_bad_request_page(*connection, translate("auth.stateMismatch"));
        continue;
      }
      if (target->path != NEXUS_CALLBACK_PATH) {
        connection->answer(kNotFound);
        continue;
      }
      const auto query = decode_query(target->query);
      // Only a request that carries this login's state may speak for it, its `error` included:
      // anything else on the loopback port could otherwise end the login.
      const auto state = query.find("state");
      if (state == query.end() || !same_secret(state->second, expected_state)) {
        write_bad_request_page(*connection, translate("auth.stateMismatch"));
        continue;
      }
      if (auto reported = query.find("error"); reported != query.end()) {
        auto description = query.find("error_description");
        const std::string message = translate(
            "auth.nexusReported",
            {{"error", server_text(description != query.end() ? description->second : reported->second)}});
        write_bad_request_page(*connection, message);
        return message;
      }
      auto code = query.find("code");
      if (code == query.end()) {
        const std::string message = translate("auth.noCode");
        write_bad_request_page(*connection, message);
        return message;
      }
      return OAuthCallback{code->second, std::move(connection)};
    }
  }
}

json nexus_login(const std::shared_ptr<AppHandle>& app) {
  const PkceSession session = make_pkce_session();
  const int port = nexus_callback_port();
  std::string listen_error;
  auto listener = platform::LoopbackListener::open(port, &listen_error);
  if (!listener) return failure(translate("auth.portInUse", {{"port", std::to_string(port)}}));
  // As with the Discord login: the page may have opened all the same, so the login waits on.
  if (!open_in_browser(app, nexus_authorize_url(session, port)))
    log_line("[nexus] could not open the browser for the login");
  auto callback = await_oauth_callback(std::move(listener), session.state);
  if (!callback) return failure(callback.error());
  OAuthCallback redirect = std::move(callback).value();

  std::string error;
  json user;
  Status saved;
  auto tokens = nexus_form_post(nexus_oauth_base() + "/oauth/token",
                                {{"grant_type", "authorization_code"},
                                 {"client_id", NEXUS_CLIENT_ID},
                                 {"code", redirect.code},
                                 {"redirect_uri", nexus_redirect_uri(port)},
                                 {"code_verifier", session.code_verifier}});
  if (!tokens) {
    error = tokens.error().message;
  } else if (const auto access = string_key(tokens.value(), "access_token"); !access || access->empty()) {
    error = translate("auth.noToken");
  } else {
    StoredNexusTokens stored = store_nexus_tokens(tokens.value(), std::nullopt);
    saved = std::move(stored.saved);
    const std::string access_token = stored.access;
    auto info = read_user_info(access_token);
    if (!info) {
      error = info.error();
    } else {
      user = nexus_user_from(info.value());
      if (Status user_saved = store_set_many_this_run({{"nexusUser", user}}); saved && !user_saved)
        saved = std::move(user_saved);
      log_line("[nexus] OAuth login as " + json(user["name"]).dump() + " (premium: " +
               (user["isPremium"].get<bool>() ? "true" : "false") + ")");
    }
  }
  redirect.connection->answer(answer_with_page("HTTP/1.1 200 OK", error.empty(), error));
  if (!error.empty()) return failure(error);
  // Signed in for this run either way; a sign-in the disk refused is gone at the next start.
  if (!saved) return json{{"success", true}, {"user", user}, {"warning", sign_in_not_saved(saved)}};
  return json{{"success", true}, {"user", user}};
}

}  // namespace tolvane
