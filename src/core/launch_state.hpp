// Process-wide launch and presence state shared by the launch, the running-game check, the
// presence task and the settings and hotkey commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace tolvane {

// Unix time in milliseconds of the last successful game launch; 0 when there was none, and set
// back to 0 whenever the game is found running.
extern std::atomic<std::uint64_t> LAST_LAUNCH_MS;

// The last value given to set_presence_allowed (true while the game runs).
extern std::atomic<bool> PRESENCE_ALLOWED;

// The behaviour behind set_presence_allowed: the rich-presence module installs it to start or
// stop its task. Without a hook only the flag changes.
void set_presence_allowed_hook(std::function<void(bool)> hook);

// Stores the value in PRESENCE_ALLOWED, then runs the hook with it. Never fails.
void set_presence_allowed(bool allowed);

}  // namespace tolvane
