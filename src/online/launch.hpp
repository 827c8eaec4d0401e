// The game launch behind the PLAY button's last step: the launch guard, the local checks, the
// client's settings and plugin list, the backend's launch check and its play token, and the start
// through Mod Organizer 2 or the SKSE loader.
#pragma once
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/paths.hpp"

namespace tolvane {

// A launch_skse call is between its first step and its result.
extern std::atomic<bool> LAUNCHING;

// How long a successful launch holds back the next one unless the game shows up first.
inline constexpr std::chrono::milliseconds LAUNCH_GRACE{30000};

// The game was found running: the guard's time is cleared (LAST_LAUNCH_MS and the steady stamp).
void note_game_running();

// The entry's id copied unchanged (null when it has none); nothing without an entry.
std::optional<nlohmann::json> server_id_value(const std::optional<ServerEntry>& server);
// The JSON bool under offlineMode; nothing when absent or not a bool.
std::optional<bool> server_offline_mode(const std::optional<nlohmann::json>& info);

// CommandResult: {success: true} or {error, success: false}.
nlohmann::json launch_skse();

// Tests: forget the last launch.
void launch_guard_reset_for_tests();

}  // namespace tolvane
