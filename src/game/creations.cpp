/*
 * Fills a game folder with the Creation Club files an install plan lists. The plan's JSON is first
 * turned into a CreationsSpec, and the folders to search are gathered once for the whole run. Each
 * listed file is then settled by the first step that works: its marker record, a hash of the file
 * in place, a copy from a search folder, or, for an archive, keeping the differing file. Files
 * that none of these settle are collected and fail the sync together after the loop, so the marker
 * is rewritten only when the whole list is settled. Paths from the manifest pass the lexical and
 * link checks before any file is touched.
 */
#include "game/creations.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/progress.hpp"
#include "platform/disk.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

// A member of the wrong type counts as absent, and a value that is no object gives the fallback,
// so callers may pass any array element unchecked.
std::string text_member(const json& obj, const char* key, const std::string& fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The listing's error is not passed on: a folder that cannot be read does not end the search.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec))
    if (platform::seen_target_type(entry) == platform::EntryType::Folder) out.push_back(entry.path);
  return out;
}

// A substring test, so the module's own "disabled CC mods" folder matches as well: files set aside
// there are found again without being named in searchDirs.
bool is_set_aside_name(const std::string& name) {
  const std::string lower = to_lower_ascii(name);
  return lower.find("disabled") != std::string::npos || lower.find("kzl") != std::string::npos;
}

struct Attributes {
  std::uint64_t size = 0;
  std::string mtime;
};
// The time is kept as text because the marker stores it that way and sync_creations compares the
// two strings.
std::optional<Attributes> attributes_of(const fs::path& p) {
  auto sm = file_size_mtime(p);
  if (!sm) return std::nullopt;
  return Attributes{sm->size, mtime_text(sm->mtime)};
}

// Without attributes the record gets size 0 and an empty time. mtime_text never returns empty
// text, so such a record cannot match a real file and the next sync hashes it.
json record(const std::string& name, const std::optional<Attributes>& attrs, const std::string& sha) {
  json r = json::object();
  r["name"] = name;
  r["size"] = attrs ? attrs->size : 0;
  r["mtime"] = attrs ? attrs->mtime : std::string();
  r["sha256"] = sha;
  return r;
}

// One matching size and hash pair is enough. An empty accept list matches nothing, which leaves
// only the marker and the archive rules to settle the file.
bool accepted(const CreationFile& file, std::uint64_t size, const std::string& sha) {
  for (const auto& a : file.accept)
    if (entry_matches_size_sha(size, sha, a)) return true;
  return false;
}

// Equal paths are decided without touching the disk; otherwise device and file id tell whether two
// names reach one file, through links too. If either stamp cannot be read, as with a target that
// does not exist yet, the files count as different.
bool same_file(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  const auto stamp_a = platform::file_stamp(a, /*follow_link=*/true);
  const auto stamp_b = platform::file_stamp(b, /*follow_link=*/true);
  return stamp_a && stamp_b && stamp_a->device == stamp_b->device && stamp_a->file_id == stamp_b->file_id;
}

void log_mismatch(const std::string& name, const fs::path& path, std::uint64_t size, const std::string& sha) {
  log_line("[creations] " + name + ": " + platform::utf8_of(path) + " does not match the server copy (size " +
           std::to_string(size) + ", sha256 " + sha + ")");
}

// Returns null for a marker that is unreadable or not valid JSON. The caller then has no records
// to rely on and hashes the files again, so a damaged marker costs time but does not fail the
// install.
json read_marker(const fs::path& game_dir) {
  auto text =
      read_regular_file(game_dir / platform::path_from_utf8(CREATIONS_MARKER), SMALL_CONFIG_MAX_BYTES);
  if (!text) return nullptr;
  std::string_view body = text.value();
  // An editor may have put a UTF-8 byte order mark in front; its three bytes are dropped before
  // parsing.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // The marker lies in the player's folder: a deeply nested one must not overflow the stack.
  json marker = parse_json_or_discarded(body);
  return marker.is_discarded() ? json() : marker;
}

// The separator is left out while the result is still empty, so leading empty items leave no
// trace: "" and "a" give "a".
std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
  return out;
}

