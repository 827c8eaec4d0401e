// The Linux layer's test stand-ins for faults the system gives only now and then, shared by the
// files that answer for them.
#pragma once
#include <filesystem>

namespace tolvane::platform {

// True while fail_looks_for_tests has set path.
bool look_fails_for_tests(const std::filesystem::path& path);

}  // namespace tolvane::platform
