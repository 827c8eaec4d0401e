#include "install/check.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/program_folders.hpp"
#include "core/settings.hpp"
#include "core/paths.hpp"
#include "game/text.hpp"
#include "platform/files.hpp"
#include "install/acquisition.hpp"
#include "install/finish.hpp"
#include "install/plan.hpp"
#include "install/prepare.hpp"
#include "install/profile_apply.hpp"
#include "install/skse.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/mod_names.hpp"
#include "platform/disk.hpp"
#include "platform/file_stamp.hpp"
#include "platform/links.hpp"
#include "platform/program_folder.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

std::string mod_name_of(const PlanMod& mod) { return mod.name.is_string() ? mod.name.get<std::string>() : ""; }
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

bool plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    const auto seg = rel.substr(start, end - start);
    if (seg == ".." || seg.find(':') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

struct Listed {
  std::string rel;
  fs::path path;
  platform::FileStamp stamp;
  platform::EntryHold hold = platform::EntryHold::Players;
  bool link() const { return stamp.kind == platform::EntryKind::link; }
};

// Off only to weigh what the judgement costs (the bench).
bool g_judge_entries = true;

// One look at an entry: its stamp, and whose it is, from the same system call where it can be.
std::optional<platform::JudgedEntry> look(const fs::path& path, std::error_code& ec) {
  if (g_judge_entries) return platform::judge_entry(path, ec);
  ec.clear();
  const auto stamp = platform::file_stamp(path, /*follow_link=*/false);
  if (!stamp) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return platform::JudgedEntry{*stamp, platform::EntryHold::Players, {}};
}
std::optional<platform::JudgedEntry> look(const fs::path& path) {
  std::error_code ec;
  return look(path, ec);
}

// Where a walk stopped: the entry it could not look at or list, and the system's reason.
struct WalkStop {
  fs::path path;
  std::error_code ec;
};

// One walk of a mod folder (links are listed, never entered); nothing when it cannot be read. The
// look at each entry serves its size check, its digest's cache lookup and the judgement of whose
// it is: this walk runs over every mod on every start. A folder that is not the player's alone is
// listed as such and not entered. Folders are told by the listing's own types: the C++ library's
// walk enters a junction on Windows, into the player's files or round a link to a folder above.
// A walk that only judges (stop given) also lists what has no size (a FIFO, a device), which may
// be another account's as well as any file, and says where it stopped when it could not go on.
std::optional<std::vector<Listed>> walk_folder(const fs::path& folder, WalkStop* stop = nullptr) {
  std::vector<Listed> out;
  std::error_code ec;
  const auto stopped = [&](const fs::path& at) {
    if (stop) *stop = WalkStop{at, ec};
    return std::nullopt;
  };
  auto pending = platform::list_folder(folder, ec);
  if (ec) return stopped(folder);
  const std::size_t prefix = (folder / "").native().size();
  // The relative text cut from the path as listed, not worked out component by component.
  // Where paths are UTF-8 already the cut is the text; elsewhere it goes through the UTF-8 pair.
  auto relative_text = [prefix](const auto& listed) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(listed.native())>, std::string>) {
      return listed.native().substr(prefix);
    } else {
      return platform::generic_utf8_of(fs::path(listed.native().substr(prefix)));
    }
  };
  while (!pending.empty()) {
    const platform::FolderEntry entry = std::move(pending.back());
    pending.pop_back();
    const fs::path& path = entry.path;
    auto judged = look(path, ec);
    if (!judged) return stopped(path);
    // A link as the listing tells it: under Wine a look at a folder link itself sees the folder it names.
    if (entry.type == platform::EntryType::Link && judged->stamp.kind != platform::EntryKind::link) {
      judged->stamp = platform::FileStamp{platform::EntryKind::link};
      if (judged->hold == platform::EntryHold::Players) judged->hold = platform::EntryHold::Link;
    }
    if (judged->stamp.kind == platform::EntryKind::folder && judged->hold == platform::EntryHold::Players) {
      auto inside = platform::list_folder(path, ec);
      if (ec) return stopped(path);
      std::move(inside.begin(), inside.end(), std::back_inserter(pending));
      continue;
    }
    // A FIFO or device has no size to add up.
    if (judged->stamp.kind == platform::EntryKind::other && !stop) return std::nullopt;
    out.push_back(Listed{relative_text(path), path, judged->stamp, judged->hold});
  }
  return out;
}

bool digest_equal(const std::string& a, const std::string& b) { return !b.empty() && iequals_ascii(a, b); }

