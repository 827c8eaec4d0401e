/*
 * Extracts archives into folders of their own under .x and puts single planned files under a
 * destination root. extract_archive_staged records each folder in context.extracted, and
 * place_mod_file looks archives up in a map of that shape, so an archive has to be staged before a
 * file is placed from it. A kept entry needs no archive, only the root of the previous install. In
 * both functions the last step makes the result count: the .complete mark for an extraction, the
 * rename for a file from an archive.
 */
#include "mo2/placement.hpp"

#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "mo2/downloads.hpp"
#include "mo2/mod_names.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

std::string folder_in_the_way() { return std::make_error_code(std::errc::is_a_directory).message(); }

}  // namespace

// Stops at the first failure. The ids handled before it stay in context.extracted, so a repeated
// call passes over them.
Status extract_archive_staged(InstallContext& context, const std::vector<std::string>& archive_ids,
                              const PercentFn& progress) {
  for (const auto& id : archive_ids) {
    if (context.extracted.count(id)) continue;
    auto located = context.located.find(id);
    if (located == context.located.end()) return fail(translate("installer.notDownloaded", {{"id", id}}));
    // The id names a folder under .x: one plain component, or nothing is made or removed for it.
    if (!is_single_component(id)) return fail(translate("installer.notDownloaded", {{"id", id}}));
    const fs::path staging = mo2_staging_root() / platform::path_from_utf8(id);
    std::error_code ec;
    // An extraction that carries the mark is reused as it stands, even one from an earlier run;
    // without the mark, whatever is there is discarded and extracted again.
    if (!platform::seen_plain_file(staging / ".complete")) {
      if (platform::seen_entry(staging)) {
        log_line("[mo2] discarding incomplete extraction of " + id);
        remove_tree(staging);
      }
      // Only an id listed in context.found is hashed, and a digest that cannot be computed is
      // refused like one that differs. The check precedes make_folders, so a changed archive
      // leaves no new folder behind.
      if (auto want = context.found.find(id); want != context.found.end()) {
        const auto digest = cached_file_hash(located->second);
        if (!digest || !digest_equals(digest.value(), want->second))
          return fail(translate("installer.archiveChanged",
                                {{"file", platform::utf8_of(located->second.filename())}, {"id", id}}));
      }
      platform::make_folders(staging, ec);
      if (ec) return fail(ec.message());
      if (auto st = extract_with_seven_zip(located->second, staging, progress); !st) return st;
      // Written only after the extraction succeeded: a run that ends earlier leaves no mark, and
      // the next one starts this archive afresh.
      if (auto marked = write_file_atomic(staging / ".complete", ""); !marked) return marked;
    }
    context.extracted[id] = staging;
  }
  return {};
}

Status place_mod_file(const PlanFile& entry, const fs::path& dest_root,
                      const std::map<std::string, fs::path>& extracted, const std::optional<fs::path>& keep_root) {
  auto target = join_checked(dest_root, entry.to);
  if (!target) return fail(target.error().message);
  std::error_code ec;
  platform::make_folders(target.value().parent_path(), ec);
  if (ec) return fail(ec.message());

  // A file is never placed by removing a folder: the player's Data\Scripts or the whole Data
  // folder could stand where a bad entry points.
  if (platform::seen_plain_folder(target.value())) return fail(folder_in_the_way());

  if (entry.keep) {
    // Used in messages only: the full path in the previous install when there is one, else the
    // entry's relative path.
    const std::string shown =
        keep_root ? platform::utf8_of(*keep_root / platform::path_from_utf8(entry.to)) : entry.to;
    if (!keep_root) return fail(translate("mo2.keepFailed", {{"path", shown}, {"error", "no previous install"}}));
    auto kept = join_checked(*keep_root, entry.to);
    if (!kept) return fail(translate("mo2.keepFailed", {{"path", shown}, {"error", kept.error().message}}));
    // In direct mode both roots are the same and the file is already in place. This return must
    // stay ahead of the removal below, which would otherwise delete the very file to be kept.
    if (kept.value() == target.value()) return {};
    if (!platform::seen_plain_file(kept.value())) {
      return fail(translate("mo2.keepFailed", {{"path", shown}, {"error", "not a regular file"}}));
    }
    // A hard link cannot be made over an existing name, so the old target goes first. The link
    // shares the kept file's data instead of copying it; where none can be made, as between two
    // volumes, the file is copied.
    platform::remove_entry(target.value(), ec);
    platform::make_hard_link(kept.value(), target.value(), ec);
    if (ec) {
      if (auto copied = copy_file_atomic(kept.value(), target.value()); !copied)
        return fail(translate("mo2.keepFailed", {{"path", shown}, {"error", copied.error().message}}));
    }
    return {};
  }

  const std::string& id = entry.archive;
  auto staging = extracted.find(id);
  if (staging == extracted.end()) return fail(translate("mo2.notExtracted", {{"archive", id}}));
  auto source = join_checked(staging->second, entry.from);
  if (!source) return fail(source.error().message);
  if (!platform::seen_plain_file(source.value())) {
    return fail(translate("mo2.notInArchive", {{"file", entry.from}, {"archive", id}}));
  }
  // Assembled beside the target and checked before it replaces anything. Not flushed file by
  // file: a mod can hold thousands, and the next run's check finds one that a crash cut short.
  auto copied = copy_to_temp_beside(source.value(), target.value(), /*flush=*/false);
  if (!copied) return fail(copied.error().message);
  const fs::path& temp = copied.value();
  // The field is a JSON value; when it is not a string there is no digest to compare and the copy
  // is placed unchecked.
  if (entry.sha256.is_string()) {
    // The temporary copy is hashed, not the staged source, so damage done while copying is noticed
    // too.
    const auto digest = file_sha256_hex(temp);
    if (!digest || !digest_equals(digest.value(), entry.sha256.get<std::string>())) {
      std::error_code rm;
      platform::remove_entry(temp, rm);
      if (!digest) return fail(digest.error().message);
      return fail(translate("mo2.hashMismatch", {{"file", entry.to}}));
    }
  }
  platform::rename_path(temp, target.value(), ec);
  if (ec) {
    // A separate error code, so that the rename's reason in ec survives the clean-up for the
    // message.
    std::error_code rm;
    platform::remove_entry(temp, rm);
    return fail(file_error_text(target.value(), ec));
  }
  return {};
}

}  // namespace tolvane
