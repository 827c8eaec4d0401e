/*
 * Works out which files of a game folder are vanilla, copies them into a separate folder and swaps
 * a remade copy in for an old one. vanilla_copy_plan yields relative paths, and the copying
 * functions join them to the source and the copy. Progress is recorded on the disk: the
 * completeness marker, SkyrimSE.exe and the work mark tell a later run how far an earlier one
 * came, so the order of writes, flushes and renames has to be kept. recopy_beside first settles
 * leftovers, then builds beside the copy and swaps by two renames.
 */
#include "game/gamecopy.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/scope_guard.hpp"
#include "core/settings.hpp"
#include "platform/path_grammar.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane {

namespace {

// The comparison is exact and the list is lower case, so callers lower the name first.
bool is_required_master(std::string_view lower_name) {
  return std::find(REQUIRED_MASTERS.begin(), REQUIRED_MASTERS.end(), lower_name) != REQUIRED_MASTERS.end();
}

// The on-disk spelling of a "/"-separated relative path, each part found without regard to
// case (an exact match wins); nothing when a part is missing.
std::optional<std::string> resolve_nocase(const fs::path& base, std::string_view relative) {
  fs::path current = base;
  std::string out;
  size_t start = 0;
  // The bound is <= because start ends one past the text: for "Skyrim/SkyrimPrefs.ini" (22
  // characters) it goes 0, 7, 23 and the loop stops. Empty parts are skipped, so a doubled or
  // trailing "/" changes nothing.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string part(relative.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::string actual = part;
    if (!platform::seen_path(current / platform::path_from_utf8(part))) {
      auto found = find_entry_nocase(current, part);
      if (!found) return std::nullopt;
      actual = platform::utf8_of(found->filename());
    }
    current /= platform::path_from_utf8(actual);
    out += out.empty() ? actual : "/" + actual;
  }
  // A path without a single real part, such as "" or "/", resolves to nothing rather than to the
  // base folder.
  if (out.empty() || !platform::seen_path(current)) return std::nullopt;
  return out;
}

// The regular files (links followed) of a folder, in listing order; nothing when unreadable.
std::vector<std::string> regular_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    if (platform::seen_target_type(entry) == platform::EntryType::File)
      names.push_back(platform::utf8_of(entry.path.filename()));
  }
  return names;
}

// A subfolder found without regard to case, with its on-disk name.
std::optional<std::string> folder_nocase(const fs::path& dir, std::string_view name) {
  if (platform::seen_folder(dir / platform::path_from_utf8(name))) return std::string(name);
  auto found = find_entry_nocase(dir, name);
  if (!found || !platform::seen_folder(*found)) return std::nullopt;
  return platform::utf8_of(found->filename());
}

// Expects a lower-case name. An archive is taken when its stem names a master: "dawnguard.bsa"
// gives "dawnguard", and "dawnguard.esm" is in the list. "skyrim - " covers the archives that
// carry a further part after the game's name.
bool taken_from_data(std::string_view lower) {
  if (lower.starts_with("cc")) return false;
  if (is_required_master(lower)) return true;
  if (!lower.ends_with(".bsa")) return false;
  const std::string stem(lower.substr(0, lower.size() - 4));
  return lower.starts_with("skyrim - ") || lower == "marketplacetextures.bsa" ||
         lower == "_resourcepack.bsa" || stem == "skyrim" || is_required_master(stem + ".esm") ||
         is_required_master(stem + ".esl");
}

// The underscore after the stem is part of the test: "skyrim_english.strings" is taken through
// "skyrim_", while "skyrimextra_english.strings" is not.
bool taken_from_strings(std::string_view lower) {
  if (lower.starts_with("cc")) return false;
  for (auto master : REQUIRED_MASTERS) {
    if (lower.starts_with(master_stem(master) + "_")) return true;
  }
  return false;
}

