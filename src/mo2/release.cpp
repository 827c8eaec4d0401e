#include "mo2/release.hpp"

#include <map>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/numbers.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "core/safe_io.hpp"
#include "game/gamecopy.hpp"
#include "mo2/downloads.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/program_folder.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

const char* const MO2_DATA_DIRS[10] = {"mods", "downloads", "profiles", "overwrite", "webcache",
                                       "logs", ".x",        ".b",       ".skse",     "skyrim"};

namespace {

// The release is fetched and unpacked in the launcher's own folder, never in a shared temporary
// folder where another user could swap the archive between the digest check and the extraction.
fs::path download_dir() { return base_dir() / ".mo2-download"; }
fs::path extract_dir() { return base_dir() / ".mo2-extract"; }

// Moves everything under from into to, replacing files of the same name; folders are merged.
Status merge_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto entries = platform::list_folder(from, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : entries) {
    const fs::path target = to / entry.path.filename();
    const auto source_kind = entry.type;
    const auto target_kind = platform::seen_entry_type(target);
    if (source_kind == platform::EntryType::Folder) {
      if (target_kind == platform::EntryType::Folder) {
        if (auto st = merge_into(entry.path, target); !st) return st;
        continue;
      }
      if (target_kind != platform::EntryType::None) remove_tree(target);
    } else if (target_kind == platform::EntryType::Folder) {
      remove_tree(target);
    }
    std::error_code mv;
    if (!platform::rename_path(entry.path, target, mv)) return fail(file_error_text(target, mv));
  }
  return {};
}

}  // namespace

std::string mo2_release_url() {
  if (auto env = platform::non_empty_env("TOLVANE_MO2_URL")) return *std::move(env);
  return MO2_RELEASE_URL;
}

std::string mo2_release_sha256() {
  if (const auto env = platform::non_empty_env("TOLVANE_MO2_SHA256")) return to_lower_ascii(*env);
  return MO2_RELEASE_SHA256;
}

fs::path mo2_exe_path() { return base_dir() / "ModOrganizer.exe"; }

bool mo2_exe_exists() {
  std::error_code ec;
  return platform::seen_entry(mo2_exe_path());
}

bool is_mo2_data_dir(const std::string& lower_name) {
  for (const char* d : MO2_DATA_DIRS)
    if (lower_name == d) return true;
  // The game copy made again beside the copy, and the old one while the new takes its place.
  return lower_name == "skyrim" + std::string(COPY_BUILT_SUFFIX) || lower_name == "skyrim" + std::string(COPY_ASIDE_SUFFIX);
}

std::pair<std::uint64_t, std::uint64_t> measure_mo2_binaries() {
  std::uint64_t total = 0, count = 0;
  const fs::path base = base_dir();
  for (const auto& rel : list_files_relative(base)) {
    const auto slash = rel.find('/');
    if (slash != std::string::npos && is_mo2_data_dir(to_lower_ascii(rel.substr(0, slash)))) continue;
    const std::string lower = to_lower_ascii(rel);
    if (!lower.ends_with(".exe") && !lower.ends_with(".dll")) continue;
    ++count;
    if (const auto s = file_size_mtime(join_relative_path(base, rel))) total += s->size;
  }
  return {total, count};
}

namespace {

bool is_program_name(const std::string& rel) {
  const std::string lower = to_lower_ascii(rel);
  return lower.ends_with(".exe") || lower.ends_with(".dll");
}

// One entry of Mod Organizer 2's own part of a folder (the instance's data folders left out), with
// the look that judged it.
struct ProgramEntry {
  std::string rel;
  fs::path path;
  platform::JudgedEntry judged;
};

// Every entry of Mod Organizer 2's own part of root, each judged once; a folder that is not the
// player's alone is listed and not entered. Nothing when a folder cannot be read.
std::optional<std::vector<ProgramEntry>> walk_programs(const fs::path& root) {
  std::vector<ProgramEntry> out;
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    const auto entries = platform::list_folder(folder, ec);
    if (ec && prefix.empty() && platform::is_no_entry(ec)) return out;
    if (ec) return std::nullopt;
    for (const auto& entry : entries) {
      const std::string name = platform::utf8_of(entry.path.filename());
      if (prefix.empty() && (is_mo2_data_dir(to_lower_ascii(name)) || name.starts_with(".mo2-") ||
                             entry.path == moved_aside_dir()))
        continue;
      auto judged = platform::judge_entry(entry.path, ec);
      if (!judged) {
        if (platform::is_no_entry(ec)) continue;
        return std::nullopt;
      }
      if (entry.type == platform::EntryType::Link) judged->stamp.kind = platform::EntryKind::link;
      const std::string rel = prefix + name;
      if (judged->stamp.kind == platform::EntryKind::folder && judged->hold == platform::EntryHold::Players)
        pending.emplace_back(entry.path, rel + "/");
      else
        out.push_back(ProgramEntry{rel, entry.path, *judged});
    }
  }
  return out;
}

