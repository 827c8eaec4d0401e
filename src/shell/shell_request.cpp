/*
 * Turns the page's JSON message into plain strings, with "" for what is absent, and checks window
 * actions by name.
 */
#include "shell/shell_request.hpp"

#include "core/safe_io.hpp"

namespace tolvane {

ShellRequest read_shell_request(const nlohmann::json& message) {
  ShellRequest request;
  request.kind = json_text_at(message, "kind").value_or("");
  request.op = json_text_at(message, "op").value_or("");
  request.text = json_text_at(message, "text").value_or("");
  request.url = json_text_at(message, "url").value_or("");
  return request;
}

// Matches exactly, case included, the four names the page script's window functions send.
bool is_granted_window_op(std::string_view op) {
  return op == "minimize" || op == "toggleMaximize" || op == "close" || op == "startDragging";
}

}  // namespace tolvane
