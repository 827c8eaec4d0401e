// The instance's downloads folder: finished downloads, Nexus file ids from ".meta" companions,
// downloads into it under a temporary name renamed when complete and verified, and digest checks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds DOWNLOAD_RETRY_WAIT{3};

struct DownloadedFile {
  std::string name;
  fs::path path;
  std::uint64_t size = 0;
};

// False for companions and unfinished downloads (".meta", ".part", ".unfinished" and the like).
bool is_finished_download_name(const std::string& name);
std::vector<DownloadedFile> list_finished_downloads();
std::optional<std::string> find_download_by_file_id(std::int64_t file_id);
// Every download named by the Nexus file id in its ".meta" companion (the first in listing order
// when two name the same id), from one listing of the folder.
std::unordered_map<std::int64_t, std::string> downloads_by_file_id();
// What a download into the downloads folder came to.
struct ArchiveDownload {
  enum class Outcome { Ok, BadName, Failed, Mismatch };
  Outcome outcome = Outcome::Failed;
  std::string error;   // with Failed: the download's own message
  bool past_limit = false;  // with Failed: the host sent more than the limit (never asked again)
  fs::path path;       // with Ok: the file under its name
  std::string digest;  // with Ok: its SHA-256, lower-case hex
  // A file of the player's that stood under the name and was moved aside, told for the run's
  // notices (with Failed too, when it could not be moved back), and each entry so moved (the file,
  // its ".meta"), from where to where
  std::optional<std::string> notice;
  std::vector<std::pair<fs::path, fs::path>> moved;
};
// Downloads url into the downloads folder as file_name (one plain component, else BadName): the
// body goes to one temporary name of the launcher's own beside it (which no listing counts as
// finished, and the sweep takes once a killed run left it), one retry after DOWNLOAD_RETRY_WAIT
// when the transfer fails (not when the body passed its limit), is checked against expected_sha256 when one is given (an empty one
// never matches) and only then takes file_name. Without an expected digest every body is
// accepted. Whatever stands under file_name then is the player's unless it is a file of the very
// same content: it is moved aside to "<stem> (player's copy).<ext>" (numbered from 2 when taken),
// logged and told in `notice`, never overwritten; when it cannot be moved the download fails and
// it stays. A body that fails its check moves nothing. A fixed partial name would be Mod
// Organizer 2's own ("<name>.unfinished"), and removing it would cut its download short.
// progress gets received and total bytes; a body past limit fails the transfer (download_to_file).
ArchiveDownload download_to_downloads(const std::string& url, const std::string& file_name,
                                      const Headers& headers, const ProgressFn& progress,
                                      const std::optional<std::string>& expected_sha256,
                                      const DownloadLimit& limit);
// Drops from the record of the launcher's own downloads every file of dir no longer there, so that
// it describes only what the launcher left in the folder; the entries of other folders stay as
// they are, and the record goes once it names no file at all.
void forget_gone_downloads(const fs::path& dir);
bool file_hash_matches(const fs::path& path, const std::string& expected);
// ASCII case-insensitive digest comparison; an empty expected digest never matches.
bool digest_equals(const std::string& actual, const std::string& expected);

}  // namespace tolvane
