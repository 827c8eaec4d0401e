#include "platform/program_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/linux/owners.hpp"

namespace tolvane::platform {

bool make_player_folders(const fs::path& dir, std::error_code& ec) { return make_private_folders(dir, ec); }

std::optional<std::string> other_owner_of(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid() || st.st_uid == 0) return std::nullopt;
  return account_name(st.st_uid);
}

std::optional<std::vector<std::string>> folder_other_writers(const fs::path&) {
  return std::vector<std::string>{};
}

}  // namespace tolvane::platform
