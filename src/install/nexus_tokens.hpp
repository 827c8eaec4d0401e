// The player's Nexus Mods OAuth tokens in the settings store, the token endpoint's form POST, the
// refresh of an access token that is about to expire, and the download-link request. Shared by
// the Nexus login and the install pipeline. Tokens never appear in a log line or an error text.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace tolvane {

// The launcher's public OAuth client identifier at Nexus Mods.
inline constexpr const char* NEXUS_CLIENT_ID = "tolva";
inline constexpr std::uint64_t NEXUS_REFRESH_MARGIN_MS = 60000;
inline constexpr std::uint64_t NEXUS_DEFAULT_LIFETIME_MS = 21600000;
inline constexpr long NEXUS_TIMEOUT_SECONDS = 15;

// The OAuth host (token, authorize and userinfo endpoints follow it): $TOLVANE_NEXUS_OAUTH, else
// the real users host. No trailing slash.
std::string nexus_oauth_base();
// The API host the download-link path follows: $TOLVANE_NEXUS_API, else the real API host.
std::string nexus_api_base();

// Stores {accessToken, expiresAt, refreshToken} as nexusOauth from a token reply; a reply without
// refresh_token keeps fallback_refresh. The access token ("" when the reply had none), which
// serves this run even when the disk refused the pair (`saved` says why).
struct StoredNexusTokens {
  std::string access;
  Status saved;
};
StoredNexusTokens store_nexus_tokens(const nlohmann::json& reply, const std::optional<std::string>& fallback_refresh);

// User-Agent, Application-Name, Application-Version, in that order.
Headers nexus_api_headers();

// POSTs the pairs form-encoded (no redirect followed) and returns the reply's JSON (null when the
// body is not JSON), or an error: the reply's error_description, else its error, else
// auth.nexusHttp with the status and its reason phrase.
Result<nlohmann::json> nexus_form_post(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& form);

// The access token to use for this install, refreshed first when less than a minute of it
// remains and a refresh token is stored; none when the player is not signed in. A renewed pair
// the disk refused still serves this run; notices then gets what the player is to do.
std::optional<std::string> nexus_access_token(std::vector<std::string>* notices = nullptr);

// The signed download URL of one Nexus file, or auth.nexusExpired / auth.nexusRefused /
// auth.nexusApiHttp / auth.noLink. Never follows a redirect to another host or to http.
Result<std::string> nexus_download_link(const std::string& access_token, std::int64_t mod_id,
                                        std::int64_t file_id);


// Standard reason phrase of an HTTP status ("<unknown status code>" when it has none).
std::string http_reason_phrase(long status);

}  // namespace tolvane
