#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/numbers.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"
#include "platform/platform.hpp"

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDownloadMaxRedirects = 10;
constexpr long kPostTimeoutSeconds = 10;
constexpr long kDownloadTimeoutSeconds = 3600;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("http client\n", stderr);
      std::abort();
    }
  });
}

// ASCII letters and digits by range: the locale must not decide what a URL holds.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What RFC 3986 lets stand unencoded after the authority: unreserved and reserved characters.
// Its finer rules ("?" only from the query on, "[" and "]" only in a host) are a browser's too,
// and the parser checks what they leave.
bool uri_plain(unsigned char c) {
  if (ascii_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                            // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':              // gen-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The path, query and fragment of an address with every byte that may not stand there
// percent-encoded. A "%" that already starts an escape stays as it is, so an encoded address is
// never encoded twice; a "#" inside the fragment is data.
std::string encode_uri_tail(std::string_view tail) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(tail.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    const bool escape = c == '%' && i + 2 < tail.size() && ascii_hex(static_cast<unsigned char>(tail[i + 1])) &&
                        ascii_hex(static_cast<unsigned char>(tail[i + 2]));
    if (escape || (uri_plain(c) && !(c == '#' && in_fragment))) {
      out += static_cast<char>(c);
      in_fragment = in_fragment || c == '#';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle new_url_handle() {
  global_init();
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) std::abort();
  return handle;
}

struct UrlInfo {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets; empty when the URL has none
};

Result<UrlInfo> parse_url(const std::string& url) {
  auto sendable = browser_url(url);
  if (!sendable) return sendable.error();
  auto handle = new_url_handle();
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, sendable.value().c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) std::abort();  // browser_url parsed this very text
  UrlInfo info;
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    info.scheme = to_lower_ascii(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    info.host = to_lower_ascii(part);
    curl_free(part);
  }
  return info;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool header_ok(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return false;
  for (unsigned char c : h.first) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : h.second) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) std::abort();
  list.release();
  list.reset(next);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What one exchange (one hop, no redirect followed) gave.
struct Hop {
  CURLcode rc = CURLE_OK;
  std::string error;     // the client's description when rc is not OK
  long status = 0;       // 0 when no answer arrived
  std::string location;  // the absolute redirect target, when the answer named one
  std::string reason;    // the status line's reason phrase
  Headers headers;       // the final answer's headers, names lower-cased
};

// Receives the body; returns false to stop the transfer.
using BodyFn = std::function<bool(const char* data, size_t size, long status, std::uint64_t total)>;

// The speed floor, watched only while a body flows: the wait for the body's first byte is the
// request's own timeout (a backend, or a proxy in front of it, may send the status and headers at
// once and a manifest's body when it is built), and from that byte on a body that stays under
// LOW_SPEED_BYTES a second for the window has stopped. The client's own floor would count the
// wait too, so it is kept here.
struct SpeedFloor {
  explicit SpeedFloor(std::chrono::seconds w) : window(w) {}
  std::chrono::seconds window;
  std::optional<Clock::time_point> since;  // the first byte of the body
  // Points of (time, bytes received): the oldest one still inside the window, and later ones.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> points;
  std::uint64_t received = 0;  // body bytes
  bool stopped = false;

  void answered(std::size_t bytes) {
    if (!since) since = Clock::now();
    received += bytes;
  }
  // False once the answer stayed under the floor for the whole window.
  bool holds() {
    if (!since) return true;
    const auto now = Clock::now();
    if (points.empty() || now - points.back().first >= std::chrono::milliseconds(250))
      points.emplace_back(points.empty() ? *since : now, points.empty() ? 0 : received);
    // Keep one point at or before the window's start: the bytes since then decide.
    while (points.size() > 1 && now - points[1].first >= window) points.erase(points.begin());
    const auto& [at, bytes] = points.front();
    if (now - at < window) return true;
    const auto seconds = static_cast<std::uint64_t>(window.count());
    stopped = received - bytes < static_cast<std::uint64_t>(LOW_SPEED_BYTES) * seconds;
    return !stopped;
  }
};

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<SpeedFloor*>(user)->holds() ? 0 : 1;
}

struct HopState {
  CURL* easy = nullptr;
  SpeedFloor* floor = nullptr;
  const BodyFn* body = nullptr;
  bool encoded = false;
  std::string reason;
  Headers headers;
  std::uint64_t total() const {
    if (encoded) return 0;  // a decoded body is longer than the Content-Length it came with
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    return len > 0 ? static_cast<std::uint64_t>(len) : 0;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const std::string_view line(data, size * count);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    st->encoded = false;  // a new answer (after an interim 1xx) starts afresh
    st->headers.clear();
    st->reason.clear();
    // "HTTP/1.1 200 OK": the reason is what follows the second space.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      st->reason = std::string(reason);
    }
    return size * count;
  }
  if (const auto colon = line.find(':');
      colon != std::string_view::npos && colon > 0 && st->headers.size() < 256) {
    std::string value(line.substr(colon + 1));
    const auto a = value.find_first_not_of(" \t");
    const auto b = value.find_last_not_of(" \t\r\n");
    st->headers.emplace_back(to_lower_ascii(line.substr(0, colon)),
                             a == std::string::npos ? "" : value.substr(a, b - a + 1));
  }
  if (line.size() > 17 && iequals_ascii(line.substr(0, 17), "content-encoding:")) {
    std::string value(line.substr(17));
    const auto a = value.find_first_not_of(" \t");
    const auto b = value.find_last_not_of(" \t\r\n");
    value = a == std::string::npos ? "" : value.substr(a, b - a + 1);
    st->encoded = !value.empty() && !iequals_ascii(value, "identity");
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  st->floor->answered(size * count);
  long status = 0;
  curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
  return (*st->body)(data, size * count, status, st->total()) ? size * count : 0;
}

Hop perform_hop(const std::string& method, const std::string& url, const Headers& headers,
                const std::string* post_body, std::optional<Clock::time_point> deadline, const BodyFn& body,
                const std::string& content_type = "application/json") {
  global_init();
  Hop hop;
  for (const auto& h : headers) {
    if (!header_ok(h)) {
      hop.rc = CURLE_BAD_FUNCTION_ARGUMENT;
      hop.error = "invalid header " + h.first;
      return hop;
    }
  }
  long timeout_ms = 0;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
      hop.rc = CURLE_OPERATION_TIMEDOUT;
      hop.error = "operation timed out";
      return hop;
    }
    timeout_ms = static_cast<long>(left);
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  SpeedFloor floor{std::chrono::seconds(low_speed_seconds())};
  HopState st;
  st.easy = c;
  st.floor = &floor;
  st.body = &body;
  Slist list;
  slist_add(list, "Expect:");
  if (post_body && !content_type.empty()) slist_add(list, "Content-Type: " + content_type);
  for (const auto& [name, value] : headers) {
    // "Name;" is how the client is told to send a header with an empty value.
    slist_add(list, value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // Tests and demos serve https from a throwaway certificate authority named here.
  if (const auto ca = platform::non_empty_env("TOLVANE_CA_FILE"))
    curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &floor);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  hop.rc = curl_easy_perform(c);
  if (hop.rc != CURLE_OK) hop.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(hop.rc);
  if (floor.stopped) {
    hop.rc = CURLE_OPERATION_TIMEDOUT;
    hop.error = translate("net.stalled", {{"seconds", std::to_string(floor.window.count())}});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  hop.reason = std::move(st.reason);
  hop.headers = std::move(st.headers);
  return hop;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Answers are outside data: their nesting is bounded like every other document's.
Result<nlohmann::json> parse_json(const std::string& body) { return parse_json_bounded(body); }

// get_json and friends refuse plain http off this machine, so a session header is never sent in
// the clear.
std::optional<NetError> refuse_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return request_failed_error(url, parsed.error().message);
  auto ok = check_url(url);
  if (!ok) return NetError{ok.error().message, std::nullopt, std::nullopt};
  return std::nullopt;
}

NetError http_status_error(long status, const std::string& url) {
  return NetError{translate("net.http", {{"status", std::to_string(status)}, {"url", redact_url(url)}}),
                  std::nullopt, static_cast<int>(status)};
}

}  // namespace

// Two sizes in megabytes, as a player reads them: one decimal, more (up to three) only where one
// would show two different sizes as the same, and the bytes where even three would.
std::pair<std::string, std::string> megabytes_apart(std::uint64_t a, std::uint64_t b) {
  // Whole numbers only: the decimal mark stays a point whatever the locale.
  const auto shown = [](std::uint64_t bytes, int decimals) {
    unsigned scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    const long double exact = static_cast<long double>(bytes) * scale / (1024.0L * 1024.0L);
    const auto units = static_cast<std::uint64_t>(exact + 0.5L);
    std::string fraction = std::to_string(units % scale);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    return std::to_string(units / scale) + "." + fraction + " MB";
  };
  int decimals = 1;
  while (decimals < 3 && shown(a, decimals) == shown(b, decimals)) ++decimals;
  if (a != b && shown(a, decimals) == shown(b, decimals))
    return {std::to_string(a) + " bytes", std::to_string(b) + " bytes"};
  return {shown(a, decimals), shown(b, decimals)};
}

Result<std::string> browser_url(const std::string& url) {
  // A control character has no place in an address; encoding it would only hide it.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  // The scheme, then the authority as the URL parser finds it: after any number of slashes, up to
  // the next "/", "?" or "#". The host is left to the parser; only what follows is encoded.
  std::size_t tail = 0;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && ascii_alnum(static_cast<unsigned char>(url[0]))) {
    tail = url.find_first_not_of('/', colon + 1);
    if (tail != std::string::npos) tail = url.find_first_of("/?#", tail);
    if (tail == std::string::npos) tail = url.size();
  }
  std::string out = url.substr(0, tail) + encode_uri_tail(std::string_view(url).substr(tail));
  auto handle = new_url_handle();
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, out.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return out;
}

