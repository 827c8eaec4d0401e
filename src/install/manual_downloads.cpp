#include "install/manual_downloads.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/safe_io.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/scope_guard.hpp"
#include "game/progress.hpp"
#include "install/plan.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

// The longest the race blocks on the wait in one go; a tick is never noticed later than this.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// Moves what the wait found into located; true when anything came.
bool take_arrivals(ArrivedDownloads& arrived, const std::vector<json>& manual,
                   std::map<std::string, fs::path>& located) {
  bool any = false;
  for (auto& [index, path] : arrived.take()) {
    if (index >= manual.size() || !manual[index].is_object()) continue;
    const auto id = json_to_string(manual[index].value("id", json()));
    if (!id) continue;
    located[*id] = std::move(path);
    any = true;
  }
  return any;
}

}  // namespace

std::optional<std::string> manual_download_key(const json& record) {
  const json source = record.is_object() ? record.value("source", json()) : json();
  const auto mod_id = json_int64_at(source, "modId");
  if (!mod_id) return std::nullopt;
  const auto file_id = json_int64_at(source, "fileId");
  return std::to_string(*mod_id) + "-" + (file_id ? std::to_string(*file_id) : std::string("any"));
}

std::string manual_downloads_page_url(const std::vector<json>& manual) {
  std::string q = server_query();
  std::string keys;
  for (const auto& record : manual) {
    if (auto key = manual_download_key(record)) keys += (keys.empty() ? "" : ",") + *key;
  }
  if (!keys.empty()) q += (q.empty() ? "?" : "&") + std::string("need=") + form_urlencode(keys);
  return api_base_url() + "/api/nexus-downloads" + q;
}

void open_manual_downloads(const std::vector<json>& manual) {
  auto handle = global_app_handle();
  if (!handle) return;
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  platform::make_folders(dir, ec);
  handle->open_with_default(platform::utf8_of(dir));
  handle->open_with_default(manual_downloads_page_url(manual));
}

Status race_manual_wait(const std::vector<json>& manual, std::map<std::string, fs::path>& located,
                        const std::function<void()>& install_pass, const ManualWait& wait) {
  std::vector<WantedDownload> wanted;
  wanted.reserve(manual.size());
  for (const auto& record : manual) wanted.push_back(wanted_download_record(record));
  ArrivedDownloads arrived;

  // The first tick counts from before the wait starts: read after it, the clock may already have
  // moved past a hand-over, which would then wait for a tick that only the wait's next move brings.
  auto tick_end = steady_now() + MANUAL_TICK;
  // The wait sleeps on the clock between its looks; it runs beside the race on a thread of its
  // own and always ends by itself (everything found, time-out or cancel), so it is joined below.
  auto waiting = std::async(std::launch::async, [&] { return wait(wanted, arrived); });
  for (;;) {
    const auto now = steady_now();
    const auto left = tick_end > now ? std::chrono::duration_cast<std::chrono::milliseconds>(tick_end - now)
                                     : std::chrono::milliseconds(0);
    if (waiting.wait_for(std::min(left, std::chrono::milliseconds(kPollSlice))) == std::future_status::ready)
      break;
    // The next tick is counted from this check, not from the end of the pass: time that passed
    // while the arrivals were taken (the wait handing over more) still counts towards it.
    const auto checked = steady_now();
    if (checked < tick_end) continue;
    if (take_arrivals(arrived, manual, located)) {
      // The pass and the wait's looks would compete for the same disk: the wait rests meanwhile,
      // and what arrives is seen at its next look.
      arrived.hold();
      ScopeExit resume([&] { arrived.release(); });
      install_pass();
    }
    tick_end = checked + MANUAL_TICK;
  }
  auto result = waiting.get();
  if (!result) return fail(result.error().message);
  take_arrivals(arrived, manual, located);
  install_pass();
  return {};
}

Status run_manual_downloads(const std::vector<json>& manual, std::map<std::string, fs::path>& located,
                            const std::function<void()>& install_pass) {
  open_manual_downloads(manual);
  emit_install_progress("mods", translate("installer.manualDownloads"), 0, manual.size());
  return race_manual_wait(manual, located, install_pass, wait_for_mod_downloads);
}

}  // namespace tolvane
