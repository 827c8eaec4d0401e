// Start-up steps shared by the window and the headless backend: the fail-fast fault handler,
// the context built on a thread of its own, and the setup hook's work before the window opens.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "shell/context.hpp"

namespace tolvane {

// Writes the message to standard error and ends the process at once; nothing unwinds.
[[noreturn]] void fail_fast(const std::string& message);

// Makes any uncaught exception end the process through fail_fast with its message, and keeps a
// closed standard output (SIGPIPE) from ending it.
void install_fail_fast_handler();

// The process's first step, before any thread: install_fail_fast_handler, and no file or folder
// that the launcher or a program it starts (7-Zip, Mod Organizer 2, the game) makes lets other
// accounts write (platform::close_what_is_made).
void set_up_process();

// The first start-up step, before anything reads or writes in the data folder: what is wrong with
// the folder and what to do (prepare_data_folder), or nothing when it may be used. The window shows
// the text and the headless backend prints it; either then ends with exit code 1, having written
// nothing there. What became of an earlier data folder is logged (and so printed) at once, unless
// log_outcome is false: the headless backend's first line is its address, so it logs it after.
std::optional<std::string> data_folder_refusal(bool log_outcome = true);

// Runs build_context on a thread with an 8 MiB stack and waits for it. When the thread cannot be
// made the process ends with "unable to create thread with 8MiB stack" and the system's text.
AppContext build_context_on_own_thread();

// The setup hook's work before the window is built: offers the handle to the process-wide cell
// (the first handle stays) and runs the start-up checks.
void setup_main_window(const std::shared_ptr<AppHandle>& handle);

// Checks run on the main thread before the window opens: the game-folder check (keep the stored
// game folder while it still holds the game, else detect and store one), and a task that removes
// the update folders of launchers that have ended. The window opens whatever they find.
void run_startup_checks();

}  // namespace tolvane
