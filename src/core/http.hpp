// HTTP helpers on libcurl: JSON GET/POST with a strict redirect policy, streaming downloads,
// and the URL check every outside address passes. Blocking: call them from tasks.
#pragma once
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

struct NetError {
  std::string message;                // finished text
  std::optional<std::string> detail;  // the server's JSON "error" text
  std::optional<int> status;          // HTTP status when the server answered non-2xx
};

template <class T>
using NetResult = Expected<T, NetError>;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* USER_AGENT = "TolvaneLauncher/3.0.0";

// https, or any scheme on localhost / 127.0.0.1 / [::1]; else net.insecure (or the parser's text).
Status check_url(const std::string& url);

// The URL without its query string and fragment, for messages and log lines.
std::string redact_url(const std::string& url);

NetError request_failed_error(const std::string& url, const std::string& error);
NetError invalid_json_error(const std::string& url, const std::string& error);

// A plain answer, as the status check sees it.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string url;  // the URL that was asked
};
// 2xx passes; 3xx -> net.redirect; JSON {"error": s} -> net.httpDetail; else net.http.
NetResult<HttpAnswer> check_status(HttpAnswer answer);

// GET through the strict client (same-host redirects only, no https->http, at most three).
NetResult<nlohmann::json> get_json(const std::string& url, const Headers& headers, long timeout_seconds);
// POST of a JSON body through the strict client, fixed 10-second timeout.
NetResult<nlohmann::json> post_json(const std::string& url, const nlohmann::json& body, const Headers& headers);
// GET through the strict client returning the raw body (for callers that need text or bytes).
NetResult<HttpAnswer> get_text(const std::string& url, const Headers& headers, long timeout_seconds);

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Streams the body to a temporary file beside dest and renames it over dest when complete; every
// redirect hop passes check_url and caller headers never go to another host. On failure no file
// is left behind.
Status download_to_file(const std::string& url, const std::filesystem::path& dest, const Headers& headers,
                        const ProgressFn& progress);

}  // namespace tolvane
