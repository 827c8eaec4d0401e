#include "mo2/downloads.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "mo2/mod_names.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/path_grammar.hpp"

namespace tolvane {

namespace {

constexpr std::uintmax_t META_LIMIT = 1u << 20;

// A file of the player's moved away from an archive's name, and whether its ".meta" went with it.
struct PlayersCopy {
  std::string name;
  bool meta = false;
};

fs::path meta_of(const fs::path& dir, const std::string& name) {
  return dir / platform::path_from_utf8(name + ".meta");
}

// What the launcher itself left in its downloads folders: for each folder, each file by name with
// the digest it had when written, so that a later run can tell its own earlier download (a run
// that failed or was cancelled before the folder was cleaned) from a file of the player's. One
// record serves every base folder the player has used, keyed by the folder the system names
// (platform::folder_key: "Z:/Tolvane/downloads/" and "z:\tolvane\downloads" are one folder on
// Windows); a run reads and changes only the entries of its own folder, so a switch to another
// base folder and back still knows what the launcher left in the first. An earlier record may hold
// one folder under several spellings, each with its own digest for a file: every digest is kept
// (a file is the launcher's own when any matches), and the record is written back under the one
// key, a file with several digests as a list of them. The record lives in the
// launcher's data folder, out of Mod Organizer 2's sight; it is read as outside data (bounded, by
// key, each entry checked) and rewritten whole, within the bound it is read with: past it the
// oldest entries go first ("order" lists them oldest first; an earlier record's entries, which
// it lacks, count as older than any it lists). An earlier version wrote it without a bound: such
// a record is read up to the settings file's bound, once, and written back within this one, so
// its folders lose their oldest entries, never all of them.
constexpr std::uint64_t OWN_DOWNLOADS_LIMIT = 1u << 20;
constexpr std::uint64_t EARLIER_OWN_DOWNLOADS_LIMIT = SETTINGS_MAX_BYTES;

using Digests = std::set<std::string>;                 // SHA-256, lower-case hex
using OwnFiles = std::map<std::string, Digests>;       // file name -> the digests it was written with
using OwnEntry = std::pair<std::string, std::string>;  // folder key, file name

struct OwnRecord {
  std::map<std::string, OwnFiles> folders;
  std::vector<OwnEntry> order;  // every entry once, oldest first
  // The record is there but could not be read this time (a read error that may pass): it is
  // neither written over nor taken to say that a file is not the launcher's.
  std::optional<std::string> unread;

