#include "install/acquisition.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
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
#include "platform/links.hpp"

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
  platform::rename_path(partial, target, ec);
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

// The downloads folder as one acquisition sees it: listed once, not once per archive, with what
// the acquisition itself fetches added as it arrives. Each file's digest is taken at most once.
class DownloadsAtHand {
 public:
  DownloadsAtHand() : dir_(mo2_downloads_dir()), by_file_id_(downloads_by_file_id()) {
    for (auto& download : list_finished_downloads()) add(std::move(download.path), download.size, std::nullopt);
  }

  // The file of the archive, found by its Nexus file id, its name or its content.
  std::optional<fs::path> locate(const json& record, const std::string& name, const std::string& hash) {
    const json source = record.value("source", json());
    std::vector<std::string> candidates;
    if (text_at(source, "type") == "nexus") {
      if (auto file_id = json_int64_at(source, "fileId")) {
        if (auto it = by_file_id_.find(*file_id); it != by_file_id_.end()) candidates.push_back(it->second);
      }
    }
    candidates.push_back(name);
    for (const auto& candidate : candidates) {
      if (!is_single_component(candidate)) continue;
      const fs::path path = dir_ / platform::path_from_utf8(candidate);
      std::error_code ec;
      if (fs::is_regular_file(path, ec) && file_hash_matches(path, hash)) return path;
    }
    if (auto it = record.find("size");
        it != record.end() && it->is_number_unsigned() && it->get<std::uint64_t>() != 0) {
      const auto same_size = by_size_.find(it->get<std::uint64_t>());
      if (same_size == by_size_.end()) return std::nullopt;
      for (const std::size_t i : same_size->second)
        if (digest_matches(i, hash)) return files_[i].path;
      return std::nullopt;
    }
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (digest_matches(i, hash)) return files_[i].path;
    return std::nullopt;
  }

  // A file this acquisition wrote, replacing any listed under the same path.
  void fetched(const fs::path& path, const std::string& digest) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || !is_finished_download_name(platform::utf8_of(path.filename()))) return;
    if (auto it = index_.find(path.native()); it != index_.end()) {
      File& file = files_[it->second];
      auto& old = by_size_[file.size];
      old.erase(std::find(old.begin(), old.end(), it->second));
      file.size = size;
      file.digest = digest;
      auto& now = by_size_[size];
      now.insert(std::upper_bound(now.begin(), now.end(), it->second), it->second);
      return;
    }
    add(path, size, digest);
  }

 private:
  struct File {
    fs::path path;
    std::uint64_t size;
    std::optional<std::string> digest;  // nothing until taken; empty when it could not be read
  };

  void add(fs::path path, std::uint64_t size, std::optional<std::string> digest) {
    index_.emplace(path.native(), files_.size());
    by_size_[size].push_back(files_.size());
    files_.push_back({std::move(path), size, std::move(digest)});
  }

  bool digest_matches(std::size_t i, const std::string& hash) {
    File& file = files_[i];
    if (!file.digest) file.digest = cached_file_hash(file.path).value_or(std::string());
    return !file.digest->empty() && digest_equals(*file.digest, hash);
  }

  fs::path dir_;
  std::unordered_map<std::int64_t, std::string> by_file_id_;
  std::vector<File> files_;  // in listing order, which decides between equal copies
  std::unordered_map<fs::path::string_type, std::size_t> index_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_size_;  // ascending indices
};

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

Status acquire_archives(json archives, const std::set<std::string>& needed,
                        std::map<std::string, fs::path>& located, std::vector<json>& manual) {
  const std::optional<std::string> token = nexus_access_token();
  const bool premium = token.has_value() && premium_player();
  if (!archives.is_array()) return {};
  DownloadsAtHand at_hand;
  for (json& record : archives) {
    if (!record.is_object()) continue;
    const auto id = json_to_string(record.value("id", json()));
    if (!id || !needed.count(*id)) continue;
    const std::string name = text_at(record, "name");
    const std::string hash = text_at(record, "hash");
    const json source = record.value("source", json());
    const std::string type = text_at(source, "type");

    if (auto path = at_hand.locate(record, name, hash)) {
      located[*id] = *path;
      continue;
    }
    const std::string label = translate("installer.downloading", {{"name", name}});
    if (type == "url") {
      auto got = fetch_verified(text_at(source, "url"), name, {}, label, hash,
                                translate("installer.hashMismatch", {{"name", name}}));
      if (got.outcome != Outcome::Ok) return fail(got.message);
      at_hand.fetched(got.path, got.digest);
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
          at_hand.fetched(got.path, got.digest);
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
      manual.push_back(std::move(record));
    } else if (type == "nexus") {
      manual.push_back(std::move(record));
    } else {
      return fail(translate("installer.noSource", {{"name", name}}));
    }
  }
  return {};
}

}  // namespace tolvane