// Groups the details under their title in the order the titles first appear, which a map would not
// keep. ("Fishing", "a.esm") and ("Fishing", "a.bsa") become "Fishing (a.esm, a.bsa)".
std::string missing_message(const std::vector<std::pair<std::string, std::string>>& missing,
                            const std::vector<fs::path>& search, const fs::path& source) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [title, detail] : missing) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&wanted = title](const auto& g) { return g.first == wanted; });
    if (it == groups.end()) {
      groups.push_back({title, {detail}});
    } else {
      it->second.push_back(detail);
    }
  }
  std::vector<std::string> items;
  for (const auto& [title, details] : groups) items.push_back(title + " (" + join(details, ", ") + ")");
  std::string where;
  if (search.empty()) {
    where = translate("creations.noDataFolder", {{"path", platform::utf8_of(source)}});
  } else {
    std::vector<std::string> folders;
    for (const auto& dir : search) folders.push_back(platform::utf8_of(dir));
    where = join(folders, ", ");
  }
  return translate("creations.missing", {{"list", join(items, ", ")}, {"where", where}});
}

// path lies strictly below root (lexically).
bool lies_under(const fs::path& path, const fs::path& root) {
  // The relative path is empty when the two have no common root, "." when they are equal, and
  // starts with ".." when path is outside. Below /g/Data, /g/Data/x gives "x" and passes, while
  // /g/y gives "../y" and fails.
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// No link between the place's own root and path's folder. The game folder and its Data folder
// may themselves be links (a Data folder on another drive is common); entries below them may not.
bool no_links_inside(const fs::path& top, const fs::path& path) {
  const fs::path data = game_entry(top, "Data");
  const fs::path root = lies_under(path, data) ? data : top;
  const fs::path parent = path.parent_path();
  return same_folder(parent, root) || no_links_below(root, parent);
}

// The target of a file: inside the game folder as joined, never the folder itself.
std::optional<fs::path> target_of(const fs::path& game_dir, const std::string& to) {
  auto joined = join_lexical(game_dir, to);
  if (!joined || same_folder(joined.value(), game_dir)) return std::nullopt;
  if (!no_links_inside(game_dir, joined.value())) return std::nullopt;
  return joined.value();
}

// Whether an entry of the player's folder (a set-aside folder, a candidate file) stays inside it:
// a link is followed only when what it names lies inside the folder or its Data folder.
bool stays_inside(const fs::path& entry, const fs::path& source) {
  // Only the entry itself is tested for being a link, not the folders above it;
  // collect_cc_search_dirs has checked those before a folder is searched.
  if (!platform::seen_link(entry)) return true;
  const auto real = platform::resolve_links(entry);
  if (!real || !platform::seen_entry(*real)) return false;
  // The roots are resolved as well, since the entry's path now is. If Data is a link to another
  // drive, a link into it resolves to that drive and would look foreign beside the unresolved
  // root.
  for (const fs::path& root : {source, game_entry(source, "Data")}) {
    const auto real_root = platform::resolve_links(root);
    if (real_root && platform::seen_entry(*real_root) &&
        (*real == *real_root || lies_under(*real, *real_root)))
      return true;
  }
  return false;
}

}  // namespace

// Reads leniently: a malformed part is left out or empty instead of raising an error. An entry of
// files that is no object still yields a CreationFile with an empty name, so the list keeps its
// length and order.
CreationsSpec creations_spec_from(const json& creations) {
  CreationsSpec cc_spec;
  if (!creations.is_object()) return cc_spec;
  cc_spec.hash = creations.contains("hash") ? creations["hash"] : json();
  auto dirs = creations.find("searchDirs");
  if (dirs != creations.end() && dirs->is_array()) {
    for (const auto& d : *dirs)
      if (d.is_string()) cc_spec.search_dirs.push_back(d.get<std::string>());
  }
  auto files = creations.find("files");
  if (files == creations.end() || !files->is_array()) return cc_spec;
  // Set before the loop, so an empty array stays distinct from a missing one.
  cc_spec.files.emplace();
  for (const auto& f : *files) {
    CreationFile file;
    file.name_is_text = f.is_object() && f.contains("name") && f["name"].is_string();
    file.name = text_member(f, "name");
    // The title falls back to file.name, so the name has to be read first.
    file.title = text_member(f, "title", file.name);
    file.to = text_member(f, "to");
    file.archive = text_member(f, "kind") == "archive";
    if (f.is_object() && f.contains("accept") && f["accept"].is_array()) {
      for (const auto& a : f["accept"]) {
        // Drops only this accepted copy when its size is negative or fractional or its hash is no
        // text; the file's other copies still count.
        if (!a.is_object() || !a.contains("size") || !a["size"].is_number_unsigned() ||
            !a.contains("sha256") || !a["sha256"].is_string())
          continue;
        file.accept.push_back({a["size"].get<std::uint64_t>(), a["sha256"].get<std::string>()});
      }
    }
    cc_spec.files->push_back(std::move(file));
  }
  return cc_spec;
}

