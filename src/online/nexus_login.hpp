// The Nexus Mods sign-in: OAuth 2 authorization code with PKCE (S256) and a loopback redirect.
// The launcher listens on 127.0.0.1, opens the authorize page in the browser, takes the browser's
// redirect, trades the code for tokens, reads the account and answers the browser with a small
// result page on the connection that carried the redirect.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/loopback_listener.hpp"

namespace tolvane {

inline constexpr int NEXUS_CALLBACK_PORT = 48521;
inline constexpr const char* NEXUS_CALLBACK_PATH = "/nexus/callback";
inline constexpr const char* NEXUS_SCOPE = "openid profile";

struct PkceSession {
  std::string code_verifier;   // base64url of 32 secure random bytes
  std::string code_challenge;  // base64url of SHA-256(code_verifier)
  std::string state;           // base64url of 16 secure random bytes
};
PkceSession make_pkce_session();
std::string base64url(std::string_view bytes);  // RFC 4648 URL-safe alphabet, no padding
std::string pkce_challenge(std::string_view verifier);

// $TOLVANE_NEXUS_CALLBACK_PORT when it is a port number, else 48521.
int nexus_callback_port();
std::string nexus_redirect_uri(int port);
std::string nexus_authorize_url(const PkceSession& session, int port);

// The page the browser is shown; the message of a failure page is shown as text.
std::string oauth_result_page(bool ok, const std::string& message);

struct OAuthCallback {
  std::string code;
  std::unique_ptr<platform::LoopbackConnection> connection;  // open, not yet answered
};
// Waits up to five minutes for the redirect that carries this login's state. Requests for other
// paths (404), and requests whose target does not parse or whose state is missing or wrong (400),
// are strays: answered, and the wait goes on. With the right state, an `error` ends the wait with
// auth.nexusReported and a missing code with auth.noCode (the browser gets the failure page).
// The listener is closed on every path.
Expected<OAuthCallback, std::string> await_oauth_callback(std::unique_ptr<platform::LoopbackListener> listener,
                                                          const std::string& expected_state);

// The nexus_login command: {"success": true, "user": NexusUser} or {"success": false, "error"}.
nlohmann::json nexus_login(const std::shared_ptr<AppHandle>& app);

}  // namespace tolvane
