#include "platform/installer_check.hpp"

#include <cctype>

namespace tolvane::platform {

bool is_publisher_thumbprint(std::string_view text) {
  if (text.size() != 64 || text == LAUNCHER_PUBLISHER_PLACEHOLDER) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> launcher_publishers() {
  std::vector<std::string> out;
  const std::string_view all = LAUNCHER_PUBLISHERS_CONFIGURED;
  std::size_t from = 0;
  while (from <= all.size()) {
    std::size_t cut = all.find_first_of(",;", from);
    if (cut == std::string_view::npos) cut = all.size();
    std::string_view value = all.substr(from, cut - from);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (!value.empty()) out.emplace_back(value);
    from = cut + 1;
  }
  return out;
}

}  // namespace tolvane::platform