std::vector<fs::path> collect_cc_search_dirs(const fs::path& source,
                                             const std::vector<std::string>& search_dirs) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  // Keeps the first occurrence of each folder, compared without regard to ASCII case. The order of
  // the calls is the order of the search, so the manifest's folders come before those found by
  // name.
  auto add = [&](const fs::path& dir) {
    if (platform::seen_folder(dir) && seen.insert(to_lower_ascii(platform::utf8_of(dir))).second)
      out.push_back(dir);
  };
  if (source.empty()) return out;
  for (const auto& text : search_dirs) {
    // Manifest text: split at either separator ("/Extra" and "\\Extra" name source/Extra) and
    // joined as written; no link below the folder or its Data folder may lead elsewhere.
    auto joined = join_lexical(source, text, /*lead_separator_ok=*/true);
    if (joined && no_links_inside(source, joined.value()) && stays_inside(joined.value(), source))
      add(joined.value());
  }
  // Only direct entries of the two roots are tested by name. The subfolders of a match are added
  // whatever they are called, but nothing deeper is.
  for (const fs::path& root : {source, game_entry(source, "Data")}) {
    std::error_code ec;
    for (const auto& listed : platform::list_folder(root, ec)) {
      const fs::path& entry = listed.path;
      if (platform::seen_target_type(listed) == platform::EntryType::Folder &&
          is_set_aside_name(platform::utf8_of(entry.filename())) && stays_inside(entry, source)) {
        add(entry);
        for (const auto& sub : subfolders(entry))
          if (stays_inside(sub, source)) add(sub);
      }
    }
  }
  return out;
}

// Hex digits may be in either case, so the hash is compared ignoring ASCII case.
bool entry_matches_size_sha(std::uint64_t size, std::string_view sha256, const AcceptedCopy& accepted) {
  return size == accepted.size && iequals_ascii(sha256, accepted.sha256);
}

std::vector<std::string> creation_names(const CreationsSpec& cc_spec) {
  std::vector<std::string> names;
  if (cc_spec.files)
    for (const auto& f : *cc_spec.files)
      if (f.name_is_text) names.push_back(f.name);
  return names;
}

// The marker comparison is on this exact text, so changing the format makes existing records stop
// matching and their files be hashed again. One second after 1970-01-01 is 10000000 intervals,
// giving "SystemTime { intervals: 116444736010000000 }".
std::string mtime_text(fs::file_time_type time) {
  using Intervals = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  constexpr std::int64_t EPOCH_1601_TO_1970 = 116'444'736'000'000'000;
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto intervals = std::chrono::floor<Intervals>(sys.time_since_epoch()).count() + EPOCH_1601_TO_1970;
  return "SystemTime { intervals: " + std::to_string(intervals) + " }";
}

std::optional<fs::path> cc_quarantine_folder(const fs::path& game_dir) {
  const fs::path folder = game_dir / platform::path_from_utf8(CC_QUARANTINE_DIR);
  if (Status made = create_folders_below(game_dir, folder); !made) {
    log_line("[creations] not setting Creation Club files aside in " + platform::utf8_of(game_dir) + ": " +
             made.error().message);
    return std::nullopt;
  }
  return folder;
}

