#include "platform/file_holders.hpp"

#include <cerrno>

namespace tolvane::platform {

bool may_be_held_by_another_program(const std::error_code& ec) { return surely_held_by_another_program(ec); }

bool surely_held_by_another_program(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == EBUSY || ec.value() == ETXTBSY);
}

// Linux locks nothing a rename or a write would meet here; nothing to name.
std::vector<std::string> programs_holding(const std::filesystem::path&) { return {}; }

}  // namespace tolvane::platform
