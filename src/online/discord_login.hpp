// The Discord sign-in through the community backend: the browser runs the sign-in, the launcher
// polls the backend until it hands back the player's display data and game session, then reports
// the machine identifier in the background. Also the random and browser helpers both sign-ins use.
#pragma once
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"

namespace tolvane {

// Bytes from the operating system's secure generator; a generator that fails ends the process
// (a guessable login state must never go out).
std::string random_bytes(std::size_t count);
std::string hex_lower(std::string_view bytes);
std::string random_hex(std::size_t count);  // 2 * count lower-case hex digits

// Opens a web address with the shell's opener. False when there is no handle or the opener failed.
bool open_in_browser(const std::shared_ptr<AppHandle>& app, const std::string& url);

// The machine identifier when it looks like one: at least 10 bytes of hex digits and '-'.
std::optional<std::string> read_machine_guid();
// Reports the machine identifier to the backend with the session as bearer token; failures are
// logged without the token. Blocking: runs as a background task.
void report_hwid(const std::string& session);

// The discord_login command: {"success": true, "user": DiscordUser} or {"success": false, "error"}.
// Blocks for up to five minutes.
nlohmann::json discord_login(const std::shared_ptr<AppHandle>& app);

}  // namespace tolvane