void verify_progress(std::size_t k, std::size_t total) {
  if (k % 10 == 0 || k == total)
    emit_event("install:progress", json{{"index", k}, {"phase", "verify"}, {"total", total}});
}

std::optional<std::string> check_direct(const PipelineRun& run, const PlanMod& mod, const json& installed,
                                        SafeTree& data) {
  const std::string name = mod_name_of(mod);
  static const json none;
  const auto mods_it = installed.is_object() ? installed.find("mods") : installed.end();
  const json& mods = installed.is_object() && mods_it != installed.end() ? *mods_it : none;
  const auto entry = mods.is_object() ? mods.find(name) : mods.end();
  if (!mods.is_object() || entry == mods.end() || !entry->is_object() ||
      text_of(entry->value("hash", json())) != text_of(mod.hash))
    return std::string("not installed at this version");
  (void)run;
  for (const auto& f : mod.files) {
    if (is_ignored_mod_file(f.to)) continue;
    auto path = data.path(f.to);
    if (!path) return "missing file " + f.to;
    const auto judged = look(*path);
    if (!judged) return "missing file " + f.to;
    const std::optional<platform::FileStamp> stamp = judged->stamp;
    // In a game folder its player keeps open to others, its files are as the folder is.
    if (data.whole() && judged->hold != platform::EntryHold::Players && judged->hold != platform::EntryHold::Link)
      return "not the player's alone: " + f.to;
    if (is_editable_mod_file(f.to)) continue;
    if (stamp->kind != platform::EntryKind::regular) return "modified file " + f.to;
    if (auto want = json_uint64(f.size)) {
      if (stamp->size != *want) return "resized file " + f.to;
    }
    if (is_hash_checked_extension(to_lower_ascii(f.to)) && f.sha256.is_string()) {
      auto digest = cached_file_hash(*path, *stamp);
      if (!digest || !digest_equal(digest.value(), f.sha256.get<std::string>())) return "modified file " + f.to;
    }
  }
  return std::nullopt;
}

// Nothing when up to date; a reason (logged by the caller) or the empty text (queued silently).
std::optional<std::string> check_mo2(const PlanMod& mod, bool* not_players = nullptr) {
  const std::string name = mod_name_of(mod);
  auto folder_name = mod_folder_name(name);
  if (!folder_name) return std::string();
  const fs::path folder = mo2_mods_dir() / platform::path_from_utf8(folder_name.value());
  const std::string hash = text_of(mod.hash);
  std::error_code ec;
  if (!platform::seen_plain_folder(folder) || hash.empty() || read_meta_value(name, "brisgardHash") != hash)
    return std::string();
  const auto listing = walk_folder(folder);
  if (listing) {
    for (const auto& e : *listing) {
      if (e.hold == platform::EntryHold::Players || e.hold == platform::EntryHold::Link) continue;
      if (not_players) *not_players = true;
      return "not the player's alone: " + e.rel;
    }
  }
  const auto& files = mod.files;
  if (!files.empty() && all_sizes_known(files)) {
    const std::uint64_t expected = sum_checked_file_sizes(files);
    std::optional<std::uint64_t> actual;
    if (listing) {
      actual = 0;
      for (const auto& e : *listing) {
        if (iequals_ascii(e.rel, "meta.ini") || !is_checked_mod_file(e.rel)) continue;
        if (e.link()) return "unexpected link " + e.rel;
        *actual += e.stamp.size;
      }
    }
    if (!actual) {
      log_line("[install] " + name + ": folder unreadable during verify - skipping size check");
    } else if (*actual != expected) {
      return "folder is " + std::to_string(*actual) + " bytes, manifest expects " + std::to_string(expected) + " (" +
             verify_mod_files(name, files) + ")";
    }
  }
  if (auto missing = missing_editable_file(files, folder)) return "missing file " + *missing;
  const auto expected = expected_binary_hashes(files);
  std::set<std::string> seen;
  if (listing) {
    for (const auto& e : *listing) {
      const std::string lower = lower_unicode(e.rel);
      if (!is_hash_checked_extension(lower)) continue;
      const auto it = expected.find(lower);
      if (it == expected.end()) return "unexpected file " + e.rel;
      if (e.link()) return "modified file " + e.rel;
      auto digest = cached_file_hash(e.path, e.stamp);
      if (!digest) {
        log_line("[install] " + name + ": could not hash its files (" + digest.error().message + ") - skipping");
        return std::nullopt;
      }
      if (to_lower_ascii(digest.value()) != it->second) return "modified file " + e.rel;
      seen.insert(lower);
    }
  }
  for (const auto& [key, digest] : expected)
    if (!seen.count(key)) return "missing file " + key;
  return std::nullopt;
}

}  // namespace

