/*
 * Downloads the SKSE archive for the game's edition, verifies it and puts its programs, libraries
 * and data files in place; it also tells whether the SKSE binaries in a game folder are the
 * expected ones. The edition label from skse_archive_for_game is the key to the archive pins, the
 * table of binaries and the install record, so its spelling must agree in all three.
 * install_skse_files writes the record at its end, and both later installs and
 * skse_binaries_problem fall back on it where the pins or the table give no digest.
 */
#include "install/skse.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/scope_guard.hpp"
#include "core/settings.hpp"
#include "game/progress.hpp"
#include "game/validate.hpp"
#include "install/acquisition.hpp"
#include "install/client_files.hpp"
#include "install/nexus_tokens.hpp"
#include "mo2/downloads.hpp"
#include "mo2/mod_install.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/qt_ini.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

// 64 * 1024 is 65536 bytes; a table file of exactly that size is still accepted.
constexpr std::uintmax_t kTableFileLimit = 64 * 1024;
constexpr int kRootSearchDepth = 3;
std::string skse_mod_meta() {
  return qt_ini_section("General", {{"gameName", "SkyrimSE"},
                                    {"modid", "0"},
                                    {"name", "SKSE"},
                                    {"repository", ""},
                                    {"brisgardManaged", "true"}});
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Both letter cases pass, so callers lower the
// text before they compare or store it.
bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string name_of(const fs::path& p) { return platform::utf8_of(p.filename()); }

bool is_real_dir(const platform::FolderEntry& e) { return e.type == platform::EntryType::Folder; }
bool is_real_file(const platform::FolderEntry& e) { return e.type == platform::EntryType::File; }

// The folder that holds the loader: the staging folder, or up to three single nested folders down.
Result<fs::path> find_skse_root(const fs::path& staging) {
  fs::path dir = staging;
  // With a depth of 3 the folders listed are staging, its child and its grandchild. A last step
  // down may return a folder that was not listed, so the result does not prove that the loader is
  // there; the check against the table does that.
  for (int level = 0; level < kRootSearchDepth; ++level) {
    std::error_code ec;
    const auto entries = platform::list_folder(dir, ec);
    if (ec) return fail(ec.message());
    bool has_loader = false;
    for (const auto& e : entries)
      if (iequals_ascii(name_of(e.path), "skse64_loader.exe")) has_loader = true;
    if (has_loader) break;
    // Only a lone folder is followed. Several entries, or a single file, end the search at the
    // present level.
    if (entries.size() == 1 && is_real_dir(entries.front()))
      dir = entries.front().path;
    else
      break;
  }
  return dir;
}

// A value that is no object, a missing key and a value that is no string all give an empty text,
// so a damaged record reads like an absent one.
std::string json_text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// This edition's part of the install record; an empty object when there is none.
json edition_record(const std::string& label) {
  const json all = store_get(SKSE_RECORD_KEY);
  if (!all.is_object()) return json::object();
  const auto it = all.find(label);
  return it != all.end() && it->is_object() ? *it : json::object();
}

// Replaces the entry of this edition alone and keeps the others. A stored value that is not an
// object is started afresh.
Status record_install(const std::string& label, const std::string& archive_name, const std::string& digest,
                      const json& files) {
  json all = store_get(SKSE_RECORD_KEY);
  if (!all.is_object()) all = json::object();
  all[label] = json{{"archive", archive_name}, {"files", files}, {"sha256", digest}};
  return store_set(SKSE_RECORD_KEY, std::move(all));
}

// The binary digests recorded for an edition: lower-case name -> digest.
std::map<std::string, std::string> recorded_binaries(const std::string& label) {
  std::map<std::string, std::string> out;
  const json record = edition_record(label);
  const auto files = record.find("files");
  if (files == record.end() || !files->is_object()) return out;
  // Entries with a malformed digest are left out, as if nothing had been recorded for that file.
  // Names and digests are lowered so that lookups need not care about case.
  for (const auto& [name, digest] : files->items())
    if (digest.is_string() && is_hex_digest(digest.get<std::string>()))
      out[to_lower_ascii(name)] = to_lower_ascii(digest.get<std::string>());
  return out;
}

bool is_binary_name(const std::string& name) {
  const std::string lower = to_lower_ascii(name);
  // More than four characters are required, so a bare ".exe" or ".dll" is not taken for a binary.
  return lower.size() > 4 && (lower.ends_with(".exe") || lower.ends_with(".dll"));
}

// Lenient about rows but strict about digests: a row without a usable name is skipped, while a
// malformed digest rejects the whole table, since dropping it would leave that file accepted by
// name alone.
Result<SkseFileTable> table_from_json(const json& doc, const std::string& source) {
  if (!doc.is_object())
    return fail(translate("net.invalidJson", {{"url", source}, {"error", "not a JSON object"}}));
  SkseFileTable table;
  for (const auto& [label, rows] : doc.items()) {
    // An edition whose value is not an array is still listed, with no binaries; install_skse_files
    // then refuses it.
    SkseEditionFiles edition{label, {}};
    if (rows.is_array()) {
      for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto name = row.find("name");
        // The name is later joined to the game folder, so it must be a plain file name: one with a
        // folder in it could lead elsewhere.
        if (name == row.end() || !name->is_string() || !is_single_component(name->get<std::string>()))
          continue;
        SkseBinary binary{name->get<std::string>(), std::nullopt};
        if (auto digest = row.find("sha256"); digest != row.end() && digest->is_string()) {
          if (!is_hex_digest(digest->get<std::string>()))
            return fail(
                translate("net.invalidJson", {{"url", source}, {"error", "a digest is not SHA-256 hex"}}));
          binary.sha256 = to_lower_ascii(digest->get<std::string>());
        }
        edition.binaries.push_back(std::move(binary));
      }
    }
    table.editions.push_back(std::move(edition));
  }
  return table;
}

}  // namespace

