// Tiny unsigned programs carrying a full version resource (the fixed information and the string
// table Explorer shows), as an update installer carries one.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../game/pe_fixture.hpp"

namespace tolvane::test {

namespace version_detail {
inline void pad4(std::string& b) {
  while (b.size() % 4) b.push_back('\0');
}
inline void put_utf16(std::string& b, const std::u16string& text) {
  for (char16_t c : text) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  b.push_back('\0');
  b.push_back('\0');
}
// One block: wLength, wValueLength, wType, the key, padding, the value, padding, the children.
inline std::string block(const std::u16string& key, const std::string& value, std::uint16_t value_length,
                         std::uint16_t type, const std::vector<std::string>& children) {
  std::string b(6, '\0');
  put_utf16(b, key);
  pad4(b);
  b += value;
  for (const std::string& child : children) {
    pad4(b);
    b += child;
  }
  pe_detail::put16(b, 0, static_cast<std::uint16_t>(b.size()));
  pe_detail::put16(b, 2, value_length);
  pe_detail::put16(b, 4, type);
  return b;
}
}  // namespace version_detail

struct InstallerVersion {
  std::array<std::uint16_t, 4> product_version{3, 0, 8, 0};
  // ProductName per translation (language, code page); none: no string table at all.
  std::vector<std::pair<std::array<std::uint16_t, 2>, std::u16string>> names = {
      {{0x0409, 0x04B0}, u"Tolvane Launcher"}};
  // FileDescription in every translation; empty: none.
  std::u16string description = u"Tolvane Launcher Setup";
};

// The VS_VERSIONINFO block.
inline std::string version_resource(const InstallerVersion& v) {
  using namespace version_detail;
  std::string fixed;
  pe_detail::put32(fixed, 0, 0xFEEF04BDu);
  pe_detail::put32(fixed, 4, 0x00010000u);
  const std::uint32_t ms = (static_cast<std::uint32_t>(v.product_version[0]) << 16) | v.product_version[1];
  const std::uint32_t ls = (static_cast<std::uint32_t>(v.product_version[2]) << 16) | v.product_version[3];
  pe_detail::put32(fixed, 8, ms);  // file version
  pe_detail::put32(fixed, 12, ls);
  pe_detail::put32(fixed, 16, ms);  // product version
  pe_detail::put32(fixed, 20, ls);
  pe_detail::put32(fixed, 24, 0x3F);
  pe_detail::put32(fixed, 32, 0x40004);  // VOS_NT_WINDOWS32
  pe_detail::put32(fixed, 36, 1);        // VFT_APP
  fixed.resize(52, '\0');

  std::vector<std::string> children;
  if (!v.names.empty()) {
    std::vector<std::string> tables;
    std::string translations;
    for (const auto& [lang, name] : v.names) {
      static constexpr char16_t hex[] = u"0123456789abcdef";
      std::u16string key;
      for (std::uint16_t part : lang)
        for (int shift = 12; shift >= 0; shift -= 4) key += hex[(part >> shift) & 15];
      auto entry = [](const std::u16string& field, const std::u16string& text) {
        std::string value;
        put_utf16(value, text);
        return block(field, value, static_cast<std::uint16_t>(text.size() + 1), 1, {});
      };
      std::u16string version_text;
      for (std::size_t i = 0; i < 4; ++i) {
        if (i) version_text += u'.';
        for (char c : std::to_string(v.product_version[i])) version_text += static_cast<char16_t>(c);
      }
      std::vector<std::string> strings = {entry(u"ProductName", name),
                                          entry(u"ProductVersion", version_text)};
      if (!v.description.empty()) strings.push_back(entry(u"FileDescription", v.description));
      tables.push_back(block(key, "", 0, 1, strings));
      pe_detail::put16(translations, translations.size(), lang[0]);
      pe_detail::put16(translations, translations.size(), lang[1]);
    }
    children.push_back(block(u"StringFileInfo", "", 0, 1, tables));
    children.push_back(
        block(u"VarFileInfo", "", 0, 1,
              {block(u"Translation", translations, static_cast<std::uint16_t>(translations.size()), 0, {})}));
  }
  return block(u"VS_VERSION_INFO", fixed, 52, 0, children);
}

// A program whose version resource is v's; with_resource false: one with no version resource.
inline std::string installer_program(const InstallerVersion& v, bool with_resource = true) {
  PeSpec program;
  program.with_resources = with_resource;
  program.version_data = version_resource(v);
  return build_pe(program);
}

}  // namespace tolvane::test
