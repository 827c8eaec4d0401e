/*
 * Decides whether programs may be started from the base folder and the game copy: their paths must
 * fit the system's length limits, and their folders and files must be the player's and closed to
 * other accounts. check_program_folder is the common judgement; making a folder and checking the
 * copy's programs both go through it first. What the platform layer reports becomes a translated
 * refusal, and success means there is nothing to tell the player. Moving an entry aside is a
 * separate step: check_copy_programs only names the folder for it in its refusal.
 */
#include "core/program_folders.hpp"

#include <algorithm>
#include <cstdint>

#include "core/events.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/place_chain.hpp"
#include "platform/program_folder.hpp"

namespace tolvane {

namespace {

// Each program the launch starts, by its working folder and its own path below the base folder:
// Mod Organizer 2 from the base folder, the loader from the copy (Mod Organizer 2 starts it
// there, as the launch does without it), the link handler that the system starts.
struct Start {
  // Relative to the base folder; "" stands for the base folder itself.
  const char* working_folder;
  const char* program;
};
// When several starts are too long, the earliest in this list is the one reported, so the order
// decides which path the player sees.
constexpr Start kStarts[] = {
    {"", "ModOrganizer.exe"},
    {"skyrim", "skyrim/skse64_loader.exe"},
    {"skyrim", "skyrim/SkyrimSE.exe"},
    {"", "nxmhandler.exe"},
};

// Appends part by part, so the forward slashes in kStarts become the system's own separators and
// an empty relative path returns base unchanged. Appending "" directly would add a trailing
// separator, and with it a character to the measured length.
fs::path below(const fs::path& base, const char* relative) {
  fs::path out = base;
  for (const fs::path& part : platform::path_from_utf8(relative)) out /= part;
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + ("“" + name + "”");
  return out;
}

}  // namespace

// Only base is measured; named, when given, is what the player typed, and it changes just the
// folder shown and the length advised. Returns nothing when every start fits.
std::optional<std::string> launch_length_problem(const fs::path& base, const fs::path& named) {
  const platform::LaunchLimits limits = platform::launch_limits();
  const std::size_t base_length = platform::launch_path_length(base);
  const fs::path& shown = named.empty() ? base : named;
  // What the base folder adds to the named one (its "Tolvane"), which the named one must leave room for.
  const std::size_t added = named.empty() ? 0 : base_length - std::min(base_length, platform::launch_path_length(named));
  // The longest base folder every start still fits in, for the advice; the first start that does
  // not fit, for the reason.
  std::size_t most = SIZE_MAX;
  std::optional<MessageParams> problem;
  const char* problem_key = nullptr;
  for (const Start& start : kStarts) {
    const fs::path program = below(base, start.program);
    const fs::path folder = below(base, start.working_folder);
    const std::size_t program_length = platform::launch_path_length(program);
    const std::size_t folder_length = platform::launch_path_length(folder);
    // The brackets hold what a start adds below the base folder, so the rest of the limit is left
    // for the base. With a limit of 259 and 25 characters added, 234 remain.
    most = std::min({most, limits.working_folder - (folder_length - base_length),
                     limits.program - (program_length - base_length)});
    // The loop goes on after the first problem because most must still take in the remaining
    // starts.
    if (problem) continue;
    const bool long_program = program_length > limits.program;
    if (!long_program && folder_length <= limits.working_folder) continue;
    problem_key = long_program ? "folder.tooLongProgram" : "folder.tooLongFolder";
    problem = MessageParams{{"dir", platform::utf8_of(shown)},
                            {"path", platform::utf8_of(long_program ? program : folder)},
                            {"length", std::to_string(long_program ? program_length : folder_length)},
                            {"limit", std::to_string(long_program ? limits.program : limits.working_folder)}};
  }
  if (!problem) return std::nullopt;
  // The advice is for the folder the player types, so the part added to it comes off: a named
  // folder of 22 and a base of 30 give added 8, and a most of 234 is told as 226. The inner min
  // keeps the unsigned subtraction from wrapping.
  problem->emplace_back("most", std::to_string(most - std::min(most, added)));
  return translate(problem_key, *problem);
}

// A missing folder passes, so callers can use this before the folder is made. Refusals about
// ownership or access name the judged folder, which after a link is its target, since that is
// where the player has to change something.
Status check_program_folder(const fs::path& dir) {
  const std::string shown = platform::utf8_of(dir);
  std::error_code ec;
  platform::PlaceChain chain;
  fs::path judged = dir;
  platform::OwnFolderLook look = platform::look_at_own_folder(judged, ec, &chain);
  if (look == platform::OwnFolderLook::Link) {
    // A base folder or copy kept on another drive through a link is judged where the link leads.
    if (std::optional<fs::path> target = platform::resolve_links(dir)) {
      judged = *target;
      // The second look overwrites ec and chain, so the messages below describe the target. A
      // result that is still Link is refused as not a folder, not followed again.
      look = platform::look_at_own_folder(judged, ec, &chain);
    } else {
      return fail(translate("programFolder.notFolder", {{"dir", shown}}));
    }
  }
  switch (look) {
    case platform::OwnFolderLook::Usable:
    case platform::OwnFolderLook::Missing:
      return {};
    case platform::OwnFolderLook::Link:
    case platform::OwnFolderLook::NotAFolder:
      return fail(translate("programFolder.notFolder", {{"dir", shown}}));
    case platform::OwnFolderLook::ThroughFile:
      return fail(translate("programFolder.throughFile", {{"dir", shown}, {"file", platform::utf8_of(chain.blocking)}}));
    case platform::OwnFolderLook::OtherOwner:
      return fail(translate(system_key("programFolder.otherOwner"), {{"dir", platform::utf8_of(judged)}}));
    case platform::OwnFolderLook::OpenToOthers: {
      if (!kWindowsSystem)
        return fail(translate("programFolder.openToOthersLinux", {{"dir", platform::utf8_of(judged)}}));
      const auto others = platform::folder_other_writers(judged);
      // When the accounts can't be listed, or the list is empty, the message speaks of everyone.
      const std::string who = others && !others->empty() ? joined(*others) : translate("dataFolder.whoEveryone");
      return fail(translate("programFolder.openToOthers", {{"dir", platform::utf8_of(judged)}, {"who", who}}));
    }
    case platform::OwnFolderLook::OpenAbove:
      return fail(translate("programFolder.openAboveLinux", {{"dir", platform::utf8_of(judged)},
                                                             {"above", platform::utf8_of(chain.blocking)},
                                                             {"who", who_may_change(chain)}}));
    case platform::OwnFolderLook::Failed:
      break;
  }
  return fail(translate("programFolder.lookFailed", {{"dir", shown}, {"error", ec.message()}}));
}

// Only the first three names are kept, to hold the message short, while count_ goes on counting:
// five entries read as three names and "2" more.
void NamedEntries::add(std::string shown) {
  if (first_.size() < 3) first_.push_back(std::move(shown));
  ++count_;
}

std::string NamedEntries::text() const {
  std::string out = joined(first_);
  if (count_ > first_.size())
    out += translate("programFolder.andMore", {{"count", std::to_string(count_ - first_.size())}});
  return out;
}

fs::path moved_aside_dir() { return base_dir() / "Moved aside (other accounts)"; }

// Renames the entry into the folder for moved entries and returns its new path relative to the
// base folder, with forward slashes. Nothing already there is replaced: a taken name gets a number
// after its extension, so a third "SkyrimSE.exe" becomes "SkyrimSE.exe (3)".
Result<std::string> move_aside(const fs::path& entry) {
  const fs::path aside = moved_aside_dir();
  const auto not_moved = [&](const std::error_code& ec) {
    return fail(translate(system_key("programFolder.notMovedAside"),
                          {{"entry", platform::utf8_of(entry)},
                           {"aside", platform::utf8_of(aside)},
                           {"error", file_error_text(entry, ec)}}));
  };
  std::error_code ec;
  if (!platform::make_player_folders(aside, ec)) return not_moved(ec);
  const std::string name = platform::utf8_of(entry.filename());
  for (int n = 1; n < 1000; ++n) {
    const std::string free_name = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    const fs::path target = aside / platform::path_from_utf8(free_name);
    if (platform::seen_entry_type(target) != platform::EntryType::None) continue;
    if (!platform::rename_path(entry, target, ec)) return not_moved(ec);
    return platform::generic_utf8_of(target.lexically_relative(base_dir()));
  }
  // Every name up to "(999)" is taken, so no system call has failed and the error has to be made
  // here.
  return not_moved(std::make_error_code(std::errc::file_exists));
}

// Fixed English wording for the log line; an empty who falls back to a general phrase.
std::string hold_text(const platform::JudgedEntry& entry) {
  switch (entry.hold) {
    case platform::EntryHold::Players:
      return "the player's";
    case platform::EntryHold::Link:
      return "a link";
    case platform::EntryHold::OtherOwner:
      return "owned by " + (entry.who.empty() ? std::string("another account") : entry.who);
    case platform::EntryHold::OpenToOthers:
      return "open to " + (entry.who.empty() ? std::string("every account") : entry.who);
  }
  return {};
}

// Both programs are looked at before refusing, so one message names all that is wrong.
Status check_copy_programs(const fs::path& game) {
  if (Status folder = check_program_folder(game); !folder) return folder;
  NamedEntries bad;
  for (const char* program : {"skse64_loader.exe", "SkyrimSE.exe"}) {
    const fs::path file = game / program;
    std::error_code ec;
    const auto judged = platform::judge_entry(file, ec);
    if (!judged) {
      // A program that isn't there is no refusal here; any other failure to look stops the check,
      // as nothing is then known about the file.
      if (platform::is_no_entry(ec)) continue;
      return fail(translate("programFolder.lookFailed", {{"dir", platform::utf8_of(file)}, {"error", ec.message()}}));
    }
    // Ownership alone is not enough: a folder bearing the program's name is refused too.
    if (judged->hold == platform::EntryHold::Players && judged->stamp.kind == platform::EntryKind::regular) continue;
    log_line("[launch] " + platform::utf8_of(file) + " is " + hold_text(*judged) + " - not started");
    bad.add(program);
  }
  if (bad.empty()) return {};
  return fail(translate("programFolder.copyProgramsNotPlayers",
                        {{"dir", platform::utf8_of(game)}, {"entries", bad.text()},
                         {"aside", platform::utf8_of(moved_aside_dir())}}));
}

// Judged before, so nothing is made below a refused place, and again after, so success rests on
// the folder as it now stands.
Status make_program_folder(const fs::path& dir) {
  if (Status judged = check_program_folder(dir); !judged) return judged;
  std::error_code ec;
  if (!platform::make_player_folders(dir, ec)) {
    // The folders above may have changed since the look: judged again, for what stands there.
    if (Status judged = check_program_folder(dir); !judged) return judged;
    return fail(translate("programFolder.notMade", {{"dir", platform::utf8_of(dir)}, {"error", ec.message()}}));
  }
  return check_program_folder(dir);
}

}  // namespace tolvane
