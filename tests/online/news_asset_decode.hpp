// Reads an asset-protocol address back into the path it names, the way the shell's protocol does.
#pragma once
#include <string>

namespace tolvane::test {

inline std::string decode_asset_address(const std::string& address) {
  const std::string prefix = "http://asset.localhost/";
  if (address.rfind(prefix, 0) != 0) return "";
  std::string out;
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
  for (std::size_t i = prefix.size(); i < address.size(); ++i) {
    if (address[i] == '%' && i + 2 < address.size()) {
      out += static_cast<char>(hex(address[i + 1]) * 16 + hex(address[i + 2]));
      i += 2;
    } else {
      out += address[i];
    }
  }
  return out;
}

}  // namespace tolvane::test
