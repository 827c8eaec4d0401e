#include "online/discord_login.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "online/logout.hpp"
#include "platform/machine_guid.hpp"

namespace tolvane {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kLoginWindow = 300s;
constexpr auto kPollInterval = 2s;
constexpr long kPollTimeoutSeconds = 10;
constexpr int kMaxFailuresInARow = 10;
constexpr long kReportTimeoutSeconds = 10;
// Enough for an error reply's text, which the failure line quotes.
constexpr std::size_t kReportReplyBytes = 64 * 1024;

json failure(const std::string& message) { return json{{"success", false}, {"error", message}}; }

const json* find_key(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("fatal: the secure random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_hex(std::size_t count) { return hex_lower(random_bytes(count)); }

bool open_in_browser(const std::shared_ptr<AppHandle>& app, const std::string& url) {
  return app && app->open_with_default(url);
}

std::optional<std::string> read_machine_guid() {
  auto raw = platform::read_machine_guid_raw();
  if (!raw || raw->size() < 10) return std::nullopt;
  for (unsigned char c : *raw) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::nullopt;
  }
  return raw;
}

void report_hwid(const std::string& session) {
  auto guid = read_machine_guid();
  if (!guid) return;
  // The session goes only to an address that passes the URL check.
  auto base = checked_api_base_url();
  if (!base) {
    log_line("[hwid] report failed (" + base.error().message + ") - continuing without it");
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base.value() + "/api/users/me/hwid";
  request.headers = {{"Authorization", "Bearer " + session}};
  request.body = json{{"hwid", *guid}}.dump();
  request.content_type = "application/json";
  request.timeout_seconds = kReportTimeoutSeconds;
  request.keep_broken = true;
  // A 2xx reply carries nothing the launcher uses: it is a success, whatever its body.
  request.sink = [](const char*, std::size_t, std::uint64_t) { return true; };
  request.max_body_bytes = kReportReplyBytes;
  auto sent = http_request(request);
  std::optional<NetError> failed;
  if (!sent) {
    failed = sent.error();
  } else if (auto checked = check_status(HttpAnswer{sent.value().status, std::move(sent.value().body), request.url});
             !checked) {
    failed = checked.error();
  }
  if (failed) log_line("[hwid] report failed (" + failed->message + ") - continuing without it");
}

json discord_login(const std::shared_ptr<AppHandle>& app) {
  const std::string state = random_hex(32);
  auto base = checked_api_base_url();
  if (!base) return failure(base.error().message);
  // A browser that did not open may still have shown the page (some openers report failure
  // after handing it on), so the login waits on; the line tells a player who sees nothing why.
  if (!open_in_browser(app, base.value() + "/api/users/login-discord?state=" + state))
    log_line("[discord] could not open the browser for the login");

  const auto deadline = steady_now() + kLoginWindow;
  int failures = 0;
  bool pending = false;
  json reply;
  while (true) {
    if (steady_now() >= deadline) return failure(translate("auth.discordTimeout"));
    sleep_for(kPollInterval);
    auto poll_base = checked_api_base_url();
    if (!poll_base) return failure(poll_base.error().message);
    auto answer = get_json(poll_base.value() + "/api/users/login-discord/status?state=" + state, {},
                           kPollTimeoutSeconds);
    if (answer) {
      reply = std::move(answer).value();
      break;
    }
    const NetError& error = answer.error();
    if (error.status == 401) {
      pending = true;
      failures = 0;
      continue;
    }
    if (error.status == 403) {
      if (pending) return failure(translate("auth.discordExpired"));
      continue;
    }
    ++failures;
    // The message names the address without its query, so the login state stays out of the log.
    log_line("[discord] status poll failed (" + error.message + "), " + std::to_string(failures) + " in a row");
    if (failures >= kMaxFailuresInARow)
      return failure(translate("auth.discordStatusFailed", {{"error", error.message}}));
  }

  // Without a session the player could not play anyway: keep the last good login instead.
  const json* token = find_key(reply, "token");
  if (!reply.is_object() || !token || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    log_line("[discord] the login answer carried no session");
    return failure(translate("auth.discordNoSession"));
  }
  const std::string session = token->get<std::string>();

  const json* id_value = find_key(reply, "masterApiId");
  const json profile_id = id_value ? *id_value : json(nullptr);
  const json* name_value = find_key(reply, "discordUsername");
  const std::string name = name_value && name_value->is_string()
                               ? name_value->get<std::string>()
                               : translate("auth.playerFallback", {{"id", profile_id.dump()}});
  const json* avatar_value = find_key(reply, "discordAvatar");
  json user = {{"avatar", avatar_value ? *avatar_value : json(nullptr)}, {"tag", name}, {"username", name}};

  Status saved = store_set_many_this_run(
      {{"discordUser", user}, {"gameProfileId", profile_id}, {"gameSession", session}});
  log_line("[discord] logged in as " + name + " (profileId " + profile_id.dump() + ")");
  spawn_task([session] { report_hwid(session); });
  // Signed in for this run either way; a sign-in the disk refused is gone at the next start.
  if (!saved) return json{{"success", true}, {"user", user}, {"warning", sign_in_not_saved(saved)}};
  return json{{"success", true}, {"user", user}};
}

}  // namespace tolvane
