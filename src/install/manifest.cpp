/*
 * Gets the server's manifest and client version over HTTP and keeps the last accepted manifest
 * body on disk, so an unchanged one need not be sent again. Both manifest fetches share one
 * exchange, fetch_manifest_as, and differ in the reader they pass, which turns the body into plain
 * JSON or an install plan. After either succeeds, the manifest's gameExes list replaces the
 * accepted executable digests, which are state held outside this code.
 */
#include "install/manifest.hpp"

#include <functional>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "game/validate.hpp"
#include "install/plan.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

constexpr long MANIFEST_TIMEOUT = 120;
constexpr long VERSION_TIMEOUT = 10;
// A manifest of a few thousand mods is a few megabytes; the cache is read whole.
constexpr std::uintmax_t MAX_CACHE_BYTES = 256u << 20;


// Any read failure, an oversized file included, counts as having no cache: the request then goes
// out without an entity tag.
std::optional<std::string> read_cache(const fs::path& path) {
  auto bytes = read_own_file(path, MAX_CACHE_BYTES);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// A manifest without a gameExes array leaves the current digests in force, while an empty array
// replaces them with an empty list.
void apply_game_exes(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return;
  const auto it = manifest.find("gameExes");
  if (it == manifest.end() || !it->is_array()) return;
  std::vector<std::string> digests;
  for (const auto& e : *it)
    if (e.is_string()) digests.push_back(to_lower_ascii(e.get<std::string>()));
  set_accepted_exe_digests(std::move(digests));
}

}  // namespace


// The id becomes part of a file name, so only ASCII letters, digits, "_" and "-" are kept:
// "eu/1.b" gives "manifest-cache-eu1b.json". An id with nothing left falls back to the plain name.
std::string manifest_cache_name() {
  std::string id;
  if (!server_query().empty()) {
    if (auto server = active_server(); server && server->is_object()) {
      const auto it = server->find("id");
      if (it != server->end() && it->is_string()) {
        for (char c : it->get_ref<const std::string&>()) {
          const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '_' || c == '-';
          if (keep) id.push_back(c);
        }
      }
    }
  }
  return id.empty() ? "manifest-cache.json" : "manifest-cache-" + id + ".json";
}

fs::path manifest_cache_path() { return app_data_dir() / platform::path_from_utf8(manifest_cache_name()); }

std::string manifest_entity_tag(std::string_view bytes) { return "\"" + sha256_hex(bytes) + "\""; }

namespace {

// What `read` makes of the manifest's body, cached or fresh; a body it refuses is never cached.
template <class T>
NetResult<T> fetch_manifest_as(const std::function<Result<T>(std::string_view)>& read) {
  const std::string query = server_query();
  const fs::path cache = manifest_cache_path();
  const std::string url = api_base_url() + "/api/manifest" + query;
  std::optional<std::string> cached = read_cache(cache);

  HttpRequest request;
  request.url = url;
  request.timeout_seconds = MANIFEST_TIMEOUT;
  request.redirects = RedirectPolicy::SameHost;
  request.max_body_bytes = MAX_CACHE_BYTES;
  // A transfer that breaks off still comes back as a response, so the status is judged first and
  // an HTTP error is reported ahead of the break.
  request.keep_broken = true;
  // The tag is computed from the bytes on disk, so a cache file that was altered no longer carries
  // the tag of the body once stored.
  if (cached) request.headers.emplace_back("If-None-Match", manifest_entity_tag(*cached));
  auto sent = http_request(request);
  if (!sent) return sent.error();
  HttpResponse& response = sent.value();

  if (response.status == 304) {
    if (cached)
      if (auto value = read(*cached)) return std::move(value).value();
    // The backend says "unchanged" but there is nothing usable here: ask once more, in full.
    auto again = get_text(url, {}, MANIFEST_TIMEOUT);
    if (!again) return again.error();
    // This body is returned without being stored; the cache file changes only after a full answer
    // to the first request.
    auto value = read(again.value().body);
    if (!value) return invalid_json_error(url, value.error().message);
    return std::move(value).value();
  }
  cached.reset();  // a large manifest is not held twice
  auto checked = check_status(HttpAnswer{response.status, std::move(response.body), url});
  if (!checked) return checked.error();
  if (response.broken)
    return NetError{translate("net.downloadFailedUrl", {{"url", redact_url(url)}, {"error", *response.broken}}),
                    std::nullopt, std::nullopt};
  const std::string& body = checked.value().body;
  auto value = read(body);
  if (!value) return invalid_json_error(url, value.error().message);
  std::error_code ec;
  // The value is already in hand, so a failed write is ignored: it costs at most a full download
  // next time.
  platform::make_private_folders(cache.parent_path(), ec);
  (void)write_file_atomic(cache, body);
  return std::move(value).value();
}

}  // namespace

NetResult<nlohmann::json> fetch_server_manifest() {
  auto manifest = fetch_manifest_as<nlohmann::json>([](std::string_view body) { return parse_json_bounded(body); });
  if (manifest) apply_game_exes(manifest.value());
  return manifest;
}

// The reader may run twice, on a refused cached body and then on the fresh one, so rest is read
// only after the exchange has succeeded.
NetResult<InstallPlan> fetch_server_plan() {
  nlohmann::json rest;
  auto plan = fetch_manifest_as<InstallPlan>([&rest](std::string_view body) { return read_install_plan(body, &rest); });
  if (plan) apply_game_exes(rest);
  return plan;
}

// A missing, non-string or empty "client" counts as a failure too, so a returned version is never
// empty.
std::optional<std::string> fetch_server_client_version() {
  auto answer = get_json(api_base_url() + "/api/version" + server_query(), {}, VERSION_TIMEOUT);
  if (!answer || !answer.value().is_object()) return std::nullopt;
  const auto it = answer.value().find("client");
  if (it == answer.value().end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tolvane
