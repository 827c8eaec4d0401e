// Archive acquisition: makes every archive the install still needs available as a file in the
// instance's downloads folder (already there by Nexus file id, by name or by content; downloaded
// from its URL or, for premium players, from Nexus Mods), and queues the rest for the player.
// Every download lands under a temporary name and takes the archive's name only once verified.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/install_plan.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Goes through the ArchiveRecords of archives (plan order) whose id text is in needed: located
// ones go into located (id -> path), Nexus archives that cannot be fetched automatically into
// manual (taken from the list, which the caller may give up: a large plan's records are then
// never held twice). An error (download failure, digest mismatch, no source) ends the install.
// A host that sends more than the record's `size` (where it gives one) fails that download.
// A download failure that ends the install names the archive and the mods of users that need it
// (archive id -> mod names, as archive_users gives them). A file of the player's that a download
// moved aside from an archive's name is told in notices, however the acquisition ends. A file
// under the archive's name is used only when its digest is the archive's. A file moved aside keeps
// every archive found in it located where it went. Each archive found in the folder rather than
// fetched goes into found (id -> its digest, lower case), for a check again before extraction.
using ArchiveUsers = std::map<std::string, std::vector<std::string>>;
Status acquire_archives(nlohmann::json archives, const std::set<std::string>& needed,
                        std::map<std::string, fs::path>& located, std::vector<nlohmann::json>& manual,
                        std::vector<std::string>& notices, const ArchiveUsers& users = {},
                        std::map<std::string, std::string>* found = nullptr);
// Archive id -> the names of the mods whose files come from it, in the mods' order.
ArchiveUsers archive_users(const std::vector<PlanMod>& mods);

// stem-modId-fileId.ext of a Nexus archive record (".zip" when the name has no extension).
std::string nexus_archive_file_name(const nlohmann::json& record);

// Downloads url into the downloads folder under file_name: the body goes to a temporary name
// beside it (one retry after 3 seconds), is checked against expected_sha256 and only then takes
// file_name, a file of the player's that stood there moved aside (download_to_downloads) and told
// in notices, on failure too. A digest that differs gives mismatch_message and leaves nothing
// behind; an empty expected digest never matches. A body past cap bytes fails the download.
Result<fs::path> download_verified(const std::string& url, const std::string& file_name,
                                   const Headers& headers, const std::string& label,
                                   const std::string& expected_sha256, const std::string& mismatch_message,
                                   std::uint64_t cap, std::vector<std::string>& notices);

// The same download for an archive whose digest nobody has pinned yet (trust on first use): the
// body is accepted as it is; the caller records the digest it returns and pins later copies to it.
Result<std::pair<fs::path, std::string>> download_unpinned(const std::string& url,
                                                           const std::string& file_name,
                                                           const std::string& label, std::uint64_t cap,
                                                           std::vector<std::string>& notices);

// Download progress of a mod or SKSE archive as install:progress ("mods"): percent and megabytes
// when the total is known, megabytes alone otherwise.
void report_download_progress(const std::string& label, std::uint64_t received, std::uint64_t total);
// A finished progress message of the Mod Organizer 2 download, as install:progress ("download").
void download_progress_cb(const std::string& message);

}  // namespace tolvane
