// Discord rich presence: while the game runs and the player allows it, one background loop shows
// the selected server's state on the player's Discord profile through the local Discord client,
// refreshing it every 10 seconds and clearing it when the game stops or the setting goes off.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace tolvane {

// The launcher's Discord application id: $TOLVANE_DISCORD_APP_ID, else the placeholder below.
inline constexpr const char* DISCORD_APP_ID_PLACEHOLDER = "0000000000000000000";
std::string discord_app_id();
// The community website behind the presence button: $TOLVANE_WEBSITE_URL, else the placeholder.
inline constexpr const char* WEBSITE_URL_PLACEHOLDER = "https://tolvane.gg";
std::string community_website_url();

inline constexpr std::uint64_t PRESENCE_DEFAULT_MAX_PLAYERS = 1200;

// The activity of one cycle from the /api/status answer (null when it failed), the active server
// entry and the loop's start time in Unix seconds.
nlohmann::json presence_activity(const nlohmann::json& status, const std::optional<ServerEntry>& server,
                                 std::uint64_t start_seconds);

// One Discord IPC frame: opcode and payload length (both 32-bit little-endian), then the JSON.
std::string encode_ipc_frame(std::uint32_t op, const nlohmann::json& payload);

// The behaviour behind set_presence_allowed: starts the loop (at most one ever runs) when allowed
// and the discordPresence setting is on, else asks it to stop, which wakes it at once.
void presence_switch(bool allowed);
// Installs presence_switch as the set_presence_allowed hook.
void install_presence_hook();

// Tests: whether a loop is alive, how many cycles ran, a wake-up for the next cycle, the pause
// between cycles, and a wait for the loop to end.
bool presence_loop_alive();
std::uint64_t presence_cycles();
void presence_poke_for_tests();
void set_presence_interval_for_tests(std::chrono::milliseconds interval);
bool presence_wait_stopped_for_tests(std::chrono::milliseconds limit);

}  // namespace tolvane