// Drops a trailing separator, so "Games/Copy/" becomes "Games/Copy". Without this the last
// component would be empty and parent_path() would give the folder itself, which would break
// beside_copy. The has_relative_path test leaves a bare root as it is.
fs::path normal_folder(const fs::path& p) {
  fs::path n = platform::normal_path(p);
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

// Only the last dot counts: "a.b.esm" gives "a.b". A name without a dot comes back whole.
std::string master_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool plan_file_exists(const fs::path& game_dir, std::string_view relative) {
  return resolve_nocase(game_dir, relative).has_value();
}

std::vector<std::string> vanilla_copy_plan(const fs::path& game_dir) {
  std::vector<std::string> plan;
  std::set<std::string> seen;
  // Entries are compared in lower case but stored as found, so of two spellings that differ only
  // in case the first one stays and the plan names no target twice.
  auto add = [&](std::string entry) {
    if (seen.insert(to_lower_ascii(entry)).second) plan.push_back(std::move(entry));
  };

  for (auto rel : VANILLA_ROOT_FILES) {
    if (auto found = resolve_nocase(game_dir, rel)) add(*found);
  }

  const auto data = folder_nocase(game_dir, "Data");
  // Without a Data folder the plan is just the root files found so far.
  if (!data) return plan;
  const fs::path data_dir = game_dir / platform::path_from_utf8(*data);
  for (const auto& name : regular_file_names(data_dir)) {
    if (taken_from_data(to_lower_ascii(name))) add(*data + "/" + name);
  }
  // Unlike Data and Strings, Video is not filtered by name. Only its direct files are listed;
  // subfolders are not entered.
  if (auto video = folder_nocase(data_dir, "Video")) {
    for (const auto& name : regular_file_names(data_dir / platform::path_from_utf8(*video)))
      add(*data + "/" + *video + "/" + name);
  }
  if (auto strings = folder_nocase(data_dir, "Strings")) {
    for (const auto& name : regular_file_names(data_dir / platform::path_from_utf8(*strings))) {
      if (taken_from_strings(to_lower_ascii(name))) add(*data + "/" + *strings + "/" + name);
    }
  }
  return plan;
}

std::string path_key(const fs::path& dir) {
  // A folder that does not exist yet: the part that does is resolved and the rest normalised, so
  // neither a link nor a ".." spelling can hide a folder inside another.
  fs::path resolved;
  if (auto real = platform::resolve_links(dir)) {
    resolved = std::move(*real);
  } else {
    std::error_code aec;
    fs::path absolute = platform::absolute_path(dir, aec);
    resolved = platform::normal_path(aec ? dir : absolute);
  }
  // Extended-length prefixes and trailing separators go, so that a resolved path and a plainly
  // spelled one end up with the same text.
  std::string text = platform::utf8_of(resolved);
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  text = to_lower_ascii(text);
  // The one separator at the end makes a prefix test stop at whole folder names; paths_overlap
  // depends on it. A root such as "/" is stripped to nothing above and gets its separator back
  // here.
  text += static_cast<char>(fs::path::preferred_separator);
  return text;
}

// Equal keys are prefixes of each other, so the same folder counts as overlapping.
// "/games/sky/copy/" starts with "/games/sky/" and overlaps it; "/games/sky2/" does not, thanks to
// the closing separator.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  const std::string ka = path_key(a);
  const std::string kb = path_key(b);
  return ka.starts_with(kb) || kb.starts_with(ka);
}

fs::path game_entry(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  const fs::path exact = dir / platform::path_from_utf8(name);
  if (platform::seen_entry(exact)) return exact;
  if (auto found = find_entry_nocase(dir, name)) return *found;
  // The path returned here need not exist, so a caller must be ready for a missing entry.
  return exact;
}

// A trailing separator makes no difference, because normal_folder drops it on both sides.
bool same_folder(const fs::path& a, const fs::path& b) { return normal_folder(a) == normal_folder(b); }

// Only the marker's presence is tested; its content and the copied files are not looked at.
bool vanilla_copy_complete(const fs::path& copy_dir) {
  return platform::seen_path(copy_dir / platform::path_from_utf8(VANILLA_COPY_MARKER));
}

// Both joins come before any folder is made, so a relative path that join_lexical refuses leaves
// the copy untouched.
Status copy_vanilla_file(const fs::path& source, const fs::path& copy, std::string_view relative) {
  auto from = join_lexical(source, relative);
  if (!from) return from.error();
  auto to = join_lexical(copy, relative);
  if (!to) return to.error();
  if (auto folders = create_folders_below(copy, to.value().parent_path()); !folders) return folders;
  return copy_file_atomic(from.value(), to.value());
}

