#include "mo2/mod_install.hpp"

#include <set>
#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "game/progress.hpp"
#include "game/text.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/placement.hpp"
#include "mo2/qt_ini.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

std::atomic<std::uint64_t> MOD_WORK_COUNTER{0};

namespace {

std::string display_name(const PlanMod& mod) { return mod.name.is_string() ? mod.name.get<std::string>() : ""; }

// Whether an entry stands at p, itself and not where a link leads. A name that cannot be looked at
// is an error: a folder may stand there, and nothing is renamed into its place.
Result<bool> entry_there(const fs::path& p) {
  const platform::Look look = platform::look_at_entry(p);
  if (look.failed()) return look_failed(p, look.error);
  return look.found();
}

std::string wrap_place_error(const PlanFile& f, const std::string& error) {
  return f.to + ": " + error + " [archive " + f.archive + ", from " + f.from + "]";
}

// Only a real folder carrying our meta.ini marker is a mod the launcher made. Anything else at a
// mod's place (a folder of the player's own, a link, a file) is the player's and never replaced.
bool launcher_owns(const fs::path& mod_dir, const std::string& folder) {
  return platform::seen_plain_folder(mod_dir) && is_managed_mod(folder);
}

// The player's entry at a server mod's place goes to "<folder> (player's copy)".
Result<std::string> move_players_folder_aside(const fs::path& mods, const std::string& folder) {
  auto aside = move_players_entry_aside(mods, folder, /*keep_extension=*/false);
  if (!aside)
    return fail(translate("mo2.playerFolderStays", {{"folder", folder}, {"error", aside.error().message}}));
  return aside;
}

}  // namespace

Status swap_into_mods(const fs::path& built, const std::string& folder, std::vector<std::string>& warnings) {
  const fs::path mods = mo2_mods_dir();
  const fs::path mod_dir = mods / platform::path_from_utf8(folder);
  const fs::path stale = mods / platform::path_from_utf8(folder + ".stale");
  std::error_code ec;
  // What waits under the stale name is ours when an earlier swap or its clean-up was cut short; a
  // folder of the player's that happens to carry the name is moved aside like any other, never
  // removed.
  const Result<bool> stale_there = entry_there(stale);
  if (!stale_there) return stale_there.error();
  if (stale_there.value() && !is_own_stale_folder(stale)) {
    auto aside = move_players_folder_aside(mods, folder + ".stale");
    if (!aside) return fail(aside.error().message);
    log_line("[mo2] " + folder + ".stale is not the launcher's: the player's copy was moved to " + aside.value());
    warnings.push_back(
        translate("mo2.playerFolderMoved", {{"folder", folder + ".stale"}, {"copy", aside.value()}}));
  }
  // A removal cut short leaves our leftover marked as ours: it is only logged, and goes next time.
  const auto drop_stale = [&] {
    Status removed = remove_own_mod_folder(stale);
    if (!removed)
      log_line("[mo2] " + folder + ".stale could not be removed (" + removed.error().message +
               "); it stays marked as the launcher's, for a later run to remove");
    return removed;
  };
  const Status cleared = drop_stale();
  platform::make_folders(mods, ec);
  if (ec) return fail(ec.message());
  bool moved_aside = false;
  std::optional<std::string> players_copy;
  const Result<bool> mod_there = entry_there(mod_dir);
  if (!mod_there) return mod_there.error();
  if (mod_there.value()) {
    if (launcher_owns(mod_dir, folder)) {
      if (!cleared) return cleared;
      platform::rename_path(mod_dir, stale, ec);
      if (ec) return fail(file_error_text(mod_dir, ec));
      moved_aside = true;
    } else {
      auto aside = move_players_folder_aside(mods, folder);
      if (!aside) return fail(aside.error().message);
      players_copy = aside.value();
      log_line("[mo2] " + folder + " is not the launcher's: the player's copy was moved to " + *players_copy +
               " before installing the server's " + folder);
    }
  }
  platform::rename_path(built, mod_dir, ec);
  if (ec) {
    std::error_code back;
    if (moved_aside) platform::rename_path(stale, mod_dir, back);
    if (players_copy) {
      platform::rename_path(mods / platform::path_from_utf8(*players_copy), mod_dir, back);
      if (!back) {
        log_line("[mo2] " + *players_copy + " moved back to " + folder);
        players_copy.reset();
      }
    }
  }
  if (players_copy) {
    warnings.push_back(translate("mo2.playerFolderMoved", {{"folder", folder}, {"copy", *players_copy}}));
  }
  if (ec) return fail(file_error_text(mod_dir, ec));
  (void)drop_stale();
  return {};
}

