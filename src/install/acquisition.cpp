#include "install/acquisition.hpp"

#include <limits>
#include <system_error>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "core/messages.hpp"
#include "core/numbers.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/progress.hpp"
#include "install/nexus_tokens.hpp"
#include "mo2/downloads.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

std::string text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

enum class Outcome { Ok, DownloadFailed, Mismatch };

struct Fetched {
  Outcome outcome;
  std::string message;
  fs::path path;
  std::string digest;
};

// The download proper: into "<name>.unfinished" (which no listing counts as finished), checked,
// and only then given the archive's name, replacing whatever file stood there.
// With no expected digest (`expected` none) every body is accepted and its digest returned.
Fetched fetch_verified(const std::string& url, const std::string& file_name, const Headers& headers,
                       const std::string& label, const std::optional<std::string>& expected,
                       const std::string& mismatch) {
  if (!is_single_component(file_name) || file_name.empty())
    return {Outcome::DownloadFailed, file_name + ": " + translate("installer.badManifest"), {}, {}};
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path target = dir / platform::path_from_utf8(file_name);
  const fs::path partial = dir / platform::path_from_utf8(file_name + ".unfinished");
  fs::remove(partial, ec);

  auto last = steady_now() - kProgressInterval;
  const ProgressFn progress = [&](std::uint64_t received, std::uint64_t total) {
    const auto now = steady_now();
    if (now - last < kProgressInterval && !(total != 0 && received >= total)) return;
    last = now;
    report_download_progress(label, received, total);
  };
  Status got = download_to_file(url, partial, headers, progress);
  if (!got) {
    log_line("[mo2] download failed (" + got.error().message + "), retrying: " + redact_url(url));
    sleep_for(DOWNLOAD_RETRY_WAIT);
    got = download_to_file(url, partial, headers, progress);
  }
  if (!got) {
    fs::remove(partial, ec);
    return {Outcome::DownloadFailed, got.error().message, {}, {}};
  }
  const auto digest = file_sha256_hex(partial);
  if (!digest && !expected) {
    fs::remove(partial, ec);
    return {Outcome::DownloadFailed, digest.error().message, {}, {}};
  }
  if (!digest || (expected && !digest_equals(digest.value(), *expected))) {
    fs::remove(partial, ec);
    return {Outcome::Mismatch, mismatch, {}, {}};
  }
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return {Outcome::DownloadFailed, ec.message(), {}, {}};
  }
  return {Outcome::Ok, {}, target, digest.value()};
}

bool premium_player() {
  const json user = store_get("nexusUser");
  if (!user.is_object()) return false;
  auto it = user.find("isPremium");
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// The downloads folder file of the archive, found by its Nexus file id, its name or its content.
std::optional<fs::path> locate_archive(const json& record, const std::string& name, const std::string& hash) {
  const fs::path dir = mo2_downloads_dir();
  const json source = record.value("source", json());
  std::vector<std::string> candidates;
  if (text_at(source, "type") == "nexus") {
    if (auto file_id = json_int64_at(source, "fileId")) {
      if (auto found = find_download_by_file_id(*file_id)) candidates.push_back(*found);
    }
  }
  candidates.push_back(name);
  for (const auto& candidate : candidates) {
    if (!is_single_component(candidate)) continue;
    const fs::path path = dir / platform::path_from_utf8(candidate);
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && file_hash_matches(path, hash)) return path;
  }
  std::optional<std::uint64_t> size;
  if (auto it = record.find("size");
      it != record.end() && it->is_number_unsigned() && it->get<std::uint64_t>() != 0)
    size = it->get<std::uint64_t>();
  for (const auto& download : list_finished_downloads()) {
    if (size && download.size != *size) continue;
    const auto digest = cached_file_hash(download.path);
    if (digest && digest_equals(digest.value(), hash)) return download.path;
  }
  return std::nullopt;
}

}  // namespace