Expected<void, CopyFailure> take_copy_down(const fs::path& copy) {
  std::error_code ec;
  // The order of this list matters: if the executable cannot be removed, the marker is already
  // gone and vanilla_copy_complete no longer accepts the copy.
  for (const fs::path& gone :
       {copy / platform::path_from_utf8(VANILLA_COPY_MARKER), game_entry(copy, "SkyrimSE.exe")}) {
    // Only a false result that comes with an error is a failure; false without one is passed over,
    // so a copy lacking either entry can still be taken down.
    if (!platform::remove_entry(gone, ec) && ec)
      return CopyFailure{platform::utf8_of(gone.filename()), file_error_text(gone, ec)};
  }
  // The removals are synced before the caller writes anything, so that a power cut does not leave
  // the old marker beside half-written files.
  platform::sync_folder(copy);
  return {};
}

Expected<void, CopyFailure> copy_vanilla_files(const fs::path& source, const fs::path& copy,
                                               const std::vector<std::string>& files,
                                               const std::function<void(std::size_t)>& copied) {
  GameCopyWriting writing;
  if (auto down = take_copy_down(copy); !down) return down;
  std::error_code ec;

  // The held executable's temporary file goes again whatever ends the copy early.
  fs::path held_temp, held_target;
  std::string held_file;
  // Holds a reference to held_temp, not its value: the destructor sees the path set later in the
  // loop, and finds it empty once the final rename has cleared it.
  struct DropHeld {
    fs::path& temp;
    ~DropHeld() {
      std::error_code rec;
      if (!temp.empty()) platform::remove_entry(temp, rec);
    }
  } drop_held{held_temp};

  // The paths to flush, as they stand at that time: for the executable this is its temporary name.
  std::vector<fs::path> written;
  // The copy's own entry in its parent as well: the copy may be new.
  std::set<fs::path> folders = {copy, normal_folder(copy).parent_path()};
  std::set<fs::path> ready;  // folders made, checked and swept in this run
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& p = files[i];
    const auto failed = [&p](std::string error) { return CopyFailure{p, std::move(error)}; };
    auto from = join_lexical(source, p);
    if (!from) return failed(from.error().message);
    auto to = join_lexical(copy, p);
    if (!to) return failed(to.error().message);
    const fs::path& target = to.value();
    // Each parent folder is prepared once, before the first file goes into it. The root is
    // therefore not swept again while the executable's temporary file waits there.
    if (!ready.contains(target.parent_path())) {
      if (auto made = create_folders_below(copy, target.parent_path()); !made)
        return failed(made.error().message);
      // What writers killed in an earlier run left goes too: the copy is made whole.
      platform::sweep_dead_temps_in(target.parent_path());
      ready.insert(target.parent_path());
      // Adds every level between the copy and the file, since each may be new and its entries need
      // flushing: "Data/Video/x.bik" adds Data and Data/Video. For a root file the relative path
      // is ".", which is skipped because the copy is in the set from the start.
      fs::path dir = copy;
      for (const auto& part : target.parent_path().lexically_relative(copy)) {
        if (part.empty() || part == ".") continue;
        dir /= part;
        folders.insert(dir);
      }
    }
    // The first match is held back under a temporary name. Its own flush is switched off because
    // the pass at the end covers it through written.
    if (held_temp.empty() && iequals_ascii(p, "SkyrimSE.exe")) {
      auto temp = copy_to_temp_beside(from.value(), target, /*flush=*/false);
      if (!temp) return failed(temp.error().message);
      held_temp = temp.value();
      held_target = target;
      held_file = p;
      written.push_back(held_temp);
    } else {
      // Written in place: nothing counts before the flush pass and the executable's rename.
      if (auto done = copy_file_in_place(from.value(), target); !done) return failed(done.error().message);
      written.push_back(target);
    }
    // Called before the flush pass, so even the call for the last entry does not mean that the
    // copy is finished.
    copied(i);
  }

  fs::path failed_at;
  if (!platform::flush_written(written, {folders.begin(), folders.end()}, ec, failed_at)) {
    // An error on the temporary file is reported under the executable's plan entry, the name the
    // user knows.
    if (!held_temp.empty() && failed_at == held_temp) return CopyFailure{held_file, file_error_text(held_target, ec)};
    const fs::path rel = failed_at.lexically_relative(copy);
    // Paths inside the copy are reported relative to it, such as "Data/Skyrim.esm". The copy
    // itself gives "." and its parent "..", which would say nothing in a message, so those are
    // named by their full path.
    const bool below = !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
    return CopyFailure{below ? platform::generic_utf8_of(rel) : platform::utf8_of(failed_at),
                       file_error_text(failed_at, ec)};
  }
  // The rename comes last because the executable's presence makes the copy count as there; by now
  // the files and folders have been flushed. Syncing the folder afterwards is for the rename
  // itself.
  if (!held_temp.empty()) {
    if (!platform::replace_file(held_temp, held_target, ec))
      return CopyFailure{held_file, file_error_text(held_target, ec)};
    held_temp.clear();
    platform::sync_folder(held_target.parent_path());
  }
  return {};
}

