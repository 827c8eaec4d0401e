/*
 * Keeps the record of installed mods as a JSON object with a "mods" object inside, and compares
 * mod folders with the file lists of the install plan. Reads of the record go through one
 * classifying function, whose result decides whether a caller gets the content, an empty manifest
 * or an error, and whether a write may go ahead. The folder checks share one set of name rules:
 * ignored files, editable files, whose digests are recorded instead, and the rest, whose sizes are
 * compared. Paths used as keys are lower-cased first, so lookups must lower-case theirs too.
 */
#include "mo2/installed_manifest.hpp"

#include <set>

#include "core/files.hpp"
#include "core/events.hpp"
#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "game/text.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/qt_ini.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {

// 64 << 20 is 67108864, handed to the read as its limit; a manifest is loaded whole into memory.
constexpr std::uintmax_t MANIFEST_LIMIT = 64u << 20;

// Expects forward slashes and text already lower-cased by the caller: "skse/plugins/a.ini" gives
// "a.ini", and a name without a slash comes back whole.
std::string last_segment(const std::string& lower) {
  const auto cut = lower.rfind('/');
  return cut == std::string::npos ? lower : lower.substr(cut + 1);
}

std::optional<std::string> to_of(const PlanFile& f) {
  // The plan keeps `to` as text; an entry without one has an empty text.
  return f.to;
}

}  // namespace

namespace {

// The manifest is filled only with Read, and then is an object whose "mods" is an object too. The
// error text comes from the file read, so content that was read but does not fit leaves no message
// of its own here.
struct ManifestRead {
  enum class Kind { Read, Missing, MayPass, Unusable };
  Kind kind = Kind::Missing;
  nlohmann::json manifest;
  std::string error;
};

// The read's own error decides between a file that is not there, one that could not be read just
// now, and one that cannot be used; a second look could say something else.
ManifestRead read_manifest_told(const fs::path& file) {
  ManifestRead out;
  std::error_code code;
  const auto text = platform::read_regular_file(file, MANIFEST_LIMIT, /*follow_link=*/true, &out.error, &code);
  if (!text) {
    // Tested in this order: no such entry, then an error that may pass, then the rest. A failed
    // read that sets no error code therefore counts as Unusable.
    out.kind = code && platform::is_no_entry(code)             ? ManifestRead::Kind::Missing
               : code && platform::look_error_may_pass(code) ? ManifestRead::Kind::MayPass
                                                              : ManifestRead::Kind::Unusable;
    return out;
  }
  // Set ahead of the checks so that each early return below reports Unusable; only content that
  // passes them all becomes Read. For example, {"mods": []} parses but is refused, because its
  // "mods" is a list.
  out.kind = ManifestRead::Kind::Unusable;
  // Nesting bounded: the manifest is copied and written back, which recurses once per level.
  auto parsed = parse_json_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  auto mods = parsed.find("mods");
  if (mods == parsed.end() || !mods->is_object()) return out;
  out.kind = ManifestRead::Kind::Read;
  out.manifest = std::move(parsed);
  return out;
}

nlohmann::json empty_manifest() { return {{"mods", nlohmann::json::object()}}; }

Status unread_now(const fs::path& file, const std::string& error) {
  return fail(translate("mo2.installedUnread", {{"path", platform::utf8_of(file)}, {"error", error}}));
}

}  // namespace

// For looking only: a read that failed for the moment also comes out as an empty manifest, so
// writing this result back could drop entries. Steps that write use load_installed_manifest.
nlohmann::json read_installed_manifest(const fs::path& game_dir) {
  auto read = read_manifest_told(game_dir / INSTALLED_MANIFEST_FILE);
  return read.kind == ManifestRead::Kind::Read ? std::move(read.manifest) : empty_manifest();
}

Result<nlohmann::json> load_installed_manifest(const fs::path& game_dir) {
  const fs::path file = game_dir / INSTALLED_MANIFEST_FILE;
  auto read = read_manifest_told(file);
  // The one kind turned into an error. Missing and Unusable both give an empty manifest to start
  // from, and write_installed_manifest sets an unusable file aside before replacing it.
  if (read.kind == ManifestRead::Kind::MayPass) return unread_now(file, read.error).error();
  return read.kind == ManifestRead::Kind::Read ? std::move(read.manifest) : empty_manifest();
}

