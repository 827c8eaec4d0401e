#include "platform/program_folder.hpp"

#include "platform/files.hpp"

namespace tolvane::platform {

namespace {

#ifndef _WIN32
// UTF-16 units of UTF-8 text: one per code point, two past U+FFFF (a four-byte sequence).
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}
#endif

constexpr std::size_t kMaxPath = 260;

}  // namespace

LaunchLimits launch_limits() { return {kMaxPath - 2, kMaxPath - 1}; }

std::size_t launch_path_length(const fs::path& path) {
#ifdef _WIN32
  return path.native().size();
#else
  return 2 + utf16_units(utf8_of(path));
#endif
}

}  // namespace tolvane::platform