  void forget(const std::string& folder, const std::string& name) {
    std::erase(order, OwnEntry{folder, name});
    const auto here = folders.find(folder);
    if (here == folders.end()) return;
    here->second.erase(name);
    if (here->second.empty()) folders.erase(here);
  }
  void add(const std::string& folder, const std::string& name, const std::string& digest) {
    forget(folder, name);
    folders[folder][name] = Digests{digest};
    order.emplace_back(folder, name);
  }
  nlohmann::json document() const {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [folder, name] : order) listed.push_back({folder, name});
    nlohmann::json by_folder = nlohmann::json::object();
    for (const auto& [folder, files] : folders) {
      nlohmann::json& here = by_folder[folder];
      for (const auto& [name, digests] : files)
        here[name] = digests.size() == 1 ? nlohmann::json(*digests.begin()) : nlohmann::json(digests);
    }
    return {{"folders", std::move(by_folder)}, {"order", std::move(listed)}};
  }
};

std::mutex& own_downloads_mutex() {
  static std::mutex m;
  return m;
}

fs::path own_downloads_path() { return app_data_dir() / "own-downloads.json"; }

std::string own_key(const fs::path& dir) { return platform::folder_key(dir); }

bool is_sha256_text(const std::string& text) {
  static const RE2 hex("[0-9a-f]{64}");
  return RE2::FullMatch(text, hex);
}

// The well-formed entries of one folder's files, added to into (a digest or a list of them per
// file); nothing when files is not an object.
void own_files_in(const nlohmann::json& files, OwnFiles& into) {
  if (!files.is_object()) return;
  const auto add = [&](const std::string& name, const nlohmann::json& digest) {
    if (digest.is_string() && is_sha256_text(digest.get<std::string>()))
      into[name].insert(digest.get<std::string>());
  };
  for (const auto& [name, digests] : files.items()) {
    if (!is_single_component(name)) continue;
    if (digests.is_array()) {
      for (const auto& digest : digests) add(name, digest);
    } else {
      add(name, digests);
    }
  }
}

// The whole record, each folder under its key with its well-formed entries; nothing when it is
// missing or not ours in shape, and `unread` when a read error that may pass kept it from being
// read. Spellings of one folder in an earlier record become one; an earlier version's record
// ({"folder", "files"}) describes its one folder.
OwnRecord read_own_downloads() {
  OwnRecord out;
  OwnFileRead text = read_own_file_told(own_downloads_path(), EARLIER_OWN_DOWNLOADS_LIMIT);
  if (!text.bytes) {
    if (text.may_pass) out.unread = text.error;
    return out;
  }
  auto doc = parse_json_bounded(*text.bytes);
  if (!doc || !doc.value().is_object()) return out;
  const nlohmann::json& top = doc.value();
  const auto keyed = [](const std::string& folder) { return own_key(platform::path_from_utf8(folder)); };
  if (const auto folders = top.find("folders"); folders != top.end()) {
    if (!folders->is_object()) return out;
    for (const auto& [folder, files] : folders->items())
      if (!folder.empty()) own_files_in(files, out.folders[keyed(folder)]);
  } else if (const auto folder = json_text_at(top, "folder"); folder && !folder->empty() && top.contains("files")) {
    own_files_in(top["files"], out.folders[keyed(*folder)]);
  }
  std::erase_if(out.folders, [](const auto& folder) { return folder.second.empty(); });
  // The order the record lists, then every entry it lacks in front of those, as older.
  std::set<OwnEntry> listed;
  if (const auto order = top.find("order"); order != top.end() && order->is_array()) {
    for (const auto& pair : *order) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
      OwnEntry entry{keyed(pair[0].get<std::string>()), pair[1].get<std::string>()};
      const auto here = out.folders.find(entry.first);
      if (here == out.folders.end() || !here->second.count(entry.second) || listed.count(entry)) continue;
      listed.insert(entry);
      out.order.push_back(std::move(entry));
    }
  }
  std::vector<OwnEntry> older;
  for (const auto& [folder, files] : out.folders)
    for (const auto& [name, digest] : files)
      if (!listed.count({folder, name})) older.emplace_back(folder, name);
  out.order.insert(out.order.begin(), older.begin(), older.end());
  return out;
}

// The record as written: within the bound it is read with, its oldest entries dropped first.
std::string own_downloads_text(OwnRecord& record) {
  std::string text = record.document().dump();
  while (text.size() > OWN_DOWNLOADS_LIMIT && !record.order.empty()) {
    // Each entry takes its folder, name and digest twice over at most; drop about enough at once.
    std::uint64_t freed = 0;
    const std::uint64_t excess = text.size() - OWN_DOWNLOADS_LIMIT;
    while (freed < excess && !record.order.empty()) {
      const OwnEntry oldest = record.order.front();
      freed += oldest.first.size() + 2 * oldest.second.size() + 64 + 16;
      record.forget(oldest.first, oldest.second);
    }
    text = record.document().dump();
  }
  return text;
}

// Drops from dir's entries in the record those whose files are no longer there, leaving every
// other folder's as they are, and writes the record (removed once it names no file) when that or
// the caller changed what it holds. The caller holds the lock.
void store_own_downloads(const fs::path& dir, OwnRecord record, bool changed) {
  if (record.unread) {
    // Written now, the record would lose every entry it holds, and the launcher's earlier
    // downloads would pass for the player's files.
    if (changed)
      log_line("[mo2] the record of the launcher's own downloads was left as it is: it could not be read (" +
               *record.unread + ")");
    return;
  }
  const std::string folder = own_key(dir);
  if (const auto here = record.folders.find(folder); here != record.folders.end()) {
    std::vector<std::string> gone;
    for (const auto& [name, digest] : here->second)
      if (!platform::seen_plain_file(dir / platform::path_from_utf8(name))) gone.push_back(name);
    for (const auto& name : gone) record.forget(folder, name);
    changed = changed || !gone.empty();
  }
  if (!changed) return;
  const fs::path path = own_downloads_path();
  if (record.folders.empty()) {
    std::error_code ec;
    platform::remove_entry(path, ec);
    if (ec && !platform::look_at_entry(path).nothing())
      log_line("[mo2] the record of the launcher's own downloads was not removed: " + ec.message());
    return;
  }
  if (auto written = write_file_atomic(path, own_downloads_text(record)); !written)
    log_line("[mo2] the record of the launcher's own downloads was not written: " + written.error().message);
}

