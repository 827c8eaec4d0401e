// The running-game watch: whether the game (or the SKSE loader starting it) runs, with its side
// effects on the launch guard, the rich presence and the field of view, and a watcher of the
// game's window that releases the cursor when the window closes.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>

namespace tolvane {

extern std::atomic<bool> GAME_SEEN_RUNNING;
extern std::atomic<bool> WATCHER_RUNNING;

inline constexpr const char* GAME_WINDOW_CLASS = "Skyrim Special Edition";
inline constexpr std::chrono::milliseconds WATCH_INTERVAL{500};
inline constexpr std::chrono::milliseconds WATCH_GIVE_UP{120000};

// The game_is_running command. When the process list cannot be read, the last answer stands and
// nothing else changes.
bool game_is_running();
void start_game_watcher();
bool game_window_present();
void release_cursor_clip_logged();

// Tests: answer game_window_present from probe (nullptr restores the window search).
void set_window_probe_for_tests(std::function<bool()> probe);

}  // namespace tolvane