// Whether Mod Organizer 2 may load or run what the entry holds: a program or library, or a folder
// or link that could hold or stand for one, that is not the player's alone.
bool others_hold(const ProgramEntry& e) {
  if (e.judged.hold == platform::EntryHold::OtherOwner || e.judged.hold == platform::EntryHold::OpenToOthers)
    return true;
  return e.judged.hold == platform::EntryHold::Link;
}

// The record of Mod Organizer 2's programs and libraries below from, by name and SHA-256.
Result<nlohmann::json> record_of(const fs::path& from) {
  const auto entries = walk_programs(from);
  if (!entries) return fail(translate("programFolder.lookFailed", {{"dir", platform::utf8_of(from)}, {"error", "unreadable"}}));
  nlohmann::json files = nlohmann::json::object();
  for (const auto& e : *entries) {
    if (e.judged.stamp.kind != platform::EntryKind::regular || !is_program_name(e.rel)) continue;
    auto digest = file_sha256_hex(e.path);
    if (!digest) return fail(digest.error().message);
    files[e.rel] = to_lower_ascii(digest.value());
  }
  return nlohmann::json{{"files", std::move(files)}, {"version", MO2_VERSION}};
}

Status write_record(const nlohmann::json& record) {
  return write_file_atomic(base_dir() / MO2_STAMP_FILE, record.dump() + "\n");
}

}  // namespace

Status write_mo2_record(const fs::path& from) {
  auto record = record_of(from);
  if (!record) return fail(record.error().message);
  return write_record(record.value());
}

void write_mo2_stamp() { (void)write_mo2_record(base_dir()); }

void write_mo2_pending_stamp() {
  std::error_code ec;
  platform::make_folders(base_dir(), ec);
  const nlohmann::json stamp = {{"count", -1}, {"size", -1}, {"version", "extracting"}};
  (void)write_file_atomic(base_dir() / MO2_STAMP_FILE, stamp.dump() + "\n");
}

