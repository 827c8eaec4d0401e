// The page's requests to the shell itself (window buttons, message boxes, links), read the same
// way by the window and the headless backend: every field by key, wrong types counting as absent.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvane {

struct ShellRequest {
  std::string kind;  // "window", "alert", "confirm", "open"; "" when absent or not text
  std::string op;    // window: the action
  std::string text;  // alert / confirm: the message
  std::string url;   // open: the link
};
ShellRequest read_shell_request(const nlohmann::json& message);

// The window actions the page is granted; anything else is refused.
bool is_granted_window_op(std::string_view op);

// The refusal texts both backends answer with.
inline constexpr const char* SHELL_NOT_GRANTED = "not granted";
inline constexpr const char* SHELL_UNKNOWN_REQUEST = "unknown request";

}  // namespace tolvane