// Notes file_name in dir as the launcher's with its digest, as the newest entry.
void remember_own_download(const fs::path& dir, const std::string& file_name, const std::string& digest) {
  std::lock_guard lock(own_downloads_mutex());
  auto record = read_own_downloads();
  record.add(own_key(dir), file_name, digest);
  store_own_downloads(dir, std::move(record), true);
}

// Whether the file at dir/file_name is the launcher's own earlier download, unchanged since (its
// content has any digest the record holds for it); the record's read error when it could not be
// read this time, which tells nothing either way.
Result<bool> is_own_download(const fs::path& dir, const std::string& file_name) {
  OwnFiles files;
  {
    std::lock_guard lock(own_downloads_mutex());
    auto record = read_own_downloads();
    if (record.unread) return fail(*record.unread);
    if (auto here = record.folders.find(own_key(dir)); here != record.folders.end())
      files = std::move(here->second);
  }
  const auto it = files.find(file_name);
  if (it == files.end()) return false;
  const fs::path path = dir / platform::path_from_utf8(file_name);
  if (!platform::seen_plain_file(path)) return false;
  const std::string actual = cached_file_hash(path).value_or(std::string());
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& digest) { return digest_equals(actual, digest); });
}

// Frees file_name in dir for the verified body at temp. What stands there is the player's (their
// own download of another build, a file another tool saved there) unless it is a plain file of
// the body's very content, which the body may replace without losing anything.
Status free_name_for(const fs::path& dir, const std::string& file_name, const fs::path& temp,
                     const std::string& digest, std::optional<PlayersCopy>& players_copy) {
  const fs::path target = dir / platform::path_from_utf8(file_name);
  const platform::Look look = platform::look_at_entry(target);
  // A file that cannot be looked at may be the player's: the body is never renamed over it.
  if (look.failed()) return look_failed(target, look.error);
  if (look.nothing()) return {};
  if (platform::seen_plain_file(target) && platform::file_size(target) == platform::file_size(temp) &&
      file_hash_matches(target, digest))
    return {};
  // An earlier build the launcher itself fetched is no one's copy: the new body replaces it. While
  // the record cannot be read, whose the file is cannot be told: it stays, and so does the body.
  const Result<bool> own = is_own_download(dir, file_name);
  if (!own)
    return fail(translate("mo2.ownRecordUnread", {{"file", file_name}, {"error", own.error().message}}));
  if (own.value()) {
    log_line("[mo2] " + file_name + " in the downloads folder is the launcher's earlier download: replaced");
    return {};
  }
  auto aside = move_players_entry_aside(dir, file_name, /*keep_extension=*/true);
  if (!aside)
    return fail(
        translate("mo2.playerDownloadStays", {{"file", file_name}, {"error", aside.error().message}}));
  players_copy = PlayersCopy{aside.value()};
  log_line("[mo2] " + file_name +
           " in the downloads folder is not the server's archive: the player's file was moved to " +
           players_copy->name);
  // Mod Organizer 2's record of the file goes with it: under the old name it would describe the
  // server's archive, and it would be removed with that archive once the install used it.
  const fs::path meta = meta_of(dir, file_name);
  const fs::path meta_aside = meta_of(dir, players_copy->name);
  if (platform::seen_plain_file(meta) && platform::look_at_entry(meta_aside).nothing()) {
    std::error_code ec;
    players_copy->meta = platform::rename_path(meta, meta_aside, ec);
    if (ec) log_line("[mo2] " + file_name + ".meta stays under its name (" + ec.message() + ")");
  }
  return {};
}

}  // namespace

void forget_gone_downloads(const fs::path& dir) {
  std::lock_guard lock(own_downloads_mutex());
  store_own_downloads(dir, read_own_downloads(), false);
}

bool digest_equals(const std::string& actual, const std::string& expected) {
  return !expected.empty() && actual.size() == expected.size() && iequals_ascii(actual, expected);
}

bool is_finished_download_name(const std::string& name) {
  static const RE2 partial("(?i)\\.(meta|unfinished|part|tmp|crdownload|download)$");
  return !RE2::PartialMatch(name, partial);
}

std::vector<DownloadedFile> list_finished_downloads() {
  std::vector<DownloadedFile> out;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(mo2_downloads_dir(), ec)) {
    if (platform::seen_target_type(entry) != platform::EntryType::File) continue;
    const std::string name = platform::utf8_of(entry.path.filename());
    if (!is_finished_download_name(name)) continue;
    const auto size = platform::file_size(entry.path);
    if (!size) continue;
    out.push_back({name, entry.path, *size});
  }
  return out;
}