Status check_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();
  if (is_loopback_host(parsed.value().host)) return {};
  if (parsed.value().scheme == "https") return {};
  return fail(translate("net.insecure", {{"url", redact_url(url)}}));
}

std::string redact_url(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  // Credentials written into the address go too. The URL parser takes any number of slashes
  // after the scheme ("http:/user@host" names user "user"), so the authority starts after all of
  // them; it ends at the next slash only (a backslash is part of the user name there).
  const auto scheme_end = out.find(':');
  if (scheme_end == std::string::npos) return out;
  const auto auth_start = out.find_first_not_of('/', scheme_end + 1);
  if (auth_start == std::string::npos) return out;
  const auto auth_end = out.find('/', auth_start);
  const auto at = out.rfind('@', auth_end);
  if (at != std::string::npos && at >= auth_start && (auth_end == std::string::npos || at < auth_end)) {
    out.erase(auth_start, at + 1 - auth_start);
  }
  return out;
}

NetError request_failed_error(const std::string& url, const std::string& error) {
  return NetError{translate("net.requestFailed", {{"url", redact_url(url)}, {"error", error}}), std::nullopt,
                  std::nullopt};
}

NetError invalid_json_error(const std::string& url, const std::string& error) {
  return NetError{translate("net.invalidJson", {{"url", redact_url(url)}, {"error", error}}), std::nullopt,
                  std::nullopt};
}