SafeTree::SafeTree(fs::path root, bool whole) : root_(std::move(root)), whole_(whole) {}

bool SafeTree::whole() const { return whole_ && g_judge_entries; }

bool SafeTree::pass(const std::string& prefix, const fs::path& folder) {
  if (auto it = folders_.find(prefix); it != folders_.end()) return it->second;
  bool ok = true;
  if (!whole()) {
    ok = !platform::seen_link(folder);
  } else {
    // A folder not there yet is made closed by the writers; one that cannot be looked at fails
    // them with its own error.
    std::error_code ec;
    if (const auto judged = platform::judge_entry(folder, ec)) {
      ok = judged->hold == platform::EntryHold::Players;
      if (judged->hold == platform::EntryHold::OtherOwner || judged->hold == platform::EntryHold::OpenToOthers)
        refused_.push_back(Refused{prefix, *judged});
    }
  }
  folders_.emplace(prefix, ok);
  return ok;
}

namespace {

std::vector<std::string_view> segments(std::string_view relative) {
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const auto seg = relative.substr(start, end - start);
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    start = end + 1;
  }
  return segs;
}

}  // namespace

std::optional<fs::path> SafeTree::path(std::string_view relative) {
  if (!plain_relative(relative)) return std::nullopt;
  const auto segs = segments(relative);
  if (segs.empty()) return std::nullopt;
  fs::path out = root_;
  std::string prefix;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    out /= platform::path_from_utf8(segs[i]);
    if (i + 1 == segs.size()) break;
    prefix += std::string(segs[i]) + "/";
    if (!pass(prefix, out)) return std::nullopt;
  }
  return out;
}

bool SafeTree::folder(std::string_view relative) {
  if (!plain_relative(relative)) return false;
  fs::path out = root_;
  std::string prefix;
  for (const auto seg : segments(relative)) {
    out /= platform::path_from_utf8(seg);
    prefix += std::string(seg) + "/";
    if (!pass(prefix, out)) return false;
  }
  return true;
}

namespace {

// How the game folder itself stands, where it is not the player's alone; nothing for one that is
// (or that cannot be looked at: its writers meet that themselves).
std::optional<platform::JudgedEntry> top_open_to_others(const fs::path& game) {
  const auto real = platform::resolve_links(game);
  std::error_code ec;
  auto judged = platform::judge_entry(real ? *real : game, ec);
  if (!judged || judged->hold == platform::EntryHold::Players || judged->hold == platform::EntryHold::Link)
    return std::nullopt;
  return judged;
}

}  // namespace

SafeTree game_folder_tree(const fs::path& game, const fs::path& root) {
  return SafeTree(root, g_judge_entries && !top_open_to_others(game));
}

Status check_game_folders(const fs::path& game, const std::vector<PlanMod>& mods, const std::vector<PlanFile>& root) {
  if (!g_judge_entries) return {};
  const std::string dir = platform::utf8_of(game);
  if (const auto top = top_open_to_others(game)) {
    log_line("[install] the game folder " + dir + " is " + hold_text(*top) +
             ", as its player keeps it: the folders in it are checked for links only");
    return {};
  }
  std::vector<SafeTree::Refused> refused;
  // Data itself where it leads, as every writer takes it.
  const fs::path data = game / "Data";
  const auto real_data = platform::resolve_links(data);
  std::error_code ec;
  if (const auto judged = platform::judge_entry(real_data ? *real_data : data, ec);
      judged && judged->hold != platform::EntryHold::Players && judged->hold != platform::EntryHold::Link) {
    refused.push_back(SafeTree::Refused{"Data/", *judged});
  } else {
    SafeTree in_data(data, /*whole=*/true);
    // Where the install's own steps write besides the plan: the key map, the client's settings
    // and folders, the script extender's scripts.
    for (const char* folder : {"Interface/Controls/PC", "Platform/Plugins", "Platform/PluginsDev",
                               "Platform/PluginsNoLoad", "Scripts"})
      in_data.folder(folder);
    for (const auto& mod : mods)
      for (const auto& f : mod.files) in_data.path(f.to);
    for (auto r : in_data.refused()) {
      r.rel = "Data/" + r.rel;
      refused.push_back(std::move(r));
    }
  }
  SafeTree in_game(game, /*whole=*/true);
  for (const auto& f : root) in_game.path(f.to);
  refused.insert(refused.end(), in_game.refused().begin(), in_game.refused().end());
  if (refused.empty()) return {};
  NamedEntries owned, open;
  for (const auto& r : refused) {
    log_line("[install] " + r.rel + " in " + dir + " is " + hold_text(r.judged) + " - nothing installed");
    (r.judged.hold == platform::EntryHold::OtherOwner ? owned : open).add(r.rel);
  }
  std::string text;
  if (!owned.empty())
    text = translate(system_key("programFolder.treeOtherOwner"), {{"entries", owned.text()}, {"dir", dir}});
  if (!open.empty())
    text += (text.empty() ? "" : " ") +
            translate(system_key("programFolder.treeOpenToOthers"), {{"entries", open.text()}, {"dir", dir}});
  return fail(text);
}