std::unordered_map<std::int64_t, std::string> downloads_by_file_id() {
  static const RE2 pattern("(?im)^fileID[ \\t]*=[ \\t]*(\\d+)");
  std::unordered_map<std::int64_t, std::string> out;
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    const std::string name = platform::utf8_of(entry.path.filename());
    const std::string lower = to_lower_ascii(name);
    if (lower.ends_with(".meta") || lower.ends_with(".unfinished")) continue;
    const fs::path meta = dir / platform::path_from_utf8(name + ".meta");
    if (const auto size = platform::file_size(meta); !size || *size > META_LIMIT) continue;
    const auto text = read_file(meta);
    if (!text) continue;
    std::int64_t id = 0;
    if (!RE2::PartialMatch(text.value(), pattern, &id)) continue;
    out.emplace(id, name);
  }
  return out;
}

std::optional<std::string> find_download_by_file_id(std::int64_t file_id) {
  auto all = downloads_by_file_id();
  const auto it = all.find(file_id);
  if (it == all.end()) return std::nullopt;
  return std::move(it->second);
}

ArchiveDownload download_to_downloads(const std::string& url, const std::string& file_name,
                                      const Headers& headers, const ProgressFn& progress,
                                      const std::optional<std::string>& expected_sha256,
                                      const DownloadLimit& limit) {
  using Outcome = ArchiveDownload::Outcome;
  if (!is_single_component(file_name)) return {Outcome::BadName, {}, {}, {}};
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  platform::make_folders(dir, ec);
  const fs::path target = dir / platform::path_from_utf8(file_name);
  // The body is checked under its temporary name: a wrong one never takes the archive's name,
  // and never moves the file that has it.
  bool whole = false;
  bool mismatch = false;
  std::string digest;
  std::optional<PlayersCopy> players_copy;
  const DownloadCheck check = [&](const fs::path& temp) -> Status {
    whole = true;
    auto taken = file_sha256_hex(temp);
    if (taken && (!expected_sha256 || digest_equals(taken.value(), *expected_sha256))) {
      digest = to_lower_ascii(taken.value());
      return free_name_for(dir, file_name, temp, digest, players_copy);
    }
    if (!taken && !expected_sha256) return taken.error();
    mismatch = true;
    return fail("the digest differs");
  };
  Status got = download_to_file(url, target, headers, progress, check, limit);
  // Only the transfer is tried again: a body that came whole stays what it was, and one past its
  // limit would come past it again.
  if (!got && !whole && !limit.passed) {
    log_line("[mo2] download failed (" + got.error().message + "), retrying: " + redact_url(url));
    sleep_for(DOWNLOAD_RETRY_WAIT);
    got = download_to_file(url, target, headers, progress, check, limit);
  }
  // The body could not take the name after all: the player's file goes back to it.
  if (!got && players_copy && platform::look_at_entry(target).nothing()) {
    std::error_code back;
    platform::rename_path(dir / platform::path_from_utf8(players_copy->name), target, back);
    if (!back) {
      log_line("[mo2] " + players_copy->name + " moved back to " + file_name);
      if (players_copy->meta && platform::look_at_entry(meta_of(dir, file_name)).nothing())
        platform::rename_path(meta_of(dir, players_copy->name), meta_of(dir, file_name), back);
      players_copy.reset();
    }
  }
  ArchiveDownload result;
  if (players_copy) {
    result.notice = translate("mo2.playerDownloadMoved", {{"file", file_name}, {"copy", players_copy->name}});
    result.moved.emplace_back(target, dir / platform::path_from_utf8(players_copy->name));
    if (players_copy->meta)
      result.moved.emplace_back(meta_of(dir, file_name), meta_of(dir, players_copy->name));
  }
  result.past_limit = limit.passed;
  if (mismatch) {
    result.outcome = Outcome::Mismatch;
  } else if (!got) {
    result.error = got.error().message;
  } else {
    result.outcome = Outcome::Ok;
    result.path = target;
    remember_own_download(dir, file_name, digest);
    result.digest = std::move(digest);
  }
  return result;
}

bool file_hash_matches(const fs::path& path, const std::string& expected) {
  const auto digest = file_sha256_hex(path);
  return digest && digest_equals(digest.value(), expected);
}

}  // namespace tolvane