namespace {

Status install_into_mods(const PlanMod& mod, const std::string& folder, InstallContext& context) {
  // The hash is the value of one meta.ini line: a line break in it would start lines of its own
  // (a "brisgardManaged" of the server's choosing).
  if (mod.hash.is_string()) {
    for (const char c : mod.hash.get_ref<const std::string&>())
      if (static_cast<unsigned char>(c) < 0x20) return fail(translate("mo2.modHashControl"));
  }
  const fs::path mod_dir = mo2_mods_dir() / platform::path_from_utf8(folder);
  const fs::path work =
      mo2_work_root() / platform::path_from_utf8(std::to_string(MOD_WORK_COUNTER.fetch_add(1)));
  remove_tree(work);
  auto fail_mod = [&](std::string message) {
    remove_tree(work);
    return Status(fail(std::move(message)));
  };
  std::error_code ec;
  platform::make_folders(work, ec);
  if (ec) return fail_mod(ec.message());
  // Kept files come from our folder as it is now; a folder of the player's is no earlier install.
  std::optional<fs::path> keep_root;
  if (launcher_owns(mod_dir, folder)) keep_root = mod_dir;
  for (const auto& f : mod.files) {
    if (auto st = place_mod_file(f, work, context.extracted, keep_root); !st) {
      return fail_mod(wrap_place_error(f, st.error().message));
    }
  }
  if (auto st = write_file_atomic(work / "meta.ini", managed_mod_meta(mod, folder)); !st) {
    return fail_mod(st.error().message);
  }
  if (auto swapped = swap_into_mods(work, folder, context.warnings); !swapped)
    return fail_mod(swapped.error().message);
  std::size_t kept = 0;
  for (const auto& f : mod.files) kept += f.keep ? 1 : 0;
  log_line("[mo2] installed " + folder + " (" + std::to_string(mod.files.size()) + " file(s), " +
           std::to_string(kept) + " kept from the previous install)");
  return {};
}

Status install_direct(const PlanMod& mod, const fs::path& game_dir, InstallContext& context) {
  // A record that cannot be read just now stops the step before anything is placed: written back
  // without its entries, the launcher's earlier files would pass for the player's.
  auto loaded = load_installed_manifest(game_dir);
  if (!loaded) return fail(loaded.error().message);
  auto manifest = std::move(loaded).value();
  const fs::path data = game_dir / "Data";
  for (const auto& f : mod.files) {
    if (auto st = place_mod_file(f, data, context.extracted, data); !st) return st;
  }
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : mod.files) files.push_back(f.to);
  manifest["mods"][display_name(mod)] = {
      {"editable", editable_hash_map(mod.files)},
      {"files", files},
      {"hash", mod.hash.is_string() ? mod.hash.get<std::string>() : std::string()}};
  return write_installed_manifest(game_dir, manifest);
}

}  // namespace

std::vector<std::string> archives_of_files(const std::vector<PlanFile>& files) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (f.keep || f.archive.empty()) continue;
    if (seen.insert(f.archive).second) out.push_back(f.archive);
  }
  return out;
}

bool mod_archives_ready(const std::map<std::string, fs::path>& located, const PlanMod& mod) {
  for (const auto& id : archives_of_files(mod.files))
    if (!located.count(id)) return false;
  return true;
}

std::string managed_mod_meta(const PlanMod& mod, const std::string& folder_name) {
  std::string modid = "0";
  if (mod.mod_id.is_number_integer()) {
    if (mod.mod_id.is_number_unsigned()) {
      const auto v = mod.mod_id.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) modid = std::to_string(v);
    } else {
      modid = std::to_string(mod.mod_id.get<std::int64_t>());
    }
  }
  const std::string hash = mod.hash.is_string() ? mod.hash.get<std::string>() : "";
  return qt_ini_section("General", {{"gameName", "SkyrimSE"},
                                    {"modid", modid},
                                    {"name", folder_name},
                                    {"repository", "Nexus"},
                                    {"brisgardManaged", "true"},
                                    {"brisgardHash", hash},
                                    {"brisgardEditable", editable_hash_map(mod.files).dump()}});
}

void install_ready_mods(InstallContext& context, const fs::path& game_dir, bool direct) {
  // Folder names of the mods still waiting: two mods never share a folder.
  auto folder_key = [direct](const PlanMod& m) -> std::optional<std::string> {
    if (direct) return display_name(m);
    auto folder = mod_folder_name(display_name(m));
    if (!folder) return std::nullopt;
    return lower_unicode(folder.value());
  };
  std::map<std::string, std::vector<std::string>> waiting;
  for (const auto& m : context.pending)
    if (auto key = folder_key(m)) waiting[*key].push_back(display_name(m));

  // The ready mods leave the queue, moved rather than copied; the others keep their order.
  std::vector<PlanMod> ready, still;
  for (auto& m : context.pending) (mod_archives_ready(context.located, m) ? ready : still).push_back(std::move(m));
  context.pending = std::move(still);

  for (const auto& mod : ready) {
    context.index += 1;
    const std::string name = display_name(mod);
    const std::uint64_t index = context.index, total = context.total;
    const PercentFn progress = [name, index, total](std::uint32_t pct) {
      emit_install_progress("mods", translate("installer.installingMod", {{"name", name}, {"pct", std::to_string(pct)}}),
                            index, total);
    };
    progress(0);
    const auto archives = archives_of_files(mod.files);
    Status result;
    const auto key = folder_key(mod);
    if (key) {
      std::string other;
      if (auto c = context.claimed_folders.find(*key); c != context.claimed_folders.end()) {
        other = c->second;
      } else if (waiting[*key].size() > 1) {
        for (const auto& n : waiting[*key])
          if (n != name || other.empty()) other = n;
      }
      if (!other.empty() || waiting[*key].size() > 1) {
        const std::string folder = direct ? *key : sanitize_file_name(name);
        result = fail(translate("mo2.nameCollision", {{"folder", folder}, {"other", other}}));
      }
    }
    if (result) result = extract_archive_staged(context, archives, progress);
    if (result) {
      if (direct) {
        result = install_direct(mod, game_dir, context);
      } else {
        auto folder = mod_folder_name(name);
        if (!folder) {
          result = fail(folder.error().message);
        } else {
          result = install_into_mods(mod, folder.value(), context);
        }
      }
    }
    if (key) context.claimed_folders.emplace(*key, name);
    if (!result) context.failures.push_back(name + " (" + result.error().message + ")");
    release_staging(context, archives);
  }
}

}  // namespace tolvane
