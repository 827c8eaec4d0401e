#include "game/masters.hpp"

#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/progress.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/private_temp.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane {

namespace {

struct RowSize {
  const char* store;
  const char* patch;
  std::uint64_t before;
  std::uint64_t after;
};
struct MasterSizes {
  const char* name;
  std::vector<RowSize> rows;
};

// The known unpatched versions of each master; all sizes within one master differ, so a size
// names at most one row.
const std::vector<MasterSizes>& master_sizes() {
  static const std::vector<MasterSizes> table = {
      {"Update.esm",
       {{"GOG", "Update_GOG.vcdiff", 18874185, 17752650},
        {"Steam", "Update_Steam.vcdiff", 18874041, 17752506}}},
      {"Dawnguard.esm",
       {{"GOG", "Dawnguard_GOG.vcdiff", 25885267, 24469866},
        {"Steam", "Dawnguard_Steam.vcdiff", 25885111, 24469710}}},
      {"HearthFires.esm",
       {{"GOG", "HearthFires_GOG.vcdiff", 3978434, 3652958},
        {"Steam", "HearthFires_Steam.vcdiff", 3977420, 3651944}}},
      {"Dragonborn.esm",
       {{"GOG", "Dragonborn_GOG.vcdiff", 64663894, 64240276},
        {"Steam", "Dragonborn_Steam.vcdiff", 64663863, 64240244}}},
      {"ccBGSSSE001-Fish.esm", {{"Shared", "ccBGSSSE001-Fish.vcdiff", 1425176, 1192492}}},
      {"ccBGSSSE025-AdvDSGS.esm", {{"Shared", "ccBGSSSE025-AdvDSGS.vcdiff", 812873, 613611}}},
      {"ccQDRSSE001-SurvivalMode.esl", {{"Shared", "ccQDRSSE001-SurvivalMode.vcdiff", 240724, 237701}}},
  };
  return table;
}

std::optional<std::string> hex_digest(const nlohmann::json& value) {
  const auto* raw = value.get_ptr<const std::string*>();
  if (!raw || raw->size() != 64) return std::nullopt;
  std::optional<std::string> text(std::in_place, to_lower_ascii(*raw));
  if (text->find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return text;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

std::optional<std::uint64_t> size_of(const fs::path& p) { return platform::file_size(p); }

// Copies src over dst through a temporary file beside dst, created exclusively so a link planted
// there is never written through; the error text on failure.
std::optional<std::string> copy_through_tmp(const fs::path& src, const fs::path& dst) {
  if (Status copied = copy_file_atomic(src, dst); !copied) return copied.error().message;
  return std::nullopt;
}

// A patch that adds every byte of its cleaned master anew is that master's size and a few headers;
// twice that leaves room for any encoder's choices and still stops a host that streams without end.
std::uint64_t patch_download_cap(const MasterPatchRow& row) { return 2 * row.size_after; }

// The verified patch in the cache: the cached copy, else the shipped one, else a download.
Result<fs::path> obtain_patch(const MasterPatchRow& row, const MasterCleaningSetup& setup) {
  if (row.patch_sha256.empty() || !is_single_component(row.patch)) {
    return fail(translate("gamecopy.patchUnknown", {{"patch", row.patch}}));
  }
  const fs::path cache_dir = mo2_downloads_dir() / platform::path_from_utf8(CLEANED_MASTERS_DIR);
  const fs::path cached = cache_dir / platform::path_from_utf8(row.patch);
  if (platform::seen_path(cached)) {
    auto digest = file_sha256_hex(cached);
    if (digest && digest.value() == row.patch_sha256) return cached;
  }
  std::error_code ec;
  platform::make_folders(cache_dir, ec);

  const fs::path shipped = setup.shipped_dir / platform::path_from_utf8(row.patch);
  if (platform::seen_path(shipped)) {
    auto digest = file_sha256_hex(shipped);
    if (digest && digest.value() == row.patch_sha256) {
      if (!copy_through_tmp(shipped, cached)) return cached;
    } else {
      log_line("[masters] the bundled " + row.patch + " fails its checksum, downloading it");
    }
  }

  const std::string url = api_base_url() + "/files/cleaned-masters/" + row.patch;
  auto downloaded =
      download_to_file(url, cached, {}, [](std::uint64_t, std::uint64_t) {}, {}, patch_download_cap(row));
  if (!downloaded) return fail(downloaded.error().message);
  auto digest = file_sha256_hex(cached);
  if (!digest) return fail(digest.error().message);
  if (digest.value() != row.patch_sha256) {
    std::error_code rec;
    platform::remove_entry(cached, rec);
    return fail(translate("gamecopy.patchChecksum", {{"patch", row.patch}}));
  }
  return cached;
}

// The longest name of ours xdelta3 is given: a temporary name (platform::temp_name_for) of one of
// the fixed stems below.
constexpr std::size_t kToolNameMax = 64;

// A folder xdelta3 can work in, and the files of ours it is given there under fixed ASCII names.
// xdelta3 opens its files by their names in the ANSI code page and within the old 260-character
// limit: a game folder under a name in another script (a player's name under Documents) or a deep
// one would be out of its reach, while a working folder is handed over in full. The Data folder
// serves where it fits, else a private temporary folder. Everything of ours goes on every path.
class ToolFolder {
 public:
  ToolFolder() = default;
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;
  ~ToolFolder() {
    std::error_code ec;
    for (const auto& path : made_) platform::remove_entry(path, ec);
    if (own_dir_) remove_tree(dir_);
  }

  std::optional<std::string> open(const fs::path& data_dir) {
    if (platform::fits_as_working_folder(data_dir, kToolNameMax)) {
      dir_ = data_dir;
      return std::nullopt;
    }
    std::string error;
    auto dir = platform::make_private_temp_dir(platform::XDELTA_FOLDER_PREFIX, app_data_dir(), &error);
    if (!dir) return error;
    dir_ = *dir;
    own_dir_ = true;
    return std::nullopt;
  }
  const fs::path& dir() const { return dir_; }
  bool is(const fs::path& folder) const { return !own_dir_ && dir_ == folder; }

  // existing's content under a name of ours: a second name for the same file where the volume
  // allows one, else a copy. A read-only file is always copied: a second name shares its
  // attributes, and where the system cannot delete a marked file outright, removing that name
  // clears the mark first, on the player's master too. Putting the mark back afterwards would
  // leave it off whenever the run is killed between the two.
  Result<fs::path> place(const fs::path& existing, std::string_view stem) {
    const auto seen = platform::stat_file(existing, /*follow_link=*/true);
    const bool writable = seen && (seen->mode & 0222) != 0;
    for (int attempt = 0; writable && attempt < 100; ++attempt) {
      const fs::path name = dir_ / platform::path_from_utf8(platform::temp_name_for(stem));
      std::error_code ec;
      if (platform::make_hard_link(existing, name, ec)) return kept(name);
      if (ec != std::errc::file_exists) break;  // another volume, or a file system without them
    }
    auto copied = copy_to_temp_beside(existing, dir_ / platform::path_from_utf8(std::string(stem)), false);
    if (!copied) return copied.error();
    return kept(copied.value());
  }

  // A new empty file of ours, created exclusively: xdelta3 opens its output by name, and a link
  // planted under a name there would take the write elsewhere.
  Result<fs::path> fresh(std::string_view stem) {
    auto created = create_temp_beside(dir_ / platform::path_from_utf8(std::string(stem)), 0644);
    if (!created) return created.error();
    created.value().file.close();
    return kept(created.value().path);
  }

 private:
  const fs::path& kept(const fs::path& path) {
    made_.push_back(path);
    return made_.back();
  }

  fs::path dir_;
  bool own_dir_ = false;
  std::vector<fs::path> made_;
};

// Patches target and, once the result checks out, puts it in target's place. In the player's own
// game folder the original is backed up first. The failure text, or nothing.
std::optional<std::string> clean_one(const fs::path& target, const fs::path& data_dir,
                                     const MasterPatch& master, const MasterPatchRow& row,
                                     const MasterCleaningSetup& setup, bool isolated) {
  auto patch = obtain_patch(row, setup);
  if (!patch) return patch.error().message;

  ToolFolder folder;
  if (auto err = folder.open(data_dir)) return err;
  auto source = folder.place(target, "xdelta3-source");
  if (!source) return source.error().message;
  auto delta = folder.place(patch.value(), "xdelta3-patch");
  if (!delta) return delta.error().message;
  auto made = folder.fresh("xdelta3-result");
  if (!made) return made.error().message;
  const fs::path result = made.value();

  std::string start_error;
  platform::RunOptions options;
  options.cwd = folder.dir();
  auto run = platform::run_process(
      *setup.xdelta,
      {"-d", "-f", "-s", platform::utf8_of(source.value().filename()),
       platform::utf8_of(delta.value().filename()), platform::utf8_of(result.filename())},
      options, &start_error);
  if (!run) return start_error;
  if (run->exit_code != 0) {
    std::string err = trim(run->err);
    if (err.empty()) err = "xdelta3 exited with code " + std::to_string(run->exit_code);
    return err;
  }
  const auto size = size_of(result);
  if (!size || *size != row.size_after) return translate("gamecopy.patchMismatch");
  if (row.sha256_after) {
    auto digest = file_sha256_hex(result);
    if (!digest) return digest.error().message;
    if (digest.value() != *row.sha256_after) return translate("gamecopy.patchMismatch");
  }
  if (!isolated) {
    // The player's own game folder keeps its originals.
    const fs::path backups = game_entry(data_dir, MASTER_BACKUPS_DIR);
    std::error_code ec;
    platform::make_folders(backups, ec);
    if (ec) return ec.message();
    if (auto err = copy_through_tmp(target, backups / platform::path_from_utf8(master.name))) return err;
  }
  // Made beside the master, the result takes its place in one step; from elsewhere it is copied.
  if (!folder.is(data_dir)) return copy_through_tmp(result, target);
  std::error_code ec;
  if (!platform::rename_path(result, target, ec)) return file_error_text(target, ec);
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
  return out;
}

}  // namespace

MasterPatchTable master_patch_table_with(const nlohmann::json& digests) {
  const nlohmann::json* patches = nullptr;
  if (digests.is_object()) {
    auto it = digests.find("patches");
    if (it != digests.end() && it->is_object()) patches = &*it;
  }
  MasterPatchTable table;
  for (const auto& sizes : master_sizes()) {
    MasterPatch master{sizes.name, {}};
    for (const auto& r : sizes.rows) {
      MasterPatchRow row{r.store, r.patch, "", r.before, r.after, std::nullopt};
      if (patches) {
        auto entry = patches->find(r.patch);
        if (entry != patches->end() && entry->is_object()) {
          row.patch_sha256 = hex_digest(entry->value("sha256", nlohmann::json())).value_or("");
          row.sha256_after = hex_digest(entry->value("sha256After", nlohmann::json()));
        }
      }
      master.rows.push_back(std::move(row));
    }
    table.push_back(std::move(master));
  }
  return table;
}

MasterPatchTable load_master_patch_table(const fs::path& digests_file) {
  auto text = read_regular_file(digests_file, SMALL_CONFIG_MAX_BYTES);
  if (!text) return master_patch_table_with(nullptr);
  return master_patch_table_with(parse_json_or_discarded(text.value()));
}

fs::path shipped_patches_dir() {
  if (const auto dir = platform::non_empty_env("TOLVANE_MASTER_PATCHES"))
    return platform::path_from_utf8(*dir);
  return resources_dir() / platform::path_from_utf8(CLEANED_MASTERS_DIR);
}

MasterPatchTable master_patch_table() {
  return load_master_patch_table(shipped_patches_dir() / platform::path_from_utf8(PATCH_DIGESTS_FILE));
}

std::optional<MasterPatchRow> find_cleaned_master(const MasterPatchTable& table, std::string_view name,
                                                  std::uint64_t size) {
  for (const auto& master : table) {
    if (!iequals_ascii(master.name, name)) continue;
    for (const auto& row : master.rows)
      if (row.size_after == size) return row;
  }
  return std::nullopt;
}

std::optional<MasterPatchRow> find_cleaned_master(std::string_view name, std::uint64_t size) {
  return find_cleaned_master(master_patch_table(), name, size);
}

MasterCleaningSetup default_master_cleaning_setup() {
  const fs::path resources = resources_dir();
  return MasterCleaningSetup{master_patch_table(), shipped_patches_dir(), platform::find_xdelta3(resources)};
}

CleanMastersResult clean_masters(const fs::path& game_dir, bool force, bool strict) {
  return clean_masters(game_dir, force, strict, default_master_cleaning_setup());
}

CleanMastersResult clean_masters(const fs::path& game_dir, bool force, bool strict,
                                 const MasterCleaningSetup& setup) {
  CleanMastersResult result;
  const fs::path data_dir = game_entry(game_dir, "Data");
  // A copy whose folder or Data folder is a link works on someone else's files (often the
  // player's own): it is treated like the player's folder, so originals are backed up and the
  // backups are never deleted through the link. So is one that cannot be looked at.
  const bool isolated = store_get_bool("isolatedGame") && same_folder(game_dir, isolated_game_dir()) &&
                        platform::seen_plain_folder(game_dir) && platform::seen_plain_folder(data_dir);
  const fs::path skyrim_path = player_game_dir();
  const fs::path player_data = skyrim_path.empty() ? fs::path() : game_entry(skyrim_path, "Data");
  std::vector<std::string> no_patch;
  std::vector<std::string> not_cleaned;
  const std::uint64_t total = setup.table.size();

  auto master_failed = [&](const std::string& name, const std::string& error) {
    const std::string message = translate("gamecopy.cleanFailed", {{"name", name}, {"error", error}});
    if (strict) {
      result.error = message;
      return true;
    }
    log_line("[masters] " + message);
    not_cleaned.push_back(name);
    return false;
  };

  for (std::uint64_t i = 0; i < total; ++i) {
    const MasterPatch& master = setup.table[i];
    const fs::path target = game_entry(data_dir, master.name);

    if (force && isolated && !player_data.empty()) {
      const fs::path source = game_entry(player_data, master.name);
      if (platform::seen_path(source) && platform::seen_path(target)) {
        if (auto err = copy_through_tmp(source, target)) {
          log_line("[masters] could not restore " + master.name + " from " + platform::utf8_of(source) +
                   ": " + *err);
          if (master_failed(master.name, *err)) return result;
          continue;
        }
        log_line("[masters] restored " + master.name + " from " + platform::utf8_of(source));
      }
    }

    const auto size = size_of(target);
    if (!size) continue;
    bool clean = false;
    const MasterPatchRow* row = nullptr;
    for (const auto& r : master.rows) {
      if (r.size_after == *size) clean = true;
      if (!row && r.size_before == *size) row = &r;
    }
    if (clean) continue;
    if (!row) {
      no_patch.push_back(master.name + " (size " + std::to_string(*size) + ")");
      continue;
    }

    emit_install_progress("download",
                          translate("gamecopy.cleaning", {{"pct", std::to_string(i * 100 / total)},
                                                          {"n", std::to_string(i + 1)},
                                                          {"total", std::to_string(total)},
                                                          {"name", master.name},
                                                          {"edition", row->store}}),
                          i + 1, total);

    if (!setup.xdelta || !platform::seen_path(*setup.xdelta)) {
      const std::string message = translate("gamecopy.noXdelta");
      if (strict) {
        result.error = message;
        return result;
      }
      log_line("[masters] " + message);
      not_cleaned.push_back(master.name);
      break;
    }

    if (auto err = clean_one(target, data_dir, master, *row, setup, isolated)) {
      if (master_failed(master.name, *err)) return result;
      continue;
    }
    ++result.cleaned;
    log_line("[masters] cleaned " + master.name + " (" + row->store + ")");
  }

  if (isolated) remove_tree(game_entry(data_dir, MASTER_BACKUPS_DIR));

  std::vector<std::string> warnings;
  if (!no_patch.empty()) warnings.push_back(translate("gamecopy.noPatch", {{"files", join(no_patch, ", ")}}));
  if (!not_cleaned.empty())
    warnings.push_back(translate("gamecopy.notCleaned", {{"files", join(not_cleaned, ", ")}}));
  if (!warnings.empty()) result.warning = join(warnings, " ");
  return result;
}

}  // namespace tolvane
