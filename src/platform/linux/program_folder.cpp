#include "platform/program_folder.hpp"

#include "platform/files.hpp"

namespace tolvane::platform {

bool make_player_folders(const fs::path& dir, std::error_code& ec) { return make_private_folders(dir, ec); }

std::optional<std::vector<std::string>> folder_other_writers(const fs::path&) {
  return std::vector<std::string>{};
}

}  // namespace tolvane::platform