namespace {

// The result is a sibling of the copy, so the swap needs only renames within one parent:
// "Games/Copy/" with ".tolvane-new" gives "Games/Copy.tolvane-new".
fs::path beside_copy(const fs::path& copy, std::string_view suffix) {
  const fs::path folder = normal_folder(copy);
  return folder.parent_path() / platform::path_from_utf8(platform::utf8_of(folder.filename()) + std::string(suffix));
}

fs::path work_mark(const fs::path& dir) { return dir / platform::path_from_utf8(COPY_WORK_MARK); }

// A folder of ours under a re-copy's name: a real folder with the mark, or an empty one, which a
// run killed between making the folder and marking it leaves (and which holds nothing to lose).
bool carries_work_mark(const fs::path& dir) {
  if (!platform::seen_plain_folder(dir)) return false;
  if (platform::seen_plain_file(work_mark(dir))) return true;
  std::error_code ec;
  // A listing that failed also looks empty; the error test keeps an unreadable folder from being
  // taken for ours.
  return platform::list_folder(dir, ec).empty() && !ec;
}

// Removes a marked folder, its mark last, so that what a removal cut short leaves is still ours.
bool remove_marked_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::path mark = work_mark(dir);
  // One entry that cannot be removed does not stop the loop: as much as possible goes now, and the
  // mark stays for the next attempt. The mark itself is not checked here, so callers must know
  // that the folder is ours.
  bool emptied = true;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    if (entry.path == mark) continue;
    std::error_code rec;
    if (!platform::remove_tree(entry.path, rec)) emptied = false;
  }
  if (ec || !emptied) return false;
  platform::remove_entry(mark, ec);
  if (ec) return false;
  platform::remove_entry(dir, ec);
  return !ec;
}

Status copy_failure(const CopyFailure& f) {
  return fail(translate("gamecopy.copyFailed", {{"file", f.file}, {"error", f.error}}));
}

}  // namespace

void settle_copy_leftovers(const fs::path& copy) {
  const fs::path built = beside_copy(copy, COPY_BUILT_SUFFIX);
  const fs::path aside = beside_copy(copy, COPY_ASIDE_SUFFIX);
  std::error_code ec;
  // Cut short between its two renames: the old copy, whole, goes back to its place.
  if (platform::seen_entry_type(copy) == platform::EntryType::None && carries_work_mark(aside)) {
    if (platform::rename_path(aside, copy, ec)) {
      platform::remove_entry(work_mark(copy), ec);
      log_line("[isolated] the game copy set aside by a re-copy cut short is back at " + platform::utf8_of(copy));
    } else {
      log_line("[isolated] the game copy set aside at " + platform::utf8_of(aside) +
               " could not be put back (" + ec.message() + ")");
      // Leaves before the loop below, which would otherwise delete the marked folder that now
      // holds the only whole copy.
      return;
    }
  }
  for (const fs::path& dir : {built, aside}) {
    if (carries_work_mark(dir) && !remove_marked_folder(dir))
      log_line("[isolated] " + platform::utf8_of(dir) + " could not be removed; it stays marked for a later run");
  }
  // A copy swapped in just before the run ended keeps its mark: it is whole, and the mark goes.
  platform::remove_entry(work_mark(copy), ec);
}

