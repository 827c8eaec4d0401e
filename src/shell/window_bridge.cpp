/*
 * Sorts one page message by its kind and answers it through the resolver, at once or, for a
 * command or a box, from whoever was handed a copy.
 */
#include "shell/window_bridge.hpp"

#include "core/safe_io.hpp"
#include "shell/shell_request.hpp"

namespace tolvane {

using nlohmann::json;

void route_page_message(const json& message, const std::shared_ptr<ShellHandle>& shell, WindowActions& window,
                        Resolver resolver) {
  const ShellRequest request = read_shell_request(message);
  const std::string& kind = request.kind;
  if (kind == "invoke") {
    json args = message.contains("args") ? message["args"] : json::object();
    Invoke call{json_text_at(message, "cmd").value_or(""), std::move(args), shell, resolver};
    // The call took a copy of resolver, so this one can still reject a name the dispatcher does
    // not take.
    if (!dispatch_invoke(call)) resolver.reject(command_not_found_text(call.cmd));
  } else if (kind == "window") {
    if (!is_granted_window_op(request.op)) {
      resolver.reject(SHELL_NOT_GRANTED);
      return;
    }
    window.window_action(request.op);
    resolver.resolve(nullptr);
  } else if (kind == "alert" || kind == "confirm") {
    window.message_box(request.text, kind == "confirm", resolver);
  } else if (kind == "open") {
    // A link of another scheme is dropped, and the page gets null either way.
    if (is_external_link_scheme(request.url)) (void)shell->open_target(request.url);
    resolver.resolve(nullptr);
  } else {
    resolver.reject(SHELL_UNKNOWN_REQUEST);
  }
}

}  // namespace tolvane
