// Every archive extraction and look into an archive runs the 7-Zip command-line tool as a child
// process: the extraction with its progress and deadline, the cached listings, and the parser of
// the technical ("-slt") listing.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds SEVEN_ZIP_TIMEOUT{600};
inline constexpr std::chrono::seconds SEVEN_ZIP_READ_WAIT{5};
inline constexpr std::chrono::seconds SEVEN_ZIP_LIST_TIMEOUT{60};

// $TOLVANE_7Z when set, else resources/7zip/7z(.exe) beside the program, else 7zz or 7z on PATH.
std::optional<fs::path> seven_zip_path();

using PercentFn = std::function<void(std::uint32_t pct)>;

// Extracts archive into dest (created by the caller). Afterwards dest is walked: a symbolic link
// anywhere below it is removed and fails the extraction (an archive never plants a link).
Status extract_with_seven_zip(const fs::path& archive, const fs::path& dest, const PercentFn& progress);
// The system's reason in 7-Zip's standard error, if it names one: in the Linux tool's words
// ("errno=28 : No space left on device" gives "No space left on device") or in the Windows
// tool's, which give the system's own text ("System ERROR:" and the text on the next line).
std::optional<std::string> seven_zip_system_error(const std::string& err);

// 7-Zip's plain listing (technical=false) or technical listing (true), cached by path, kind, size
// and modification time; nothing on any failure.
std::optional<std::string> list_archive(const fs::path& archive, bool technical);
void archive_listing_cache_reset_for_tests();
// Tests: how long one read of 7-Zip's output waits before the deadline is looked at again.
void seven_zip_set_read_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

struct SltRecord {
  std::string entry_path;  // "/"-separated
  std::uint64_t entry_size = 0;
};
std::vector<SltRecord> parse_slt_listing(const std::string& text);
std::optional<SltRecord> parse_slt_record(const std::string& block);
std::optional<std::string> slt_field(const std::string& block, const std::string& key);

// The last "(\d+)%" of one output chunk, when one fits 32 bits.
std::optional<std::uint32_t> last_percentage(const std::string& chunk);

}  // namespace tolvane
