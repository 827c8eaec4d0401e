// Builds tiny PE32 / PE32+ images with one resource section holding a version resource, for the
// game executable's version and digest checks.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace tolvane::test {

struct PeSpec {
  bool pe32_plus = true;
  // Written into the fixed file information; nothing leaves the version data without a signature.
  std::optional<std::array<std::uint16_t, 4>> version = std::array<std::uint16_t, 4>{1, 6, 1170, 0};
  bool with_resources = true;      // false: the resource directory address is 0
  std::size_t version_offset = 0;  // extra bytes in the version data before the fixed information
  std::string trailer;             // bytes appended after the section (to vary size and content)
  // The whole version resource as given, in place of the one built from version (a full block
  // with its string tables, for readers that look past the fixed information).
  std::optional<std::string> version_data;
};

namespace pe_detail {
inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace pe_detail

// Offsets of the built image that tests poke at.
struct PeLayout {
  static constexpr std::size_t NT = 0x40;
  static constexpr std::size_t FILE_HEADER = NT + 4;
  static constexpr std::size_t OPTIONAL_HEADER = NT + 24;
  static constexpr std::size_t RAW = 0x200;    // file offset of the resource section
  static constexpr std::uint32_t VA = 0x1000;  // its virtual address
  static std::size_t optional_size(bool plus) { return plus ? 240 : 224; }
  static std::size_t section_table(bool plus) { return OPTIONAL_HEADER + optional_size(plus); }
  static std::size_t resource_rva_field(bool plus) { return OPTIONAL_HEADER + (plus ? 128 : 112); }
};

inline std::string build_pe(const PeSpec& pe_spec = {}) {
  using namespace pe_detail;
  std::string b(PeLayout::RAW, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 60, PeLayout::NT);
  std::memcpy(&b[PeLayout::NT], "PE\0\0", 4);
  put16(b, PeLayout::FILE_HEADER, pe_spec.pe32_plus ? 0x8664 : 0x14C);
  put16(b, PeLayout::NT + 6, 1);  // one section
  put16(b, PeLayout::NT + 20, static_cast<std::uint16_t>(PeLayout::optional_size(pe_spec.pe32_plus)));
  put16(b, PeLayout::OPTIONAL_HEADER, pe_spec.pe32_plus ? 0x20B : 0x10B);

  // The resource section: root (type 16) -> name (1) -> language (1033) -> data entry -> data.
  std::string rs;
  put16(rs, 14, 1);
  put32(rs, 16, 16);
  put32(rs, 20, 0x80000000u | 0x18);
  put16(rs, 0x18 + 14, 1);
  put32(rs, 0x18 + 16, 1);
  put32(rs, 0x18 + 20, 0x80000000u | 0x30);
  put16(rs, 0x30 + 14, 1);
  put32(rs, 0x30 + 16, 1033);
  put32(rs, 0x30 + 20, 0x48);
  const std::size_t data_at = 0x58;
  std::string data;
  put16(data, 2, 52);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < sizeof key / sizeof key[0]; ++i)
    put16(data, 6 + 2 * i, static_cast<std::uint16_t>(key[i]));
  data.resize(40 + pe_spec.version_offset, '\0');
  if (pe_spec.version) {
    const auto& v = *pe_spec.version;
    std::size_t f = data.size();
    put32(data, f, 0xFEEF04BDu);
    put32(data, f + 4, 0x00010000u);
    put32(data, f + 8, (static_cast<std::uint32_t>(v[0]) << 16) | v[1]);
    put32(data, f + 12, (static_cast<std::uint32_t>(v[2]) << 16) | v[3]);
    data.resize(f + 52, '\0');
  }
  put16(data, 0, static_cast<std::uint16_t>(data.size() & 0xFFFF));
  if (pe_spec.version_data) data = *pe_spec.version_data;
  put32(rs, 0x48, PeLayout::VA + data_at);
  put32(rs, 0x48 + 4, static_cast<std::uint32_t>(data.size()));
  rs.resize(data_at, '\0');
  rs += data;

  const std::size_t st = PeLayout::section_table(pe_spec.pe32_plus);
  std::memcpy(&b[st], ".rsrc\0\0\0", 8);
  put32(b, st + 8, static_cast<std::uint32_t>(rs.size()));
  put32(b, st + 12, PeLayout::VA);
  put32(b, st + 16, static_cast<std::uint32_t>(rs.size()));
  put32(b, st + 20, PeLayout::RAW);
  if (pe_spec.with_resources) {
    put32(b, PeLayout::resource_rva_field(pe_spec.pe32_plus), PeLayout::VA);
    put32(b, PeLayout::resource_rva_field(pe_spec.pe32_plus) + 4, static_cast<std::uint32_t>(rs.size()));
  }
  b.resize(PeLayout::RAW, '\0');
  b += rs;
  b += pe_spec.trailer;
  return b;
}

}  // namespace tolvane::test
