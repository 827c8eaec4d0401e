// The process check with its failure kept apart from "not running": the running-game watch keeps
// its last answer when the process list cannot be read.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tolvane::platform {

// Whether a process of that image name runs; nullopt when the process list cannot be read.
// Honours the probe of set_process_probe_for_tests.
std::optional<bool> query_process_running(const std::string& image_name);
// Tests: answer query_process_running from probe (nullptr restores the process list).
void set_process_query_for_tests(std::function<std::optional<bool>(const std::string&)> probe);

}  // namespace tolvane::platform