Result<std::optional<std::string>> sync_creations(const fs::path& game_dir, const InstallPlan& plan) {
  const CreationsSpec cc_spec = creations_spec_from(plan.creations);
  if (!cc_spec.files || cc_spec.files->empty()) return std::optional<std::string>{};
  const auto& files = *cc_spec.files;

  // The isolated copy takes its files from the player's own folder; any other game folder is its
  // own source and is searched for files set aside within it.
  const bool isolated = store_get_bool("isolatedGame") && same_folder(game_dir, isolated_game_dir());
  const fs::path source = isolated ? player_game_dir() : game_dir;
  const std::vector<fs::path> search = collect_cc_search_dirs(source, cc_spec.search_dirs);
  // Only the path is built here, nothing is created. It serves to recognise candidates that lie in
  // this game folder's own set-aside folder, which are moved rather than copied.
  const fs::path quarantine = game_dir / platform::path_from_utf8(CC_QUARANTINE_DIR);

  std::map<std::string, json> index;
  const json marker = read_marker(game_dir);
  const json marker_hash = marker.is_object() && marker.contains("hash") ? marker["hash"] : json();
  // Records count only for the list they were made from. With a different hash the index stays
  // empty, and files already in place are checked against the new accept lists.
  if (marker_hash == cc_spec.hash && marker.is_object() && marker.contains("files") &&
      marker["files"].is_array()) {
    for (const auto& rec : marker["files"])
      if (rec.is_object() && rec.contains("name") && rec["name"].is_string())
        index[to_lower_ascii(rec["name"].get<std::string>())] = rec;
  }

  json records = json::array();
  // Unsettled files are gathered instead of returned one at a time, so the player sees the whole
  // list in one message.
  std::vector<std::pair<std::string, std::string>> missing;
  std::vector<std::string> warnings;
  const std::uint64_t n = files.size();

  for (std::uint64_t i = 0; i < n; ++i) {
    const CreationFile& file = files[i];
    // Manifest text: the name must be one plain file name, the target inside the game folder.
    const std::optional<fs::path> target =
        is_single_component(file.name) ? target_of(game_dir, file.to) : std::nullopt;
    if (!target) {
      missing.emplace_back(file.title, file.name);
      continue;
    }
    const auto attrs = attributes_of(*target);

    if (attrs) {
      auto it = index.find(to_lower_ascii(file.name));
      if (it != index.end()) {
        const json& rec = it->second;
        const bool same_size = rec.contains("size") && rec["size"].is_number_unsigned() &&
                               rec["size"].get<std::uint64_t>() == attrs->size;
        const bool same_mtime = rec.contains("mtime") && rec["mtime"].is_string() &&
                                rec["mtime"].get<std::string>() == attrs->mtime;
        // Size and time must both match. The old record is carried over as it is, including one
        // for an archive that was used or kept although it differed, so that warning is not
        // repeated while the file and the list stay unchanged.
        if (same_size && same_mtime) {
          records.push_back(rec);
          continue;
        }
      }
      emit_install_progress(
          "download", translate("creations.checking", {{"title", file.title}, {"name", file.name}}), i, n);
      const std::string sha = cached_file_hash(*target).value_or("");
      if (accepted(file, attrs->size, sha)) {
        records.push_back(record(file.name, attrs, sha));
        continue;
      }
      log_mismatch(file.name, *target, attrs->size, sha);
    }

    emit_install_progress("download",
                          translate("creations.looking", {{"title", file.title}, {"name", file.name}}), i, n);
    std::optional<fs::path> exact;
    std::optional<fs::path> fallback;
    struct Mismatch {
      fs::path path;
      std::uint64_t size;
      std::string sha;
    };
    std::vector<Mismatch> mismatches;
    for (const auto& dir : search) {
      const fs::path candidate = dir / platform::path_from_utf8(file.name);
      // A search folder can be the target's own folder. Without this test a rejected archive would
      // be found as its own replacement and copied over itself.
      if (same_file(candidate, *target)) continue;
      if (!platform::seen_file(candidate) || !stays_inside(candidate, source)) continue;
      const auto found_size = platform::file_size(candidate);
      if (!found_size) continue;
      const std::uint64_t size = *found_size;
      // The placeholder lets a file that cannot be hashed still show up in the log, while the
      // fallback test below can tell it apart and pass it over.
      const std::string sha = cached_file_hash(candidate).value_or("unreadable");
      if (accepted(file, size, sha)) {
        exact = candidate;
        break;
      }
      mismatches.push_back({candidate, size, sha});
      // The first differing archive is remembered but the search goes on: if a later folder holds
      // an accepted copy, that one is used.
      if (file.archive && !fallback && sha != "unreadable") fallback = candidate;
    }
    for (const auto& m : mismatches) log_mismatch(file.name, m.path, m.size, m.sha);

    if (exact || fallback) {
      const fs::path chosen = exact ? *exact : *fallback;
      // The hash of the chosen file itself, not one from the accept list, so that copying a
      // differing archive can be verified too. It also goes into the marker.
      const std::string expected = cached_file_hash(chosen).value_or("");
      if (!exact) {
        warnings.push_back(
            translate("creations.usedDifferent",
                      {{"name", file.name}, {"path", platform::utf8_of(chosen)}, {"sha", expected}}));
      }
      std::error_code ec;
      // The error is not examined here: without the folder, the move or copy below fails and
      // reports it.
      platform::make_folders(target->parent_path(), ec);
      // Moving takes the file out of the set-aside folder and needs no second copy on disk. Files
      // from other places are copied, so the player's own stay where they are.
      if (same_folder(chosen.parent_path(), quarantine)) {
        std::error_code mec;
        platform::rename_path(chosen, *target, mec);
        if (mec) {
          return fail(translate(
              "creations.moveFailed",
              {{"name", file.name}, {"path", platform::utf8_of(quarantine)}, {"error", mec.message()}}));
        }
      } else {
        emit_install_progress(
            "download",
            translate("creations.copying",
                      {{"title", file.title}, {"name", file.name}, {"path", platform::utf8_of(chosen)}}),
            i, n);
        // A fresh temporary file, created exclusively: never a link planted beside the target.
        auto copied = copy_to_temp_beside(chosen, *target);
        const fs::path tmp = copied ? copied.value() : fs::path();
        std::string error;
        std::error_code cec;
        // Each step runs only if the one before succeeded, with the rename last. The target is
        // therefore replaced only after the temporary file's hash has matched, and a failed copy
        // leaves the old target in place.
        if (!copied) {
          error = copied.error().message;
        } else if (auto fresh = file_sha256_hex(tmp); !fresh) {
          error = fresh.error().message;
        } else if (!iequals_ascii(fresh.value(), expected)) {
          error = translate("creations.copyMismatch");
        } else {
          platform::rename_path(tmp, *target, cec);
          if (cec) error = cec.message();
        }
        // Returning here leaves the marker as it was. Files placed earlier in the loop stay, and
        // the next sync judges them anew.
        if (!error.empty()) {
          std::error_code rec;
          if (!tmp.empty()) platform::remove_entry(tmp, rec);
          return fail(
              translate("creations.copyFailed",
                        {{"name", file.name}, {"path", platform::utf8_of(chosen)}, {"error", error}}));
        }
      }
      // The attributes are read again because attrs describes the file that was there before, if
      // there was one.
      records.push_back(record(file.name, attributes_of(*target), expected));
      continue;
    }

    // Reached only when no search folder had a usable copy: a differing archive found there
    // replaces the one in place, and only without it is the present one kept.
    if (file.archive && attrs) {
      const std::string sha = cached_file_hash(*target).value_or("");
      warnings.push_back(translate("creations.keptDifferent", {{"name", file.name}, {"sha", sha}}));
      records.push_back(record(file.name, attrs, sha));
      continue;
    }
    // A file that is present but not accepted is reported as another version, so the player can
    // tell it from one that is absent.
    missing.emplace_back(file.title,
                         attrs ? translate("creations.otherVersion", {{"name", file.name}}) : file.name);
  }

  if (!missing.empty()) return fail(missing_message(missing, search, source));

  // At this point records holds one entry for each listed file. A marker that cannot be written
  // does not fail the sync; the next one has to hash more.
  json new_marker = json::object();
  new_marker["files"] = std::move(records);
  new_marker["hash"] = cc_spec.hash;
  (void)write_file_atomic(game_dir / platform::path_from_utf8(CREATIONS_MARKER), new_marker.dump(2));
  json names = json::array();
  for (const auto& name : creation_names(cc_spec)) names.push_back(name);
  // The list tells a later install which files were the server's; one the disk refused holds
  // for this run (the store logs it) and the next install writes it again.
  (void)store_set("creationFiles", std::move(names));
  for (const auto& w : warnings) log_line("[creations] " + w);
  if (warnings.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{translate("creations.warning", {{"warnings", join(warnings, "; ")}})};
}

}  // namespace tolvane