StageEnd stage_game_folders(PipelineRun& run) {
  // With Mod Organizer 2 the mods go into its own folders; the root files, the masters, the
  // client's settings and the key map still go into the game folder.
  static const std::vector<PlanMod> none;
  if (Status judged = check_game_folders(run.game, run.direct ? run.plan.mods : none, run.plan.root); !judged)
    return PipelineOutcome(judged.error());
  return std::nullopt;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  if (!platform::seen_plain_file(path)) return std::nullopt;
  return platform::file_size(path);
}

std::uint64_t sum_checked_file_sizes(const std::vector<PlanFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files)
    if (is_checked_mod_file(f.to))
      if (auto size = json_uint64(f.size)) sum += *size;
  return sum;
}

bool all_sizes_known(const std::vector<PlanFile>& files) {
  for (const auto& f : files)
    if (!json_uint64(f.size)) return false;
  return true;
}

std::optional<std::string> missing_editable_file(const std::vector<PlanFile>& files, const fs::path& folder) {
  SafeTree tree(folder);
  for (const auto& f : files) {
    if (!is_editable_mod_file(f.to)) continue;
    auto path = tree.path(f.to);
    if (!path || !regular_file_size(*path)) return f.to;
  }
  return std::nullopt;
}

std::optional<std::string> check_installed_mod(const PipelineRun& run, const PlanMod& mod, const json& installed) {
  if (run.direct) {
    SafeTree data = game_folder_tree(run.game, run.game / "Data");
    return check_direct(run, mod, installed, data);
  }
  return check_mo2(mod);
}

namespace {

bool not_players(const platform::JudgedEntry& e) {
  return e.hold == platform::EntryHold::OtherOwner || e.hold == platform::EntryHold::OpenToOthers;
}

// Moves an entry another account owns or may change into the one folder for them, named for the
// player; false (with the reason logged and kept in error) when it could not be moved.
bool set_aside(const fs::path& entry, const std::string& shown, const std::string& why, NamedEntries& moved,
               std::string& error) {
  auto aside = move_aside(entry);
  if (!aside) {
    log_line("[install] " + shown + " is " + why + " and could not be moved aside: " + aside.error().message);
    error = aside.error().message;
    return false;
  }
  log_line("[install] " + shown + " is " + why + " - moved to " + aside.value() + ", installed again");
  moved.add(shown);
  return true;
}

// The folders of the base folder that the install writes into and Mod Organizer 2 reads, writes
// or extracts from, before any mod is looked at: each folder the player's alone (its mode is the
// player's to mend), and what another account owns or may change in mods/ (a leftover of its own
// would block every later repair of the mod of its name), profiles/, downloads/, overwrite/
// (handed to the game as the last mod), webcache/ and logs/ moved aside.
StageEnd judge_mo2_folders(NamedEntries& moved) {
  const fs::path base = base_dir();
  const std::pair<const char*, fs::path> tops[] = {
      {"mods", mo2_mods_dir()},         {"profiles", base / "profiles"}, {"downloads", mo2_downloads_dir()},
      {"overwrite", base / "overwrite"}, {"webcache", base / "webcache"}, {"logs", base / "logs"}};
  NamedEntries open;
  std::string error;
  for (const auto& [name, top] : tops) {
    std::error_code ec;
    const auto judged = platform::judge_entry(top, ec);
    if (!judged) {
      if (platform::is_no_entry(ec)) continue;
      return PipelineOutcome(fail(translate("programFolder.lookFailed", {{"dir", platform::utf8_of(top)}, {"error", ec.message()}})));
    }
    if (judged->hold == platform::EntryHold::OtherOwner) {
      if (!set_aside(top, name, hold_text(*judged), moved, error)) return PipelineOutcome(fail(error));
    } else if (judged->hold == platform::EntryHold::OpenToOthers) {
      open.add(std::string(name) + "/");
    }
  }
  if (!open.empty())
    return PipelineOutcome(fail(translate(system_key("programFolder.treeOpenToOthers"),
                                          {{"entries", open.text()}, {"dir", platform::utf8_of(base)}})));
  // In mods/ one level: each mod's own content is judged in the walk that checks it.
  std::error_code ec;
  for (const auto& entry : platform::list_folder(mo2_mods_dir(), ec)) {
    const auto judged = look(entry.path);
    if (!judged || !not_players(*judged)) continue;
    const std::string shown = "mods/" + platform::utf8_of(entry.path.filename());
    if (!set_aside(entry.path, shown, hold_text(*judged), moved, error)) return PipelineOutcome(fail(error));
  }
  for (const auto& [name, top] : std::span(tops).subspan(1)) {
    WalkStop stop;
    const auto listing = walk_folder(top, &stop);
    if (!listing) {
      if (!platform::is_no_entry(stop.ec))
        log_line("[install] " + std::string(name) + "/ not judged: " + platform::utf8_of(stop.path) + ": " +
                 stop.ec.message());
      continue;
    }
    for (const auto& e : *listing) {
      const platform::JudgedEntry judged{e.stamp, e.hold, {}};
      if (!not_players(judged)) continue;
      if (!set_aside(e.path, std::string(name) + "/" + e.rel, hold_text(judged), moved, error))
        return PipelineOutcome(fail(error));
    }
  }
  return std::nullopt;
}

}  // namespace