Status write_installed_manifest(const fs::path& game_dir, const nlohmann::json& manifest) {
  const fs::path file = game_dir / INSTALLED_MANIFEST_FILE;
  const auto there = read_manifest_told(file);
  // What this write replaces is looked at again here, where every writer passes: entries the step
  // could not read are not dropped, and a file it could not use stays on disk.
  if (there.kind == ManifestRead::Kind::MayPass) return unread_now(file, there.error);
  // Only a plain file is set aside. If that fails, the function returns before the write, so the
  // old content is not replaced.
  if (there.kind == ManifestRead::Kind::Unusable && platform::seen_plain_file(file)) {
    Result<fs::path> aside = keep_unusable_aside(file, 100);
    if (!aside) return fail(aside.error().message);
    log_line("[mo2] kept the unusable " + platform::utf8_of(file) + " as " + platform::utf8_of(aside.value()));
  }
  return write_file_atomic(file, manifest.dump(2));
}

// Matches ".log" files in whatever folder and one file by its exact name, regardless of case. Such
// files are neither listed nor expected, so they can come, go or grow without a mod counting as
// changed.
bool is_ignored_mod_file(const std::string& rel) {
  const std::string lower = lower_unicode(rel);
  return lower.ends_with(".log") || last_segment(lower) == "actorlimitfix.pdb";
}

// The name decides, whatever the folder. These files are left out of the size checks, and
// editable_hash_map records their digests instead.
bool is_editable_mod_file(const std::string& rel) {
  return last_segment(lower_unicode(rel)) == "ssedisplaytweaks.ini";
}

bool is_checked_mod_file(const std::string& rel) { return !is_ignored_mod_file(rel) && !is_editable_mod_file(rel); }

bool is_hash_checked_extension(const std::string& rel) {
  const std::string lower = lower_unicode(rel);
  for (const char* ext : {".dll", ".exe", ".esp", ".esm", ".esl", ".pex"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// The first mod in order to name a target keeps it, and later mods lose theirs. A mod's targets
// are claimed only after its own list is filtered, so repeats within one mod stay: with A holding
// a.dds and A.dds, and B holding A.DDS and b.dds, A keeps both, B keeps b.dds and the result is 1.
// Entries with an empty target are never claimed and so are kept.
std::size_t dedupe_mod_file_targets(std::vector<PlanMod>& mods) {
  std::set<std::string> claimed;
  std::size_t removed = 0;
  for (auto& mod : mods) {
    std::vector<PlanFile> kept;
    for (auto& f : mod.files) {
      if (claimed.count(lower_unicode(f.to))) {
        ++removed;
        continue;
      }
      kept.push_back(std::move(f));
    }
    mod.files = std::move(kept);
    for (const auto& f : mod.files)
      if (!f.to.empty()) claimed.insert(lower_unicode(f.to));
  }
  return removed;
}

std::vector<std::string> list_checked_mod_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& rel : list_files_relative(folder)) {
    // Compares the whole relative path, so only the meta.ini at the top of the mod folder is left
    // out; one in a subfolder is still listed.
    if (iequals_ascii(rel, "meta.ini")) continue;
    if (!is_checked_mod_file(rel)) continue;
    out.push_back(std::move(rel));
  }
  return out;
}

// Builds the path-to-digest map that editable_file_hash looks up later. Entries without a target
// or a text digest are passed over, and of two with the same lower-cased path the later wins.
nlohmann::json editable_hash_map(const std::vector<PlanFile>& files) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : files) {
    const auto to = to_of(f);
    if (!to || to->empty() || !f.sha256.is_string() || !is_editable_mod_file(*to)) continue;
    out[lower_unicode(*to)] = to_lower_ascii(f.sha256.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> expected_binary_hashes(const std::vector<PlanFile>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) {
    if (f.to.empty() || !f.sha256.is_string() || !is_hash_checked_extension(f.to)) continue;
    out[lower_unicode(f.to)] = to_lower_ascii(f.sha256.get<std::string>());
  }
  return out;
}

// Adds up the checked files only, so logs and editable files do not change the total. One file
// whose size cannot be had makes the whole result empty rather than too small, while an existing
// folder with no checked files gives 0.
std::optional<std::uint64_t> mod_folder_size(const std::string& mod_name) {
  const auto folder = mod_folder_of(mod_name);
  if (!folder || !platform::seen_folder(*folder)) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& rel : list_checked_mod_files(*folder)) {
    const auto s = file_size_mtime(join_relative_path(*folder, rel));
    if (!s) return std::nullopt;
    total += s->size;
  }
  return total;
}