// The pointer leads into this table's own vector, so it holds only while the table lives and is
// not changed. Labels are compared with their case.
const SkseEditionFiles* SkseFileTable::find(const std::string& label) const {
  for (const auto& e : editions)
    if (e.label == label) return &e;
  return nullptr;
}

// An edition without a pinned digest relies on the recorded one, or on first use when there is no
// record either.
const std::vector<SkseArchivePin>& skse_archive_pins() {
  static const std::vector<SkseArchivePin> pins = {
      {"Steam", "skse64_2_02_06.7z", 751136,
       "d7297f1a1d613e5265e1af4dbbfe8bd37a32719c1ccef363fc6187fa6eba0848"},
      {"GOG", "skse64_2_02_06_gog.7z", std::nullopt, std::nullopt},
  };
  return pins;
}

// The archive digests pin the binaries; per-file digests are filled in where they are known, and
// a row without one is checked by name inside the verified archive.
const SkseFileTable& builtin_skse_file_table() {
  static const SkseFileTable table{{
      {"Steam", {{"skse64_loader.exe", std::nullopt}, {"skse64_1_6_1170.dll", std::nullopt}}},
      {"GOG", {{"skse64_loader.exe", std::nullopt}, {"skse64_1_6_1179.dll", std::nullopt}}},
  }};
  return table;
}

// A file named by the environment replaces the built-in table entirely; nothing is merged. If that
// file is unusable the call fails and does not fall back, so a mistake in it is noticed.
Result<SkseFileTable> skse_file_table() {
  const auto env = platform::non_empty_env("TOLVANE_SKSE_FILES");
  if (!env) return builtin_skse_file_table();
  const fs::path path = platform::path_from_utf8(*env);
  if (!platform::seen_file(path))
    return fail(translate("net.invalidJson", {{"url", platform::utf8_of(path)}, {"error", "not a file"}}));
  const auto size = platform::file_size(path);
  // Tested before reading, so that an oversized file is never loaded.
  if (!size || *size > kTableFileLimit)
    return fail(translate("net.invalidJson", {{"url", platform::utf8_of(path)}, {"error", "too large"}}));
  auto text = read_file(path);
  if (!text) return fail(text.error().message);
  // Tested again on what was read, since the file can grow between the two steps.
  if (text.value().size() > kTableFileLimit)
    return fail(translate("net.invalidJson", {{"url", platform::utf8_of(path)}, {"error", "too large"}}));
  const json doc = parse_json_or_discarded(text.value(), 8);
  if (doc.is_discarded())
    return fail(translate("net.invalidJson", {{"url", platform::utf8_of(path)}, {"error", "unreadable"}}));
  return table_from_json(doc, platform::utf8_of(path));
}

std::string skse_base_url() {
  return platform::non_empty_env("TOLVANE_SKSE_URL").value_or("https://skse.silverlock.org/beta/");
}