std::string nexus_archive_file_name(const json& record) {
  const std::string name = text_at(record, "name");
  const json source = record.is_object() ? record.value("source", json()) : json();
  const fs::path as_path = platform::path_from_utf8(name);
  const std::string stem = as_path.has_extension() ? platform::utf8_of(as_path.stem()) : name;
  const std::string ext = as_path.has_extension() ? platform::utf8_of(as_path.extension()) : ".zip";
  return stem + "-" + std::to_string(json_int64_at(source, "modId").value_or(0)) + "-" +
         std::to_string(json_int64_at(source, "fileId").value_or(0)) + ext;
}

Result<fs::path> download_verified(const std::string& url, const std::string& file_name,
                                   const Headers& headers, const std::string& label,
                                   const std::string& expected_sha256, const std::string& mismatch_message) {
  Fetched fetched = fetch_verified(url, file_name, headers, label, expected_sha256, mismatch_message);
  if (fetched.outcome != Outcome::Ok) return fail(fetched.message);
  return fetched.path;
}

Result<std::pair<fs::path, std::string>> download_unpinned(const std::string& url, const std::string& file_name,
                                                           const std::string& label) {
  Fetched fetched = fetch_verified(url, file_name, {}, label, std::nullopt, {});
  if (fetched.outcome != Outcome::Ok) return fail(fetched.message);
  return std::make_pair(fetched.path, fetched.digest);
}

void report_download_progress(const std::string& label, std::uint64_t received, std::uint64_t total) {
  const std::string mb = mebibytes_text(received);
  std::string text;
  if (total != 0) {
    const auto pct = static_cast<std::uint64_t>(static_cast<unsigned __int128>(received) * 100 / total);
    text = translate("installer.downloadPct",
                     {{"label", label},
                      {"pct", std::to_string(pct)},
                      {"mb", mb},
                      {"totalMb", mebibytes_text(total)}});
  } else {
    text = translate("installer.downloadMb", {{"label", label}, {"mb", mb}});
  }
  emit_install_progress("mods", text, 0, 0);
}

void download_progress_cb(const std::string& message) { emit_install_progress("download", message, 0, 0); }

Status acquire_archives(const json& archives, const std::set<std::string>& needed,
                        std::map<std::string, fs::path>& located, std::vector<json>& manual) {
  const std::optional<std::string> token = nexus_access_token();
  const bool premium = token.has_value() && premium_player();
  if (!archives.is_array()) return {};
  for (const json& record : archives) {
    if (!record.is_object()) continue;
    const auto id = json_to_string(record.value("id", json()));
    if (!id || !needed.count(*id)) continue;
    const std::string name = text_at(record, "name");
    const std::string hash = text_at(record, "hash");
    const json source = record.value("source", json());
    const std::string type = text_at(source, "type");

    if (auto path = locate_archive(record, name, hash)) {
      located[*id] = *path;
      continue;
    }
    const std::string label = translate("installer.downloading", {{"name", name}});
    if (type == "url") {
      auto got = fetch_verified(text_at(source, "url"), name, {}, label, hash,
                                translate("installer.hashMismatch", {{"name", name}}));
      if (got.outcome != Outcome::Ok) return fail(got.message);
      located[*id] = got.path;
    } else if (type == "nexus" && premium) {
      const std::int64_t mod_id = json_int64_at(source, "modId").value_or(0);
      const std::int64_t file_id = json_int64_at(source, "fileId").value_or(0);
      std::string error;
      auto link = nexus_download_link(*token, mod_id, file_id);
      if (link) {
        auto got = fetch_verified(link.value(), nexus_archive_file_name(record), nexus_api_headers(), label,
                                  hash, translate("installer.pinMismatch", {{"name", name}}));
        if (got.outcome == Outcome::Mismatch) return fail(got.message);
        if (got.outcome == Outcome::Ok) {
          located[*id] = got.path;
          continue;
        }
        error = got.message;
      } else {
        error = link.error().message;
      }
      log_line("[install] auto-download failed for " + name + " (mod " + std::to_string(mod_id) + ", file " +
               std::to_string(file_id) + "): " + error + " - falling back to manual download");
      emit_install_progress("mods", translate("installer.autoFailed", {{"name", name}, {"error", error}}), 0,
                            0);
      manual.push_back(record);
    } else if (type == "nexus") {
      manual.push_back(record);
    } else {
      return fail(translate("installer.noSource", {{"name", name}}));
    }
  }
  return {};
}

}  // namespace tolvane