namespace {

// The stamp as read: its text, no stamp, or a read that failed just now (`unread` holds the
// system's reason); the read's own error decides, never a second look.
struct StampRead {
  std::optional<std::string> text;
  std::string unread;
};

StampRead read_stamp_told() {
  StampRead out;
  std::string error;
  std::error_code code;
  out.text = platform::read_regular_file(base_dir() / MO2_STAMP_FILE, 1u << 20, /*follow_link=*/true, &error, &code);
  if (!out.text && code && !platform::is_no_entry(code) && platform::look_error_may_pass(code))
    out.unread = error.empty() ? code.message() : error;
  return out;
}

std::optional<nlohmann::json> parse_stamp(const StampRead& read) {
  if (!read.text) return std::nullopt;
  auto parsed = nlohmann::json::parse(*read.text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<nlohmann::json> read_mo2_stamp() { return parse_stamp(read_stamp_told()); }

Result<fs::path> download_mo2(const MessageFn& progress) {
  if (Status made = make_program_folder(base_dir()); !made) return fail(made.error().message);
  if (progress) progress(translate("mo2.downloading"));
  const std::string url = mo2_release_url();
  const fs::path dir = download_dir();
  remove_tree(dir);
  std::error_code ec;
  platform::make_folders(dir, ec);
  const fs::path archive = dir / platform::path_from_utf8(std::string("mo2-") + MO2_VERSION + ".7z");
  auto on_progress = [&](std::uint64_t received, std::uint64_t total) {
    if (total == 0 || !progress) return;
    progress(translate("mo2.downloadingPct", {{"pct", std::to_string(received * 100 / total)},
                                              {"mb", mebibytes_text(received)},
                                              {"totalMb", mebibytes_text(total)}}));
  };
  // The failure says which download failed: the page shows it without the step that ran it.
  if (auto st = download_to_file(url, archive, {}, on_progress, {}, MO2_RELEASE_CAP); !st)
    return fail(translate("mo2.downloadFailed", {{"version", MO2_VERSION}, {"error", st.error().message}}));
  const auto digest = file_sha256_hex(archive);
  if (!digest || !digest_equals(digest.value(), mo2_release_sha256())) {
    remove_tree(dir);
    return fail(translate("mo2.releaseDigest", {{"actual", digest ? digest.value() : digest.error().message}}));
  }
  return archive;
}

Status extract_mo2(const fs::path& archive, const MessageFn& progress) {
  if (progress) progress(translate("mo2.extracting", {{"pct", "0"}}));
  const fs::path base = base_dir();
  if (Status made = make_program_folder(base); !made) return made;
  std::error_code ec;
  // Until the new files are all in place the stamp can match nothing, so an extraction that
  // fails or is cut short is repaired at the next start instead of adopted.
  write_mo2_pending_stamp();
  const fs::path staging = extract_dir();
  remove_tree(staging);
  platform::make_folders(staging, ec);
  if (ec) return fail(ec.message());
  auto st = extract_with_seven_zip(archive, staging, [&](std::uint32_t pct) {
    if (progress) progress(translate("mo2.extracting", {{"pct", std::to_string(pct)}}));
  });
  // The record is made from the checked release itself, before its files join the player's.
  Result<nlohmann::json> record = st ? record_of(staging) : Result<nlohmann::json>(fail(""));
  if (st && !record) st = fail(record.error().message);
  if (st) st = merge_into(staging, base);
  remove_tree(staging);
  if (!st) return st;
  remove_tree(archive.parent_path() == download_dir() ? download_dir() : archive);
  if (!mo2_exe_exists()) return fail(translate("mo2.extractNoExe"));
  if (Status written = write_record(record.value()); !written) return written;
  log_line("[mo2] MO2 installed");
  return {};
}

namespace {

enum class StampCheck { Matches, OtherVersion, Changed, NotPlayers };

struct Checked {
  StampCheck verdict = StampCheck::Matches;
  NamedEntries named;           // what is not the player's alone, or does not match its digest
  std::vector<fs::path> aside;  // what a repair moves aside first
};

// The installed programs against the record: each recorded one a file of the player's alone with
// its digest; every other entry of Mod Organizer 2's own part the player's alone (a plugin or tool
// the player added is theirs, and stays). A stamp of an earlier version, which counted the
// programs and added up their sizes, still matching and with every program the player's, is
// recorded by digest from what is there once: that is what it vouched for. So is an install of a
// build before any stamp: only once every entry is judged the player's alone, which no other
// account could have put there or changed.
Result<Checked> check_against_record() {
  const StampRead read = read_stamp_told();
  // Taken for "no stamp", a stamp that could not be read just now would have the installation
  // repaired or refused for nothing.
  if (!read.unread.empty())
    return fail(translate("mo2.stampUnread", {{"path", platform::utf8_of(base_dir() / MO2_STAMP_FILE)},
                                              {"error", read.unread}}));
  Checked out;
  const fs::path base = base_dir();
  const auto entries = walk_programs(base);
  if (!entries) return fail(translate("programFolder.lookFailed", {{"dir", platform::utf8_of(base)}, {"error", "unreadable"}}));
  for (const auto& e : *entries) {
    if (!others_hold(e)) continue;
    log_line("[mo2] " + e.rel + " is " + hold_text(e.judged) + " - not started");
    out.named.add(e.rel);
    out.aside.push_back(e.path);
  }
  if (!out.named.empty()) {
    out.verdict = StampCheck::NotPlayers;
    return out;
  }
  const auto stamp = parse_stamp(read);
  if (!stamp) {
    if (entries->empty()) return out;
    if (Status made = write_mo2_record(base); !made) return fail(made.error().message);
    log_line("[mo2] no integrity record: Mod Organizer 2's programs, every one the player's alone, recorded by digest");
    return out;
  }
  if (!stamp->is_object() || !stamp->contains("version")) {
    out.verdict = StampCheck::Changed;
    return out;
  }
  if ((*stamp)["version"] != MO2_VERSION) {
    out.verdict = StampCheck::OtherVersion;
    return out;
  }
  const auto files = stamp->find("files");
  if (files == stamp->end()) {
    const auto [size, count] = measure_mo2_binaries();
    const auto s = stamp->find("size");
    const auto c = stamp->find("count");
    const bool matches = s != stamp->end() && s->is_number_unsigned() && s->get<std::uint64_t>() == size &&
                         c != stamp->end() && c->is_number_unsigned() && c->get<std::uint64_t>() == count;
    if (!matches || !write_mo2_record(base)) {
      out.verdict = StampCheck::Changed;
      return out;
    }
    log_line("[mo2] the earlier integrity stamp matches: Mod Organizer 2's programs recorded by digest");
    return out;
  }
  if (!files->is_object() || files->empty()) {
    out.verdict = StampCheck::Changed;
    return out;
  }
  std::map<std::string, const ProgramEntry*> by_name;
  for (const auto& e : *entries) by_name.emplace(e.rel, &e);
  for (const auto& item : files->items()) {
    const std::string& rel = item.key();
    const nlohmann::json& digest = item.value();
    const auto it = by_name.find(rel);
    const bool same = it != by_name.end() && digest.is_string() &&
                      it->second->judged.stamp.kind == platform::EntryKind::regular && [&] {
                        auto actual = cached_file_hash(it->second->path, it->second->judged.stamp);
                        return actual && iequals_ascii(actual.value(), digest.get<std::string>());
                      }();
    if (same) continue;
    log_line("[mo2] " + rel + (it == by_name.end() ? " is missing" : " does not match its recorded digest"));
    out.named.add(rel);
    out.verdict = StampCheck::Changed;
  }
  return out;
}

}  // namespace

Status check_mo2_programs() {
  if (Status folder = check_program_folder(base_dir()); !folder) return folder;
  const Result<Checked> checked = check_against_record();
  if (!checked) return fail(checked.error().message);
  switch (checked.value().verdict) {
    case StampCheck::Matches:
      return {};
    case StampCheck::NotPlayers:
      return fail(translate("programFolder.mo2NotPlayers", {{"entries", checked.value().named.text()},
                                                            {"dir", platform::utf8_of(base_dir())},
                                                            {"aside", platform::utf8_of(moved_aside_dir())}}));
    case StampCheck::OtherVersion:
    case StampCheck::Changed:
      break;
  }
  log_line("[mo2] MO2 binaries do not match the record - not started");
  return fail(translate("mo2.programsChanged", {{"dir", platform::utf8_of(base_dir())}}));
}

Status ensure_mo2(const MessageFn& progress) {
  // Before anything is installed, or a stamp made from what is there.
  if (Status made = make_program_folder(base_dir()); !made) return made;
  std::vector<fs::path> aside;
  if (mo2_exe_exists()) {
    const Result<Checked> checked = check_against_record();
    if (!checked) return fail(checked.error().message);
    switch (checked.value().verdict) {
      case StampCheck::Matches:
        return {};
      case StampCheck::OtherVersion:
        log_line(std::string("[mo2] MO2 version changed - reinstalling ") + MO2_VERSION);
        break;
      case StampCheck::NotPlayers:
        aside = checked.value().aside;
        [[fallthrough]];
      case StampCheck::Changed:
        log_line("[mo2] MO2 binaries do not match the record - repairing");
        if (progress) progress(translate("mo2.repairing"));
        break;
    }
  }
  // A repair replaces the files of a Mod Organizer 2 that may be running: it waits until it is
  // closed, as the troubleshooting action does.
  if (mo2_exe_exists() && platform::is_process_running("ModOrganizer.exe"))
    return fail(translate("installer.mo2Running"));
  auto archive = download_mo2(progress);
  if (!archive) return fail(archive.error().message);
  // What another account owns or may change cannot all be replaced, nor its folders emptied, by
  // the player: it goes aside as it is, and the checked release takes its place.
  for (const fs::path& entry : aside) {
    auto moved = move_aside(entry);
    if (!moved) return fail(moved.error().message);
    log_line("[mo2] " + platform::utf8_of(entry) + " moved to " + moved.value());
  }
  return extract_mo2(archive.value(), progress);
}

}  // namespace tolvane
