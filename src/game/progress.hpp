// The install:progress event: the one status line that all long install work (game copy,
// masters, Creation Club files, mods, downloads) sends to the page. Fire and forget.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvane {

// The payload: phase ("mods", "download" or "verify"), the finished status line, index, total and
// skipped (always false).
nlohmann::json install_progress_payload(std::string_view phase, std::string file, std::uint64_t index,
                                        std::uint64_t total);

// Sends the payload as "install:progress"; dropped while no window is there to receive it.
void emit_install_progress(std::string_view phase, std::string file, std::uint64_t index,
                           std::uint64_t total);

}  // namespace tolvane
