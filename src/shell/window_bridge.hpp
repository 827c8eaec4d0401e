// The page's messages as every window answers them: a command call goes to the dispatcher, the
// shell's own requests (window buttons, message boxes, links) to the native window or the opener.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tolvane {

// What a native window does on the page's behalf.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // op is one of the granted window actions.
  virtual void window_action(const std::string& op) = 0;
  // Answers resolver once the box is closed: null for an alert, true/false for a confirm.
  virtual void message_box(const std::string& text, bool confirm, Resolver resolver) = 0;
};

// Answers one accepted message (see accept_page_message) through resolver.
void route_page_message(const nlohmann::json& message, const std::shared_ptr<ShellHandle>& shell,
                        WindowActions& window, Resolver resolver);

}  // namespace tolvane
