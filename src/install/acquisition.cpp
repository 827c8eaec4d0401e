#include "install/acquisition.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/numbers.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/progress.hpp"
#include "install/nexus_tokens.hpp"
#include "mo2/downloads.hpp"
#include "mo2/mod_install.hpp"
#include "platform/disk.hpp"
#include "platform/file_stamp.hpp"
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

using Outcome = ArchiveDownload::Outcome;

// An archive's download into the downloads folder, its progress shown a few times a second and
// its failures worded for the player (mismatch for a body that is not the archive); a file of the
// player's that it moved aside is told in notices.
ArchiveDownload fetch_verified(const std::string& url, const std::string& file_name, const Headers& headers,
                               const std::string& label, const std::optional<std::string>& expected,
                               const std::string& mismatch, const DownloadLimit& limit,
                               std::vector<std::string>& notices) {
  auto last = steady_now() - kProgressInterval;
  const ProgressFn progress = [&](std::uint64_t received, std::uint64_t total) {
    const auto now = steady_now();
    if (now - last < kProgressInterval && !(total != 0 && received >= total)) return;
    last = now;
    report_download_progress(label, received, total);
  };
  ArchiveDownload got = download_to_downloads(url, file_name, headers, progress, expected, limit);
  if (got.notice) notices.push_back(*got.notice);
  if (got.outcome == Outcome::BadName) got.error = file_name + ": " + translate("installer.badManifest");
  if (got.outcome == Outcome::Mismatch) got.error = mismatch;
  return got;
}

