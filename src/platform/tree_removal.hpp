// The one tree remover behind remove_tree, for the platform's own bodies: it walks relative to
// folder handles it holds, never by a path resolved again, so a folder swapped for a link while
// the walk runs is removed as a link and never entered. The sweep of the temporary folder asks it
// to look at the top it opened before anything goes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace tolvane::platform {

// Asked of the open top folder (a file descriptor, or a HANDLE on Windows) before anything below
// it is touched: true when the tree may go.
using TopCheck = bool (*)(std::intptr_t folder);

enum class TreeRemoval {
  Removed,  // everything went, or nothing was there
  Left,     // the top is no plain folder, or the check refused it: nothing was touched
  Failed,   // something stays; ec holds the first refusal
};

// Removes path and everything below it, as remove_tree does. With a check, only a plain folder
// (no link) that passes it is removed, and anything else is Left.
TreeRemoval remove_tree_checked(const std::filesystem::path& path, TopCheck check, std::error_code& ec);

// The hook before_entering_for_tests set; empty when none is.
std::function<void(const std::filesystem::path&)> entering_hook_for_tests();

// The check the sweep asks of a folder named as make_private_temp_dir names its folders: true
// when the open folder is one such a call made (private_temp.cpp of each system).
bool is_private_temp_folder(std::intptr_t folder);

}  // namespace tolvane::platform
