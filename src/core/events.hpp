// The application handle, page events and the install log.
// The window backend and the test recorder both implement AppHandle.
#pragma once
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvane {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers an event to the page (any thread). Failures are dropped.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Opens a folder or a web address with the system's default handler.
  virtual bool open_with_default(const std::string& path_or_url) = 0;
  // The folder that holds the program file, when known.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // Ends the event loop and the process with the given exit code.
  virtual void exit_process(int code) = 0;
  virtual std::string package_version() const { return TOLVANE_VERSION; }
};

// Set once by the setup hook; read from any thread. Tests may reset it.
void set_global_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> global_app_handle();
void reset_global_app_handle_for_tests();

// Sends a JSON payload to the page; dropped while the handle is unset.
void emit_event(const std::string& name, const nlohmann::json& payload);
// Sends a plain string payload (used for isolated:progress).
void emit_text_event(const std::string& name, const std::string& text);

// Prints the message and a line feed to standard output and appends them to install.log in the
// data folder (the folder is not created here). Failures are ignored.
void log_line(const std::string& message);

}  // namespace tolvane