void set_entry_judgement_for_bench(bool on) { g_judge_entries = on; }

Result<std::optional<std::string>> judge_game_copy(const fs::path& copy) {
  WalkStop stop;
  const auto listing = walk_folder(copy, &stop);
  if (!listing) {
    if (platform::is_no_entry(stop.ec) && stop.path == copy) return std::optional<std::string>{};
    return fail(translate("programFolder.lookFailed", {{"dir", platform::utf8_of(stop.path)}, {"error", stop.ec.message()}}));
  }
  // A folder of the player's that others may write in is the player's to close: its content may
  // change again at any time, so nothing is moved out of it first.
  NamedEntries open;
  for (const auto& e : *listing)
    if (e.hold == platform::EntryHold::OpenToOthers && e.stamp.kind == platform::EntryKind::folder) open.add(e.rel + "/");
  if (!open.empty())
    return fail(translate(system_key("programFolder.treeOpenToOthers"),
                          {{"entries", open.text()}, {"dir", platform::utf8_of(copy)}}));
  // The rest goes whole; what of it was the game's or the launcher's is put back by the steps
  // after (the vanilla repair, the Creation Club step, the client settings, the root check), and
  // the player's own links are left to them as before.
  NamedEntries moved;
  std::string error;
  for (const auto& e : *listing) {
    const platform::JudgedEntry judged{e.stamp, e.hold, {}};
    if (!not_players(judged)) continue;
    if (!set_aside(e.path, e.rel, hold_text(judged), moved, error)) return fail(error);
  }
  if (moved.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(translate("programFolder.copyMovedAside",
                                              {{"entries", moved.text()},
                                               {"dir", platform::utf8_of(copy)},
                                               {"aside", platform::utf8_of(moved_aside_dir())}}));
}

StageEnd stage_installed_state(PipelineRun& run) {
  run.to_install.clear();
  NamedEntries moved;
  if (!run.direct && g_judge_entries) {
    if (auto end = judge_mo2_folders(moved)) return end;
  }
  const json installed = run.direct && !run.force ? read_installed_manifest(run.game) : json::object();
  SafeTree data = game_folder_tree(run.game, run.game / "Data");
  const std::size_t total = run.mods.size();
  // Queued mods take their file lists over: a large plan's files are never held twice.
  const auto queue = [&run](PlanMod& mod) { run.to_install.push_back(take_mod_files(mod)); };
  for (std::size_t k = 1; k <= total; ++k) {
    PlanMod& mod = run.mods[k - 1];
    const std::string name = mod_name_of(mod);
    bool others = false;
    if (run.direct) {
      if (run.force) {
        queue(mod);
      } else if (auto reason = check_direct(run, mod, installed, data)) {
        log_line("[install] " + name + ": " + *reason + " - installing");
        queue(mod);
      }
    } else if (auto reason = check_mo2(mod, &others); reason || run.force) {
      if (reason && !reason->empty()) log_line("[install] " + name + ": " + *reason + " - repairing");
      // A folder with another account's hold inside goes as it is: its files cannot all be
      // replaced, nor its folders emptied, by the player.
      if (others) {
        if (auto folder_name = mod_folder_name(name)) {
          std::string error;
          if (!set_aside(mo2_mods_dir() / platform::path_from_utf8(folder_name.value()), "mods/" + folder_name.value(),
                         "not the player's alone", moved, error))
            return PipelineOutcome(fail(error));
        }
      }
      queue(mod);
    }
    verify_progress(k, total);
  }
  if (!moved.empty())
    run.warnings.push_back(translate("programFolder.movedAside", {{"entries", moved.text()},
                                                                  {"dir", platform::utf8_of(base_dir())},
                                                                  {"aside", platform::utf8_of(moved_aside_dir())}}));
  return std::nullopt;
}

StageEnd stage_root_check(PipelineRun& run) {
  RootCheck& rc = run.root_check;
  std::error_code ec;
  rc.hash_changed = store_get_string("installedRootHash") != run.plan.root_hash;
  rc.files_missing = false;
  rc.modified = false;
  SafeTree game = game_folder_tree(run.game, run.game);
  // What the game and the loader start from the game folder is judged with the same look as its
  // digest: a file another account owns or may change goes aside, and the verified one is put in
  // its place.
  NamedEntries moved;
  // What could not be moved aside stays where the game would start it: the run ends with why.
  std::string not_moved;
  const auto judge_program = [&](const fs::path& path, const std::string& shown,
                                 const std::optional<platform::JudgedEntry>& judged) {
    if (!judged || !not_players(*judged)) return false;
    std::string error;
    if (!set_aside(path, shown, hold_text(*judged), moved, error)) {
      if (not_moved.empty()) not_moved = error;
      return false;
    }
    rc.modified = true;
    return true;
  };
  // In a game folder its player keeps open to others its programs are as the folder is: set
  // aside, they would come back as open from the archives on every run.
  if (game.whole()) {
    const fs::path loader = run.game / "skse64_loader.exe";
    judge_program(loader, "skse64_loader.exe", look(loader));
  }
  rc.skse = platform::seen_entry(run.game / "skse64_loader.exe");
  for (const auto& f : run.root) {
    auto path = game.path(f.to);
    const auto judged = path ? look(*path) : std::nullopt;
    if (!judged || (game.whole() && judge_program(*path, f.to, judged))) {
      rc.files_missing = true;
      continue;
    }
    if (!f.sha256.is_string() || !is_hash_checked_extension(to_lower_ascii(f.to))) continue;
    const std::optional<platform::FileStamp> stamp = judged->stamp;
    auto digest = stamp && stamp->kind == platform::EntryKind::regular ? cached_file_hash(*path, *stamp)
                                                                       : Result<std::string>(fail("not a file"));
    if (!digest || !iequals_ascii(digest.value(), f.sha256.get<std::string>())) rc.modified = true;
  }
  if (!not_moved.empty()) {
    std::vector<std::string> texts{not_moved};
    texts.insert(texts.end(), run.warnings.begin(), run.warnings.end());
    return PipelineOutcome(fail(join_warnings_text(texts)));
  }
  if (auto reason = skse_binaries_problem(run.game)) {
    log_line("[install] " + *reason + " - reinstalling SKSE");
    rc.modified = true;
  }
  if (!moved.empty())
    run.warnings.push_back(translate("programFolder.movedAside", {{"entries", moved.text()},
                                                                  {"dir", platform::utf8_of(run.game)},
                                                                  {"aside", platform::utf8_of(moved_aside_dir())}}));
  rc.force = run.force;
  rc.needs_root = rc.force || !rc.skse || rc.hash_changed || rc.files_missing || rc.modified;
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  log_line("[install] root check: skse=" + b(rc.skse) + " hashChanged=" + b(rc.hash_changed) +
           " filesMissing=" + b(rc.files_missing) + " modified=" + b(rc.modified) + " force=" + b(rc.force) +
           " -> needsRoot=" + b(rc.needs_root));
  return std::nullopt;
}

StageEnd stage_up_to_date(PipelineRun& run) {
  if (!run.to_install.empty() || run.root_check.needs_root) return std::nullopt;
  apply_plan_to_profile(run);
  return PipelineOutcome(install_result(true, run.mods.size(), join_warnings(run.warnings, std::nullopt)));
}

}  // namespace tolvane