// Anything not detected as GOG is treated as Steam, so there is always an archive to name. The GOG
// archive differs by the "_gog" before the extension.
SkseArchive skse_archive_for_game(const fs::path& game) {
  SkseArchive a;
  a.edition_label = detect_edition(game) == "GOG" ? "GOG" : "Steam";
  a.archive_name = std::string(SKSE_ARCHIVE_STEM) + (a.edition_label == "GOG" ? "_gog" : "") + ".7z";
  std::string base = skse_base_url();
  // A base address set without its closing slash gets one, as otherwise the archive name would run
  // into the last part of the path.
  if (base.empty() || base.back() != '/') base += '/';
  a.archive_url = base + a.archive_name;
  return a;
}

// The environment wins over the pins, with a separate variable for each edition. Nullopt sends the
// caller on to the recorded digest.
std::optional<std::string> skse_archive_digest(const std::string& edition_label) {
  if (const auto env =
          platform::non_empty_env(edition_label == "GOG" ? "TOLVANE_SKSE_GOG_SHA256" : "TOLVANE_SKSE_SHA256"))
    return to_lower_ascii(*env);
  for (const auto& pin : skse_archive_pins())
    if (edition_label == pin.label) return pin.sha256;
  return std::nullopt;
}

std::optional<std::string> recorded_skse_archive_digest(const std::string& edition_label,
                                                        const std::string& archive_name) {
  const json record = edition_record(edition_label);
  const std::string digest = json_text_of(record, "sha256");
  // The archive name must match as well: once the name changes, the digest of the old archive says
  // nothing about the new one.
  if (json_text_of(record, "archive") != archive_name || !is_hex_digest(digest)) return std::nullopt;
  return to_lower_ascii(digest);
}

// Returns the text of the first problem found. Nullopt means no problem or no basis for judging,
// as when the table cannot be read, the folder cannot be listed, or neither table nor record knows
// the edition.
std::optional<std::string> skse_binaries_problem(const fs::path& game) {
  auto table = skse_file_table();
  if (!table) return std::nullopt;
  const std::string label = skse_archive_for_game(game).edition_label;
  const SkseEditionFiles* rows = table.value().find(label);
  const auto recorded = recorded_binaries(label);
  if (!rows && recorded.empty()) return std::nullopt;
  std::error_code ec;
  const auto entries = platform::list_folder(game, ec);
  if (ec) return std::nullopt;
  for (const auto& e : entries) {
    const std::string name = name_of(e.path);
    if (!is_skse_binary_name(name)) continue;
    const SkseBinary* row = nullptr;
    if (rows)
      for (const auto& b : rows->binaries)
        if (iequals_ascii(b.name, name)) row = &b;
    const auto rec = recorded.find(to_lower_ascii(name));
    // A file must be named by the table or by the record; knowing it from either is enough.
    if (!row && rec == recorded.end()) return "unexpected SKSE file " + name;
    // The table's digest comes first and the recorded one fills the gap. The built-in rows carry
    // none, so with them the record from the install decides.
    std::optional<std::string> expected = row ? row->sha256 : std::nullopt;
    if (!expected && rec != recorded.end()) expected = rec->second;
    // Known by name but without a digest anywhere, so there is nothing to compare.
    if (!expected) continue;
    // An entry that is not a plain file, or cannot be hashed, counts as modified.
    auto digest = is_real_file(e) ? cached_file_hash(e.path) : Result<std::string>(fail("not a file"));
    if (!digest || digest.value() != *expected) return "modified SKSE file " + name;
  }
  return std::nullopt;
}

// Merges into the target: files at the same path are replaced and others stay. It stops at the
// first failure and leaves what was already copied.
Status copy_tree(const fs::path& src, const fs::path& dst) {
  for (const std::string& rel : list_files_relative(src)) {
    auto target = join_checked(dst, rel);
    if (!target) return fail(target.error().message);
    std::error_code ec;
    platform::make_folders(target.value().parent_path(), ec);
    if (ec) return fail(ec.message());
    if (auto copied = copy_file_atomic(join_relative_path(src, rel), target.value()); !copied)
      return copied;
  }
  return {};
}