// A host may send no more than the archive's record lists; a record without a size (or of 0) says
// nothing about it.
DownloadLimit listed_limit(const json& record) {
  const auto it = record.find("size");
  if (it == record.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return NO_DOWNLOAD_LIMIT;
  return DownloadLimit::listed_size(it->get<std::uint64_t>());
}

// A failed download alone says neither which archive nor which mod the install stopped on. A
// refusal for size is a whole sentence that ends in whom to tell, so the archive comes first.
std::string named_failure(const ArchiveDownload& got, const std::string& archive, const ArchiveUsers& users,
                          const std::string& id) {
  const auto it = users.find(id);
  const char* alone = got.past_limit ? "installer.archiveRefused" : "installer.archiveFailed";
  if (it == users.end() || it->second.empty()) return translate(alone, {{"error", got.error}, {"archive", archive}});
  std::string mods;
  for (const auto& m : it->second) mods += (mods.empty() ? "" : ", ") + m;
  return translate(got.past_limit ? "installer.archiveRefusedFor" : "installer.archiveFailedFor",
                   {{"error", got.error}, {"archive", archive}, {"mods", mods}});
}

bool premium_player() {
  const json user = store_get("nexusUser");
  if (!user.is_object()) return false;
  auto it = user.find("isPremium");
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// Whether path named the entry that a download moved away from `from`: the same path, or, where
// names are compared without regard to case, the same name in other letters, which now names the
// very entry the download put at `from`.
bool was_moved(const fs::path& path, const fs::path& from) {
  if (path == from) return true;
  if (path.parent_path() != from.parent_path()) return false;
  const auto here = platform::file_stamp(path, /*follow_link=*/false);
  const auto there = platform::file_stamp(from, /*follow_link=*/false);
  return here && there && here->device == there->device && here->file_id == there->file_id;
}

// The downloads folder as one acquisition sees it: listed once, not once per archive, with what
// the acquisition itself fetches added as it arrives (so that its own downloads never make it list
// again). Each file's digest is taken at most once, and not at all while the process-wide cache
// holds it. Mod Organizer 2 or the player may finish a download while the acquisition runs: an
// archive the listing lacks is looked for once more in a fresh one before it is fetched.
class DownloadsAtHand {
 public:
  DownloadsAtHand() : dir_(mo2_downloads_dir()) { list(); }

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
      if (!platform::seen_file(path)) continue;
      const auto listed = index_.find(path.native());
      if (listed != index_.end() ? digest_matches(listed->second, hash)
                                 : digest_equals(cached_file_hash(path).value_or(std::string()), hash))
        return path;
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

  // locate in a fresh listing, when anything in the folder changed since the last one (an
  // unchanged folder would give the same answer, and a run whose archives are all missing for
  // good stays one listing plus one look per archive).
  std::optional<fs::path> locate_afresh(const json& record, const std::string& name,
                                        const std::string& hash) {
    if (folder_state() == state_) return std::nullopt;
    list();
    return locate(record, name, hash);
  }

  // Each entry a download moved (a file of the player's moved aside, with its ".meta"): it keeps
  // its size, time and digest under the new name, so the move alone never makes the folder look
  // changed; and an archive this acquisition found in it is taken from where it went, never from
  // the download that now has its old name.
  void moved(const std::vector<std::pair<fs::path, fs::path>>& moves,
             std::map<std::string, fs::path>& located) {
    for (const auto& [from, to] : moves) {
      if (auto it = state_.find(from.filename().native()); it != state_.end()) {
        state_[to.filename().native()] = it->second;
        state_.erase(from.filename().native());
      }
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!was_moved(files_[i].path, from)) continue;
        index_.erase(files_[i].path.native());
        files_[i].path = to;
        index_.emplace(to.native(), i);
      }
      for (auto& [id, path] : located)
        if (was_moved(path, from)) path = to;
    }
  }

  // A file this acquisition wrote, replacing any listed under the same path.
  void fetched(const fs::path& path, const std::string& digest) {
    const auto size_at = platform::file_size(path);
    const auto time_at = platform::modified_time(path);
    if (!size_at || !time_at) return;
    const std::uint64_t size = *size_at;
    const fs::file_time_type time = *time_at;
    state_[path.filename().native()] = {size, time};
    if (!is_finished_download_name(platform::utf8_of(path.filename()))) return;
    if (auto it = index_.find(path.native()); it != index_.end()) {
      File& file = files_[it->second];
      auto& old = by_size_[file.size];
      old.erase(std::find(old.begin(), old.end(), it->second));
      file.size = size;
      file.time = time;
      file.digest = digest;
      auto& now = by_size_[size];
      now.insert(std::upper_bound(now.begin(), now.end(), it->second), it->second);
      return;
    }
    add(path, size, time, digest);
  }

 private:
  struct File {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type time;
    std::optional<std::string> digest;  // nothing until taken; empty when it could not be read
  };
  // Every entry's size and last write by name: what tells a folder that changed.
  using FolderState = std::map<fs::path::string_type, std::pair<std::uintmax_t, fs::file_time_type>>;

  FolderState folder_state() const {
    FolderState state;
    std::error_code ec;
    for (const auto& entry : platform::list_folder(dir_, ec)) {
      const std::uintmax_t size = platform::file_size(entry.path).value_or(0);
      state.emplace(entry.path.filename().native(),
                    std::make_pair(size, platform::modified_time(entry.path).value_or(fs::file_time_type::min())));
    }
    return state;
  }

  // (Re)reads the folder; a digest already taken stays with a file whose size and time are unchanged.
  void list() {
    state_ = folder_state();
    by_file_id_ = downloads_by_file_id();
    std::unordered_map<fs::path::string_type, File> known;
    for (File& file : files_)
      if (file.digest) known.emplace(file.path.native(), std::move(file));
    files_.clear();
    index_.clear();
    by_size_.clear();
    for (auto& download : list_finished_downloads()) {
      const auto time = platform::modified_time(download.path).value_or(fs::file_time_type::min());
      std::optional<std::string> digest;
      if (auto it = known.find(download.path.native());
          it != known.end() && it->second.size == download.size && it->second.time == time)
        digest = std::move(it->second.digest);
      add(std::move(download.path), download.size, time, std::move(digest));
    }
  }

  void add(fs::path path, std::uint64_t size, fs::file_time_type time, std::optional<std::string> digest) {
    index_.emplace(path.native(), files_.size());
    by_size_[size].push_back(files_.size());
    files_.push_back({std::move(path), size, time, std::move(digest)});
  }

  bool digest_matches(std::size_t i, const std::string& hash) {
    File& file = files_[i];
    if (!file.digest) file.digest = cached_file_hash(file.path).value_or(std::string());
    return !file.digest->empty() && digest_equals(*file.digest, hash);
  }

  fs::path dir_;
  FolderState state_;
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
                                   const std::string& expected_sha256, const std::string& mismatch_message,
                                   std::uint64_t cap, std::vector<std::string>& notices) {
  ArchiveDownload fetched =
      fetch_verified(url, file_name, headers, label, expected_sha256, mismatch_message, cap, notices);
  if (fetched.outcome != Outcome::Ok) return fail(fetched.error);
  return fetched.path;
}

