// The instance's downloads folder: finished downloads, Nexus file ids from ".meta" companions,
// downloads into it under a temporary name renamed when complete, and digest checks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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
// Downloads url into the downloads folder as file_name (one plain component), reusing an existing
// file of that name; one retry after DOWNLOAD_RETRY_WAIT. progress gets received and total bytes.
Result<std::string> download_to_downloads(const std::string& url, const std::string& file_name,
                                          const Headers& headers, const ProgressFn& progress);
bool file_hash_matches(const fs::path& path, const std::string& expected);
// ASCII case-insensitive digest comparison; an empty expected digest never matches.
bool digest_equals(const std::string& actual, const std::string& expected);

}  // namespace tolvane