NetResult<HttpAnswer> check_status(HttpAnswer answer) {
  const long s = answer.status;
  if (s >= 200 && s <= 299) return answer;
  const std::string status = std::to_string(s);
  const std::string url = redact_url(answer.url);
  if (s >= 300 && s <= 399) {
    return NetError{translate("net.redirect", {{"status", status}, {"url", url}}), std::nullopt,
                    static_cast<int>(s)};
  }
  const auto body = parse_json_or_discarded(answer.body);
  if (body.is_object()) {
    const auto it = body.find("error");
    if (it != body.end() && it->is_string()) {
      const std::string detail = server_text(it->get_ref<const std::string&>());
      return NetError{translate("net.httpDetail", {{"status", status}, {"url", url}, {"detail", detail}}),
                      detail, static_cast<int>(s)};
    }
  }
  return http_status_error(s, answer.url);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

namespace {

template <class Plain>
std::string percent_encode(std::string_view text, Plain plain, bool blank_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string url_encode(std::string_view text) {
  return percent_encode(
      text, [](unsigned char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }, false);
}

std::string form_urlencode(std::string_view text) {
  return percent_encode(
      text, [](unsigned char c) { return ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

namespace {

// The absolute address a redirect's Location names, relative to the address asked; "" when none.
std::string redirect_target(const std::string& asked, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "location" || value.empty()) continue;
    auto handle = new_url_handle();
    char* url = nullptr;
    if (curl_url_set(handle.get(), CURLUPART_URL, asked.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_URL, &url, 0) != CURLUE_OK)
      return {};
    std::string out(url);
    curl_free(url);
    return out;
  }
  return {};
}

// transport_error, when given, receives the client's own text of a failure to get an answer.
NetResult<HttpResponse> send_request(const HttpRequest& request, std::string* transport_error) {
  if (auto refused = refuse_url(request.url)) return *refused;
  std::optional<Clock::time_point> deadline;
  if (request.timeout_seconds > 0) deadline = Clock::now() + std::chrono::seconds(request.timeout_seconds);
  const UrlInfo first = parse_url(request.url).value();
  std::string method = request.method;
  const std::string* body = request.body ? &*request.body : nullptr;
  Headers headers = request.headers;
  // Sent as a browser would send it; messages name the address as the caller gave it.
  std::string current = browser_url(request.url).value();
  std::string shown = request.url;
  for (int redirects = 0;; ++redirects) {
    HttpResponse response;
    bool too_large = false;
    bool sink_stopped = false;
    // A redirect's body is skipped, up to a bound: past it the connection is dropped and the
    // redirect followed all the same, so an endless body costs neither time nor traffic.
    constexpr std::uint64_t kRedirectBodyBytes = 64u << 10;
    std::uint64_t redirect_body = 0;
    bool redirect_cut = false;
    const bool may_follow = request.redirects != RedirectPolicy::None;
    const BodyFn take = [&](const char* data, size_t size, long status, std::uint64_t total) {
      if (may_follow && is_followed_redirect(status)) {
        redirect_body += size;
        redirect_cut = redirect_body > kRedirectBodyBytes;
        return !redirect_cut;
      }
      if (request.sink && status >= 200 && status <= 299) {
        if (!request.sink(data, size, total)) {
          sink_stopped = true;
          return false;
        }
        return true;
      }
      if (response.body.size() + size > request.max_body_bytes) {
        too_large = true;
        return false;
      }
      response.body.append(data, size);
      return true;
    };
    Hop hop = perform_hop(method, current, headers, body, deadline, take, request.content_type);
    if (redirect_cut) {
      // The answer's status and headers arrived whole; the client works the target out only for
      // an answer it read to its end.
      hop.rc = CURLE_OK;
      if (hop.location.empty()) hop.location = redirect_target(current, hop.headers);
    }
    if (too_large) return request_failed_error(shown, "the answer is larger than the launcher accepts");
    if (sink_stopped) return request_failed_error(shown, "the transfer was stopped");
    if (hop.rc != CURLE_OK && (hop.status == 0 || !request.keep_broken)) {
      if (transport_error) *transport_error = hop.error;
      return request_failed_error(shown, hop.error);
    }
    if (hop.rc != CURLE_OK) {
      response.status = hop.status;
      response.url = current;
      response.broken = hop.error;
      return response;
    }
    response.status = hop.status;
    response.reason = std::move(hop.reason);
    response.headers = std::move(hop.headers);
    response.url = current;
    if (!may_follow || !is_followed_redirect(hop.status) || hop.location.empty()) return response;
    if (redirects >= request.max_redirects) {
      // The strict client hands the redirect back; the ordinary one fails past its limit.
      if (request.redirects != RedirectPolicy::HttpsOnly) return response;
      const std::string error = "too many redirects (more than " + std::to_string(request.max_redirects) + ")";
      if (transport_error) *transport_error = error;
      return request_failed_error(request.url, error);
    }
    auto next = parse_url(hop.location);
    if (!next) return response;
    const UrlInfo from = parse_url(current).value();
    if (from.scheme == "https" && next.value().scheme != "https") return response;
    if (request.redirects == RedirectPolicy::SameHost &&
        (next.value().host != first.host || next.value().host.empty()))
      return response;
    if (request.redirects == RedirectPolicy::HttpsOnly && !check_url(hop.location)) return response;
    // Credentials were meant for the host the caller named.
    if (next.value().host != first.host) headers.clear();
    // As browsers do: 303 always, and 301/302 after a POST, continue as a GET without the body.
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
    current = browser_url(hop.location).value();
    shown = hop.location;
  }
}

}  // namespace

NetResult<HttpResponse> http_request(const HttpRequest& request) { return send_request(request, nullptr); }

namespace {

struct StrictAnswer {
  HttpAnswer answer;
  std::optional<std::string> broken;
};

NetResult<StrictAnswer> strict_send(const std::string& method, const std::string& url, const Headers& headers,
                                    std::optional<std::string> body, long timeout_seconds) {
  HttpRequest request;
  request.keep_broken = true;
  request.method = method;
  request.url = url;
  request.headers = headers;
  if (body) request.content_type = "application/json";
  request.body = std::move(body);
  request.timeout_seconds = timeout_seconds;
  auto sent = http_request(request);
  if (!sent) return sent.error();
  return StrictAnswer{HttpAnswer{sent.value().status, std::move(sent.value().body), url},
                      sent.value().broken};
}

// A body that broke off after a 2xx answer is worded by on_broken.
NetResult<HttpAnswer> strict_get(const std::string& url, const Headers& headers, long timeout_seconds,
                                 NetError (*on_broken)(const std::string&, const std::string&)) {
  auto sent = strict_send("GET", url, headers, std::nullopt, timeout_seconds);
  if (!sent) return sent.error();
  auto checked = check_status(std::move(sent.value().answer));
  if (checked && sent.value().broken) return on_broken(url, *sent.value().broken);
  return checked;
}

}  // namespace

NetResult<HttpAnswer> get_text(const std::string& url, const Headers& headers, long timeout_seconds) {
  return strict_get(url, headers, timeout_seconds, &request_failed_error);
}

NetResult<nlohmann::json> get_json(const std::string& url, const Headers& headers, long timeout_seconds) {
  auto answer = strict_get(url, headers, timeout_seconds, &invalid_json_error);
  if (!answer) return answer.error();
  auto value = parse_json(answer.value().body);
  if (!value) return invalid_json_error(url, value.error().message);
  return std::move(value).value();
}

NetResult<nlohmann::json> post_json(const std::string& url, const nlohmann::json& body,
                                    const Headers& headers) {
  auto sent = strict_send("POST", url, headers, body.dump(), kPostTimeoutSeconds);
  if (!sent) return sent.error();
  const long s = sent.value().answer.status;
  if (s < 200 || s > 299) return http_status_error(s, url);
  if (sent.value().broken) return invalid_json_error(url, *sent.value().broken);
  auto value = parse_json(sent.value().answer.body);
  if (!value) return invalid_json_error(url, value.error().message);
  return std::move(value).value();
}

long low_speed_seconds() {
  const auto text = platform::non_empty_env("TOLVANE_LOW_SPEED_SECONDS");
  return (text ? whole_number_in(*text, 1, 3600) : std::nullopt).value_or(LOW_SPEED_SECONDS);
}

Status download_to_file(const std::string& url, const std::filesystem::path& dest,
                        const Headers& caller_headers, const ProgressFn& progress, const DownloadCheck& check,
                        const DownloadLimit& limit) {
  const std::uint64_t max_bytes = limit.bytes;
  limit.passed = false;
  if (auto ok = check_url(url); !ok) return ok;

  // The temporary name ends in ".tmp", which the downloads-folder listing skips; it is created
  // exclusively, so a link planted beside dest is never written through.
  std::optional<TempFile> temp;
  bool file_failed = false;
  std::string file_error;
  auto discard = [&] {
    if (temp) {
      (void)abandon_temp(*temp);
      temp.reset();
    }
  };
  auto create_temp = [&]() -> bool {
    std::error_code ec;
    platform::make_folders(dest.parent_path(), ec);
    auto created = create_temp_beside(dest, 0644);
    if (!created) {
      file_error = created.error().message;
      return false;
    }
    temp.emplace(std::move(created).value());
    return true;
  };

  std::uint64_t received = 0;
  HttpRequest request;
  request.url = url;
  request.headers = caller_headers;
  request.redirects = RedirectPolicy::HttpsOnly;
  request.max_redirects = kDownloadMaxRedirects;
  request.timeout_seconds = kDownloadTimeoutSeconds;
  request.keep_broken = true;
  request.max_body_bytes = 64u << 10;  // an error page; the file itself streams to the sink
  bool too_large = false;
  std::uint64_t offered = 0;  // what the host declared, or had sent, when it passed the limit
  request.sink = [&](const char* data, size_t size, std::uint64_t total) {
    // The length the answer declares is held to the limit before a byte is written; a body that
    // declares none (or one it then passes) is held to it by what arrives.
    if (total > max_bytes || size > max_bytes - received) {
      too_large = true;
      offered = std::max(total, received + size);
      return false;
    }
    if (!temp && !create_temp()) {
      file_failed = true;
      return false;
    }
    if (!temp->file.write_all(data, size)) {
      file_error = temp->file.error().message();
      file_failed = true;
      return false;
    }
    received += size;
    if (progress) progress(received, total);
    return true;
  };
  std::string transport_error;
  auto answer = send_request(request, &transport_error);
  if (too_large) {
    discard();
    limit.passed = true;
    if (limit.listed) {
      const auto [sent, size] = megabytes_apart(offered, max_bytes);
      return fail(translate("net.pastListedSize", {{"sent", sent}, {"size", size}}));
    }
    const std::string cap = max_bytes >= (1u << 20) ? std::to_string(max_bytes >> 20) + " MB"
                                                    : std::to_string(max_bytes) + " bytes";
    return fail(translate("net.tooLarge", {{"url", redact_url(url)}, {"limit", cap}}));
  }
  if (file_failed) {
    discard();
    return fail(file_error);
  }
  if (!answer) {
    discard();
    // No answer came: the client's own words; any other refusal is already a finished text.
    if (transport_error.empty()) return fail(answer.error().message);
    return fail(translate("net.downloadFailed", {{"error", transport_error}}));
  }
  const HttpResponse& got = answer.value();
  if (got.status >= 300 && got.status <= 399) {
    // A redirect that was not followed: say why when the next hop is refused. A relative address
    // is no such hop: the parser's complaint about it would tell the player nothing.
    if (auto location = got.header("location"); location && parse_url(*location)) {
      if (auto ok = check_url(*location); !ok) {
        discard();
        return ok;
      }
    }
  }
  if (got.status < 200 || got.status > 299) {
    discard();
    return fail(
        translate("net.httpDownloading", {{"status", std::to_string(got.status)}, {"url", redact_url(url)}}));
  }
  if (got.broken) {
    discard();
    return fail(translate("net.interrupted", {{"error", *got.broken}}));
  }

  if (!temp && !create_temp()) return fail(file_error);
  if (check) {
    if (auto checked = check(temp->path); !checked) {
      discard();
      return checked;
    }
  }
  return commit_temp(*temp, dest);
}

}  // namespace tolvane
