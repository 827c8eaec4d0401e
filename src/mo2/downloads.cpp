#include "mo2/downloads.hpp"

#include <re2/re2.h>

#include <optional>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace {
constexpr std::uintmax_t META_LIMIT = 1u << 20;
}

bool digest_equals(const std::string& actual, const std::string& expected) {
  return !expected.empty() && actual.size() == expected.size() && iequals_ascii(actual, expected);
}

bool is_finished_download_name(const std::string& name) {
  static const RE2 partial("(?i)\\.(meta|unfinished|part|tmp|crdownload|download)$");
  return !RE2::PartialMatch(name, partial);
}

std::vector<DownloadedFile> list_finished_downloads() {
  std::vector<DownloadedFile> out;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(mo2_downloads_dir(), ec)) {
    if (platform::target_type(entry) != platform::EntryType::File) continue;
    const std::string name = platform::utf8_of(entry.path.filename());
    if (!is_finished_download_name(name)) continue;
    const auto size = platform::file_size(entry.path);
    if (!size) continue;
    out.push_back({name, entry.path, *size});
  }
  return out;
}

std::unordered_map<std::int64_t, std::string> downloads_by_file_id() {
  static const RE2 pattern("(?im)^fileID[ \\t]*=[ \\t]*(\\d+)");
  std::unordered_map<std::int64_t, std::string> out;
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    const std::string name = platform::utf8_of(entry.path.filename());
    const std::string lower = to_lower_ascii(name);
    if (lower.ends_with(".meta") || lower.ends_with(".unfinished")) continue;
    const fs::path meta = dir / platform::path_from_utf8(name + ".meta");
    if (const auto size = platform::file_size(meta); !size || *size > META_LIMIT) continue;
    const auto text = read_file(meta);
    if (!text) continue;
    std::int64_t id = 0;
    if (!RE2::PartialMatch(text.value(), pattern, &id)) continue;
    out.emplace(id, name);
  }
  return out;
}

std::optional<std::string> find_download_by_file_id(std::int64_t file_id) {
  auto all = downloads_by_file_id();
  const auto it = all.find(file_id);
  if (it == all.end()) return std::nullopt;
  return std::move(it->second);
}

ArchiveDownload download_to_downloads(const std::string& url, const std::string& file_name,
                                      const Headers& headers, const ProgressFn& progress,
                                      const std::optional<std::string>& expected_sha256) {
  using Outcome = ArchiveDownload::Outcome;
  if (!is_single_component(file_name)) return {Outcome::BadName, {}, {}, {}};
  const fs::path dir = mo2_downloads_dir();
  std::error_code ec;
  platform::make_folders(dir, ec);
  const fs::path target = dir / platform::path_from_utf8(file_name);
  // The body is checked under its temporary name: a wrong one never takes the archive's name.
  bool whole = false;
  bool mismatch = false;
  std::string digest;
  const DownloadCheck check = [&](const fs::path& temp) -> Status {
    whole = true;
    auto taken = file_sha256_hex(temp);
    if (taken && (!expected_sha256 || digest_equals(taken.value(), *expected_sha256))) {
      digest = to_lower_ascii(taken.value());
      return {};
    }
    if (!taken && !expected_sha256) return taken.error();
    mismatch = true;
    return fail("the digest differs");
  };
  Status got = download_to_file(url, target, headers, progress, check);
  // Only the transfer is tried again: a body that came whole stays what it was.
  if (!got && !whole) {
    log_line("[mo2] download failed (" + got.error().message + "), retrying: " + redact_url(url));
    sleep_for(DOWNLOAD_RETRY_WAIT);
    got = download_to_file(url, target, headers, progress, check);
  }
  if (mismatch) return {Outcome::Mismatch, {}, {}, {}};
  if (!got) return {Outcome::Failed, got.error().message, {}, {}};
  return {Outcome::Ok, {}, target, std::move(digest)};
}

bool file_hash_matches(const fs::path& path, const std::string& expected) {
  const auto digest = file_sha256_hex(path);
  return digest && digest_equals(digest.value(), expected);
}

}  // namespace tolvane
