// The rules every window backend applies to its webview, kept apart from any toolkit so that the
// GTK and the WebView2 window share them and tests reach them: which page messages are accepted,
// which requests the page's origin serves, where the view may navigate, which links leave for
// the browser and what the page may use.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace tolvane {

// The message when raw is a JSON object (bounded nesting) carrying the window's token.
std::optional<nlohmann::json> accept_page_message(std::string_view raw, const std::string& token);

// The text a settled call answers with, as the page script reads it.
std::string answer_text(bool ok, const nlohmann::json& value);

// Whether uri lies on the origin whose root is prefix ("tolvane://localhost/"); the prefix's
// trailing "/" keeps "tolvane://localhost.evil/" out.
bool is_on_origin(std::string_view uri, std::string_view prefix);

// The path of a request below prefix, without its query or fragment.
std::string request_path(std::string_view uri, std::string_view prefix);

// A page request's answer; body points into the context, which outlives every request.
struct PageResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::string_view body;
  bool with_policy = false;  // HTML: send the content security policy with it
};
PageResponse serve_page_request(const AppContext& context, std::string_view uri,
                                std::string_view page_prefix);

// A navigation inside the view is allowed only to the launcher's own page.
bool navigation_allowed(std::string_view uri, std::string_view page_prefix);

// A new window the page did not hand over itself: a clicked web link still reaches the browser;
// nothing else ever opens.
bool new_window_opens_in_browser(std::string_view uri, bool user_gesture);

enum class PermissionKind { microphone, camera, device_info, other };
// The page's microphone test may use the microphone; nothing else is granted, and nothing at
// all to a page that is not the launcher's own.
bool permission_granted(PermissionKind kind, bool own_page);

}  // namespace tolvane