// Returns an empty text when folder and list agree, otherwise the differences joined by commas.
// With a.esp 10 and b.esp 5 expected, and a.esp 12 and c.esp 3 on disk, it gives "a.esp 12 bytes,
// not 10, unlisted c.esp 3 bytes, missing b.esp".
std::string verify_mod_files(const std::string& mod_name, const std::vector<PlanFile>& files) {
  std::map<std::string, std::uint64_t> expected;
  for (const auto& f : files) {
    if (f.to.empty() || !f.size.is_number_integer()) continue;
    // A negative size read as unsigned would become a huge number, so such entries are passed over
    // before the conversion.
    if (!f.size.is_number_unsigned() && f.size.get<std::int64_t>() < 0) continue;
    if (!is_checked_mod_file(f.to)) continue;
    expected[lower_unicode(f.to)] = f.size.get<std::uint64_t>();
  }
  std::vector<std::string> problems;
  if (const auto folder = mod_folder_of(mod_name)) {
    for (const auto& rel : list_checked_mod_files(*folder)) {
      const auto s = file_size_mtime(join_relative_path(*folder, rel));
      const std::uint64_t size = s ? s->size : 0;
      auto it = expected.find(lower_unicode(rel));
      if (it == expected.end()) {
        problems.push_back("unlisted " + rel + " " + std::to_string(size) + " bytes");
        continue;
      }
      if (it->second != size) {
        problems.push_back(rel + " " + std::to_string(size) + " bytes, not " + std::to_string(it->second));
      }
      // Erased even when the size differs, so what is left after the loop is exactly what was not
      // found. Without a folder nothing is erased and every expected file is reported missing.
      expected.erase(it);
    }
  }
  for (const auto& [path, size] : expected) problems.push_back("missing " + path);
  std::string out;
  for (size_t i = 0; i < problems.size(); ++i) out += (i ? ", " : "") + problems[i];
  return out;
}

nlohmann::json editable_map_of_meta(std::string_view raw) {
  nlohmann::json map = parse_json_or_discarded(qt_ini_read_text(raw));
  if (map.is_object()) return map;
  // Earlier builds wrote the map as raw JSON; Mod Organizer 2, saving the mod's meta.ini, writes
  // back Qt's reading of it: "{path:digest, path:digest}", the JSON quotes gone, a list where the
  // map held commas. A digest holds no ':', so each item splits at its last one.
  const QtIniValue value = qt_ini_read(raw);
  std::vector<std::string> items = value.kind == QtIniValue::Kind::List ? value.items : std::vector{value.text};
  // The braces must open the first item and close the last. Items "{a.ini:12" and "b.ini:34}" lose
  // them below and become a.ini with 12 and b.ini with 34.
  if (items.empty() || !items.front().starts_with('{') || !items.back().ends_with('}')) return nlohmann::json();
  items.front().erase(0, 1);
  items.back().pop_back();
  map = nlohmann::json::object();
  for (const auto& item : items) {
    // A lone empty item is what "{}" leaves once its braces are gone: an empty map, not an
    // unreadable one.
    if (item.empty() && items.size() == 1) break;
    const auto colon = item.rfind(':');
    // One item without a colon makes the whole value null, so no partly read map is returned.
    if (colon == std::string::npos) return nlohmann::json();
    map[item.substr(0, colon)] = item.substr(colon + 1);
  }
  return map;
}

// Takes the recorded map from the manifest in direct mode and from the mod's own meta value
// otherwise, then looks the path up in lower case. No record, no entry or a digest that is not
// text all give an empty result.
std::string editable_file_hash(const fs::path& game_dir, bool direct, const std::string& mod_name,
                               const std::string& rel) {
  nlohmann::json recorded;
  if (direct) {
    const auto manifest = read_installed_manifest(game_dir);
    // Reading a missing key of a const object is undefined; this relies on read_installed_manifest
    // returning "mods" as an object in every case.
    const auto& mods = manifest["mods"];
    auto it = mods.find(mod_name);
    if (it != mods.end() && it->is_object()) {
      auto e = it->find("editable");
      if (e != it->end()) recorded = *e;
    }
  } else {
    if (const auto raw = read_meta_raw(mod_name, "brisgardEditable")) recorded = editable_map_of_meta(*raw);
  }
  if (!recorded.is_object()) return {};
  auto it = recorded.find(lower_unicode(rel));
  return it != recorded.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace tolvane