// Runs in a fixed order: table and digest, download, extraction, checks, then the game folder, the
// data files and the record. A failure before the temporary copies are made leaves the game folder
// as it was. notices may be null, in which case the messages for the player are dropped.
Status install_skse_files(const fs::path& game, std::vector<std::string>* notices) {
  const SkseArchive archive = skse_archive_for_game(game);
  const std::string label = translate("installer.downloadingSkse", {{"edition", archive.edition_label}});

  // Everything that can refuse the install does so before the game folder is touched.
  auto table = skse_file_table();
  if (!table) return fail(table.error().message);
  const SkseEditionFiles* rows = table.value().find(archive.edition_label);
  if (!rows || rows->binaries.empty()) return fail(translate("mo2.noSkseFiles"));
  // A pinned digest wins; else the one recorded when this archive was first installed; else the
  // archive is trusted on first use, which only the address in force over https may supply.
  std::optional<std::string> digest = skse_archive_digest(archive.edition_label);
  if (!digest) digest = recorded_skse_archive_digest(archive.edition_label, archive.archive_name);
  // Settled once, after both lookups; it picks the kind of download here and the log line at the
  // end.
  const bool first_use = !digest;
  if (first_use)
    if (auto safe = check_url(archive.archive_url); !safe) return fail(safe.error().message);

  const fs::path archive_path = mo2_downloads_dir() / platform::path_from_utf8(archive.archive_name);
  std::string archive_digest;
  // A file of the player's under the archive's name is moved aside by the download, and told.
  std::vector<std::string> moved;
  // Called before the download's result is tested, so the player learns of a moved file even when
  // the download failed.
  const auto tell = [&] {
    if (notices) notices->insert(notices->end(), moved.begin(), moved.end());
  };
  if (first_use) {
    // A file already in the downloads folder has no known origin: only a fresh download is trusted.
    auto fetched = download_unpinned(archive.archive_url, archive.archive_name, label, SKSE_ARCHIVE_CAP, moved);
    tell();
    if (!fetched) return fail(fetched.error().message);
    // The digest comes from the download itself and goes into the record, which makes it the
    // expected one for the next install of this archive.
    archive_digest = fetched.value().second;
  } else {
    archive_digest = *digest;
    // An archive already in the downloads folder is reused only if it matches the digest;
    // otherwise it is fetched again.
    const bool kept = platform::seen_file(archive_path) && file_hash_matches(archive_path, *digest);
    if (!kept) {
      auto fetched =
          download_verified(archive.archive_url, archive.archive_name, {}, label, *digest,
                            translate("installer.hashMismatch", {{"name", archive.archive_name}}),
                            SKSE_ARCHIVE_CAP, moved);
      tell();
      if (!fetched) return fail(fetched.error().message);
    }
  }
  emit_install_progress("mods", translate("trouble.log.installingSkse"), 0, 0);
  const bool mo2_mode = store_get_bool("mo2Enabled");

  const fs::path staging = base_dir() / ".skse";
  // Leftovers of an interrupted run must go first, or they would be taken for files of this
  // archive.
  remove_tree(staging);
  {
    std::error_code ec;
    platform::make_folders(staging, ec);
    if (ec) return fail(ec.message());
  }
  if (auto extracted = extract_with_seven_zip(archive_path, staging, nullptr); !extracted) return extracted;
  // From here on every return, early or not, removes the extracted files.
  ScopeExit clear_staging([&] { remove_tree(staging); });

  auto root = find_skse_root(staging);
  if (!root) return fail(root.error().message);
  std::error_code ec;
  const auto entries = platform::list_folder(root.value(), ec);
  if (ec) return fail(ec.message());

  // Every library and program of the root goes into the game folder; the table's must all be
  // there, each checked where the table in force gives its digest.
  std::vector<std::pair<fs::path, std::string>> binaries;  // extracted file, installed name
  for (const auto& e : entries)
    if (is_real_file(e) && is_binary_name(name_of(e.path))) binaries.emplace_back(e.path, name_of(e.path));
  for (const SkseBinary& row : rows->binaries) {
    auto found = std::find_if(binaries.begin(), binaries.end(),
                              [&](const auto& b) { return iequals_ascii(b.second, row.name); });
    if (found == binaries.end()) return fail(translate("mo2.noSkseFiles"));
    // The table's spelling replaces the archive's: "SKSE64_Loader.exe" would be installed as
    // "skse64_loader.exe".
    found->second = row.name;
    if (row.sha256) {
      auto got = file_sha256_hex(found->first);
      if (!got || got.value() != *row.sha256) return fail(translate("mo2.hashMismatch", {{"file", row.name}}));
    }
  }
  // Digests are taken from the extracted files and cover each binary, including those the table
  // does not list. skse_binaries_problem needs them, as an unlisted file without a record would
  // count as unexpected.
  json file_digests = json::object();
  for (const auto& [from, name] : binaries) {
    auto got = file_sha256_hex(from);
    if (!got) return fail(got.error().message);
    file_digests[to_lower_ascii(name)] = got.value();
  }

  // New binaries beside the old ones first; the old ones go only once all new ones are there.
  std::vector<fs::path> staged;
  // Cleans up the temporary copies if a later step fails. Those already renamed no longer exist
  // under their temporary path, so the installed files are not touched.
  ScopeExit drop_staged([&] {
    for (const auto& p : staged) platform::remove_entry(p, ec);
  });
  for (const auto& [from, name] : binaries) {
    // A fresh name, created exclusively: a link planted under a fixed one would be written through.
    auto temp = copy_to_temp_beside(from, game / platform::path_from_utf8(name));
    if (!temp) return temp.error();
    staged.push_back(std::move(temp).value());
  }
  // Removes SKSE binaries of an earlier install, whose names may differ from the new ones and so
  // would not be replaced by the renames. A folder with such a name is left alone.
  for (const auto& e : platform::list_folder(game, ec)) {
    if (is_skse_binary_name(name_of(e.path)) && platform::seen_target_type(e) != platform::EntryType::Folder)
      platform::remove_entry(e.path, ec);
  }
  // staged and binaries were filled in the same order, so one index pairs each temporary file with
  // its final name.
  for (std::size_t i = 0; i < binaries.size(); ++i) {
    platform::rename_path(staged[i], game / platform::path_from_utf8(binaries[i].second), ec);
    if (ec) return fail(file_error_text(game / platform::path_from_utf8(binaries[i].second), ec));
  }
  // All the files now have their final names, so the guard is left with nothing to remove.
  staged.clear();

  // An archive without a data folder is accepted; then only the root binaries are installed.
  std::optional<fs::path> data;
  for (const auto& e : entries)
    if (is_real_dir(e) && iequals_ascii(name_of(e.path), "data")) {
      data = e.path;
      break;
    }
  if (data) {
    if (!mo2_mode) {
      // Without Mod Organizer 2 the files go straight into the game's Data folder, beside what is
      // already there.
      if (auto copied = copy_tree(*data, game / "Data"); !copied) return copied;
    } else {
      // Built beside the old mod and swapped in, so the mod is replaced, never merged; an "SKSE"
      // folder of the player's is moved aside as any mod folder of theirs is.
      const fs::path fresh = mo2_mods_dir() / "SKSE.tolvane-new";
      remove_tree(fresh);
      platform::make_folders(fresh, ec);
      if (ec) return fail(ec.message());
      ScopeExit drop_fresh([&] { remove_tree(fresh); });
      if (auto copied = copy_tree(*data, fresh); !copied) return copied;
      // Written before the swap, so the mod never stands in the mods folder without its meta.ini.
      if (auto meta = write_file_atomic(fresh / "meta.ini", skse_mod_meta()); !meta) return meta;
      std::vector<std::string> moved;
      auto swapped = swap_into_mods(fresh, "SKSE", moved);
      // Passed on before the swap's result is tested, so a folder moved aside is told even if the
      // swap then failed.
      if (notices) notices->insert(notices->end(), moved.begin(), moved.end());
      if (!swapped) return swapped;
    }
  }

  // The record holds for this run whatever the disk says; one it refused is told with the install.
  if (Status recorded = record_install(archive.edition_label, archive.archive_name, archive_digest, file_digests);
      !recorded && notices)
    notices->push_back(translate("installer.recordNotSaved", {{"error", recorded.error().message}}));
  if (first_use)
    log_line("[mo2] SKSE archive " + archive.archive_name + " trusted on first use, SHA-256 " + archive_digest +
             ": a later archive of this name must match it");
  log_line("[mo2] SKSE installed (" + std::to_string(binaries.size()) + " root file(s))");
  // Reached only after a complete install. After an earlier failure the archive stays, and a later
  // run that knows its digest can use it without another download.
  platform::remove_entry(archive_path, ec);
  return {};
}

}  // namespace tolvane
