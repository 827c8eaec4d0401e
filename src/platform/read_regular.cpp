/*
 * Reads a whole file into a string under a byte limit. The two entry points differ only in the
 * opener they call; both hand the opened file to one loop.
 */
#include "platform/safe_read.hpp"

namespace tolvane::platform {

namespace {

std::optional<std::string> read_whole(File file, std::uint64_t max_bytes, std::string* error,
                                      std::error_code* code = nullptr) {
  // The opener has already filled *error and *code.
  if (!file.is_open()) return std::nullopt;
  auto too_large = [&] {
    if (error) *error = "is larger than " + std::to_string(max_bytes) + " bytes";
    return std::nullopt;
  };
  // The size only allows an early refusal: a file of exactly max_bytes passes, and an unknown size
  // is left to the loop's own check.
  const auto size = file.size();
  if (size && *size > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(size.value_or(0)));
  char buf[65536];
  for (;;) {
    const std::int64_t n = file.read(buf, sizeof buf);
    // A failed read drops what was gathered, so no caller gets part of a file.
    if (n < 0) {
      if (error) *error = file.error().message();
      if (code) *code = file.error();
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             bool follow_link, std::string* error, std::error_code* code) {
  // Cleared first, so that a refusal for size does not leave an earlier call's code standing.
  if (code) code->clear();
  return read_whole(open_regular_file(path, follow_link, error, code), max_bytes, error, code);
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::string* error, std::error_code* code) {
  if (code) code->clear();
  return read_whole(open_own_file(path, OwnFileUse::Read, error, code), max_bytes, error, code);
}

}  // namespace tolvane::platform