Result<std::pair<fs::path, std::string>> download_unpinned(const std::string& url,
                                                           const std::string& file_name,
                                                           const std::string& label, std::uint64_t cap,
                                                           std::vector<std::string>& notices) {
  ArchiveDownload fetched = fetch_verified(url, file_name, {}, label, std::nullopt, {}, cap, notices);
  if (fetched.outcome != Outcome::Ok) return fail(fetched.error);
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

ArchiveUsers archive_users(const std::vector<PlanMod>& mods) {
  ArchiveUsers users;
  for (const auto& mod : mods) {
    const std::string name = mod.name.is_string() ? mod.name.get<std::string>() : "";
    if (name.empty()) continue;
    for (const auto& id : archives_of_files(mod.files)) users[id].push_back(name);
  }
  return users;
}

Status acquire_archives(json archives, const std::set<std::string>& needed,
                        std::map<std::string, fs::path>& located, std::vector<json>& manual,
                        std::vector<std::string>& notices, const ArchiveUsers& users,
                        std::map<std::string, std::string>* found) {
  const std::optional<std::string> token = nexus_access_token(&notices);
  const bool premium = token.has_value() && premium_player();
  if (!archives.is_array()) return {};
  DownloadsAtHand at_hand;
  const auto take = [&](const std::string& id, const ArchiveDownload& got) {
    at_hand.moved(got.moved, located);
    at_hand.fetched(got.path, got.digest);
    located[id] = got.path;
  };
  for (json& record : archives) {
    if (!record.is_object()) continue;
    const auto id = json_to_string(record.value("id", json()));
    if (!id || !needed.count(*id)) continue;
    const std::string name = text_at(record, "name");
    const std::string hash = text_at(record, "hash");
    const json source = record.value("source", json());
    const std::string type = text_at(source, "type");

    auto path = at_hand.locate(record, name, hash);
    if (!path) path = at_hand.locate_afresh(record, name, hash);
    if (path) {
      located[*id] = *path;
      if (found) (*found)[*id] = to_lower_ascii(hash);
      continue;
    }
    const std::string label = translate("installer.downloading", {{"name", name}});
    if (type == "url") {
      auto got = fetch_verified(text_at(source, "url"), name, {}, label, hash,
                                translate("installer.hashMismatch", {{"name", name}}), listed_limit(record), notices);
      if (got.outcome == Outcome::Failed) return fail(named_failure(got, name, users, *id));
      if (got.outcome != Outcome::Ok) return fail(got.error);
      take(*id, got);
    } else if (type == "nexus" && premium) {
      const std::int64_t mod_id = json_int64_at(source, "modId").value_or(0);
      const std::int64_t file_id = json_int64_at(source, "fileId").value_or(0);
      std::string error;
      auto link = nexus_download_link(*token, mod_id, file_id);
      if (link) {
        auto got = fetch_verified(link.value(), nexus_archive_file_name(record), nexus_api_headers(), label,
                                  hash, translate("installer.pinMismatch", {{"name", name}}), listed_limit(record),
                                  notices);
        if (got.outcome == Outcome::Mismatch) return fail(got.error);
        if (got.outcome == Outcome::Ok) {
          take(*id, got);
          continue;
        }
        error = got.error;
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