Status recopy_beside(const fs::path& source, const fs::path& copy, const std::vector<std::string>& files,
                     const std::function<bool(const std::string&)>& dropped,
                     const std::function<void(std::size_t)>& copied,
                     const std::function<Status(const fs::path&)>& finish) {
  GameCopyWriting writing;
  settle_copy_leftovers(copy);
  const fs::path built = beside_copy(copy, COPY_BUILT_SUFFIX);
  const fs::path aside = beside_copy(copy, COPY_ASIDE_SUFFIX);
  for (const fs::path& dir : {built, aside}) {
    // Whatever still has one of these names after settling either lacks the mark or could not be
    // removed, so it is not touched. This has to come before drop_built exists, because that guard
    // removes the folder without asking for the mark.
    if (platform::seen_entry_type(dir) != platform::EntryType::None)
      return fail(translate("gamecopy.notOurs", {{"dir", platform::utf8_of(dir)}}));
  }
  std::error_code ec;
  if (!platform::make_folder(built, ec))
    return copy_failure({platform::utf8_of(built.filename()), file_error_text(built, ec)});
  // Stays false until the new folder has taken the copy's name, so each earlier return removes the
  // new folder.
  bool swapped = false;
  ScopeExit drop_built([&] {
    if (!swapped && !remove_marked_folder(built))
      log_line("[isolated] " + platform::utf8_of(built) + " could not be removed; it stays marked for a later run");
  });
  // Marked before any file goes in, so that a run killed later leaves a folder
  // settle_copy_leftovers recognises.
  if (Status marked = write_file_atomic(work_mark(built), ""); !marked)
    return copy_failure({std::string(COPY_WORK_MARK), marked.error().message});

  // What the old copy holds besides the plan's files comes along; the plan's come from the game.
  std::set<std::string> planned{to_lower_ascii(VANILLA_COPY_MARKER), to_lower_ascii(COPY_WORK_MARK)};
  for (const std::string& f : files) planned.insert(to_lower_ascii(f));
  for (const std::string& rel : list_files_relative(copy)) {
    // The set also holds both marker names: the old completeness marker must not vouch for files
    // not copied yet, and the new folder has its own work mark.
    if (planned.contains(to_lower_ascii(rel)) || dropped(rel)) continue;
    if (Status kept = copy_vanilla_file(copy, built, rel); !kept) return copy_failure({rel, kept.error().message});
  }
  if (auto made = copy_vanilla_files(source, built, files, copied); !made) return copy_failure(made.error());
  // The folder still has its temporary name here, so finish must write below the path it is given,
  // not below the copy.
  if (Status done = finish(built); !done) return done;

  const auto swap_failed = [&](const std::error_code& why) {
    return fail(translate("gamecopy.swapFailed", {{"dir", platform::utf8_of(copy)}, {"error", file_error_text(copy, why)}}));
  };
  // The old copy carries the mark while it stands aside, so that a run ended there puts it back.
  if (Status marked = write_file_atomic(work_mark(copy), ""); !marked)
    return fail(translate("gamecopy.swapFailed", {{"dir", platform::utf8_of(copy)}, {"error", marked.error().message}}));
  // If this fails the old copy has not moved, so only its mark has to come off. The second error
  // code keeps the reason for the rename's failure.
  if (!platform::rename_path(copy, aside, ec)) {
    std::error_code rec;
    platform::remove_entry(work_mark(copy), rec);
    return swap_failed(ec);
  }
  // If this fails the old copy is renamed back. If that fails too, nothing stands at the copy's
  // place and the marked folder aside is what settle_copy_leftovers restores. In both cases
  // swapped is still false and the new folder is removed.
  if (!platform::rename_path(built, copy, ec)) {
    std::error_code back;
    if (platform::rename_path(aside, copy, back))
      platform::remove_entry(work_mark(copy), back);
    else
      log_line("[isolated] the game copy stays aside at " + platform::utf8_of(aside) + " (" + back.message() +
               "); the next copy puts it back");
    return swap_failed(ec);
  }
  swapped = true;
  // The new folder brought its mark along in the rename. It comes off only now; if that fails, the
  // next settling removes it.
  platform::remove_entry(work_mark(copy), ec);
  platform::sync_folder(normal_folder(copy).parent_path());
  // A failure here is only logged: the new copy is already in place, so the call has succeeded.
  if (!remove_marked_folder(aside))
    log_line("[isolated] " + platform::utf8_of(aside) + " could not be removed; it stays marked for a later run");
  return {};
}

nlohmann::json isolated_status() {
  nlohmann::json status = nlohmann::json::object();
  status["base"] = stored_folder("baseDirPath");
  status["dir"] = platform::utf8_of(isolated_game_dir());
  status["enabled"] = store_get_bool("isolatedGame");
  // Asked of isolated_game_present, separately from the stored switch above, so the page gets the
  // two as distinct answers.
  status["ready"] = isolated_game_present();
  return status;
}

}  // namespace tolvane
