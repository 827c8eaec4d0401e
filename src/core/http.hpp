// HTTP helpers on libcurl: JSON GET/POST with a strict redirect policy, streaming downloads,
// and the URL check every outside address passes. Blocking: call them from tasks.
#pragma once
#include <cstdint>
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
  std::optional<std::string> detail;  // the server's JSON "error" text, cut by server_text
  std::optional<int> status;          // HTTP status when the server answered non-2xx
};

template <class T>
using NetResult = Expected<T, NetError>;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* USER_AGENT = "TolvaneLauncher/3.0.0";

// The address as a browser sends it (RFC 3986): blanks, non-ASCII text and every other byte that
// may not stand in the path, query or fragment percent-encoded; escapes already there are kept,
// never encoded twice. Every request goes out this way; messages show the address as given.
Result<std::string> browser_url(const std::string& url);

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

// ---- the one request function every HTTP call of the launcher goes through ----

enum class RedirectPolicy {
  None,       // a 3xx answer is the response
  SameHost,   // the strict client: only to the host first asked, never https -> http
  HttpsOnly,  // any host, every hop passing check_url and never https -> http; one redirect past
              // max_redirects fails the request ("too many redirects")
};

// Receives a 2xx body chunk by chunk; returns false to stop the transfer (the request then fails).
using BodySink = std::function<bool(const char* data, std::size_t size, std::uint64_t total)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as it is
  std::string content_type;         // with a body: "application/json", form_content_type, ...
  RedirectPolicy redirects = RedirectPolicy::SameHost;
  int max_redirects = 3;
  long timeout_seconds = 30;  // the whole exchange, redirects included; 0 = none
  // Caller headers go only to the host first asked; on another host they are dropped.
  std::size_t max_body_bytes = 64u << 20;  // for a kept body; a longer one fails the request
  BodySink sink;  // when set, a 2xx body streams here instead of into HttpResponse::body
  // A body that breaks off after the answer came fails the request, unless this is set: the
  // answer then comes back with HttpResponse::broken (callers that word that case themselves).
  bool keep_broken = false;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // "OK", "Not Modified", ...
  Headers headers;     // of the final answer; names lower-cased
  std::string body;    // empty when streamed to a sink
  std::string url;     // the address that gave the final answer
  std::optional<std::string> broken;  // with keep_broken: why the body broke off
  // The first header of that name (without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr const char* form_content_type = "application/x-www-form-urlencoded";
// One value as application/x-www-form-urlencoded writes it: ASCII letters, digits and * - . _
// stay, a blank becomes '+', every other byte %XX. The one form encoder of the launcher: bodies,
// queries and the server parameter all go through it.
std::string form_urlencode(std::string_view text);
// name=value pairs joined with '&', each part form-urlencoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encoding of a path inside an address: ASCII letters, digits and - . _ ~ stay, every
// other byte (a blank too) becomes %XX.
std::string url_encode(std::string_view text);

// Sends one request. Every address passes check_url first (its failure is the error); a failure
// to send, a refused header or a body that broke off gives request_failed_error; a body past
// max_body_bytes fails. Any status is an answer: callers pass it through check_status.
NetResult<HttpResponse> http_request(const HttpRequest& request);

// GET through the strict client (same-host redirects only, no https->http, at most three).
NetResult<nlohmann::json> get_json(const std::string& url, const Headers& headers, long timeout_seconds);
// POST of a JSON body through the strict client, fixed 10-second timeout.
NetResult<nlohmann::json> post_json(const std::string& url, const nlohmann::json& body, const Headers& headers);
// GET through the strict client returning the raw body (for callers that need text or bytes).
NetResult<HttpAnswer> get_text(const std::string& url, const Headers& headers, long timeout_seconds);

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Sees a download's whole body under its temporary name before it takes dest's place.
using DownloadCheck = std::function<Status(const std::filesystem::path& temp)>;
// No limit on a download's size: only where nothing is known about it (a benchmark, an archive
// whose record gives no size).
inline constexpr std::uint64_t NO_DOWNLOAD_LIMIT = UINT64_MAX;

// The most a download may bring. A plain number is a cap of the launcher's own, a few times the
// size it expects; a refusal names the cap ("net.tooLarge"). A record's size is what the modpack
// lists for this very file: a refusal names both sizes ("net.pastListedSize").
struct DownloadLimit {
  DownloadLimit(std::uint64_t cap) : bytes(cap) {}
  static DownloadLimit listed_size(std::uint64_t size) {
    DownloadLimit limit(size);
    limit.listed = true;
    return limit;
  }
  std::uint64_t bytes;
  bool listed = false;
  // Set by download_to_file when a body passed the limit: the same host would send the same body
  // again, so the refusal is final.
  mutable bool passed = false;
};

// Two sizes in megabytes as a player reads them ("12.3 MB"), with as many decimals (up to three)
// as it takes to tell them apart, else in bytes.
std::pair<std::string, std::string> megabytes_apart(std::uint64_t a, std::uint64_t b);

// Streams the body to a temporary file beside dest and renames it over dest when complete (and
// check, when given, passed it; its failure is the download's); every redirect hop passes
// check_url and caller headers never go to another host. A body past the limit fails the
// download: one whose length header says so before anything is written, one without such a header
// once the bytes received pass it. On failure no file is left behind.
Status download_to_file(const std::string& url, const std::filesystem::path& dest, const Headers& headers,
                        const ProgressFn& progress, const DownloadCheck& check, const DownloadLimit& limit);

// Every transfer fails once its body, from the first body byte, stays under LOW_SPEED_BYTES a
// second for low_speed_seconds(): a host that stopped sending (a trickle counts) is a broken
// transfer, never a wait of up to the whole timeout. Until that byte the request's own timeout
// is the only bound. $TOLVANE_LOW_SPEED_SECONDS (1 to 3600) shortens the window for tests.
inline constexpr long LOW_SPEED_BYTES = 1024;
inline constexpr long LOW_SPEED_SECONDS = 60;
long low_speed_seconds();

}  // namespace tolvane
