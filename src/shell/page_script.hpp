// The shell's global script interface for the page, window.__TOLVANE__: command calls, event
// listeners, the window actions, native message boxes (also behind window.alert and
// window.confirm), link interception and the switch-on of deferred outside stylesheets.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace tolvane {

// For the window: calls travel as script messages on the channel "tolvane", each carrying token;
// events arrive through event_delivery_script.
std::string window_page_script(const std::string& token);
// For the WebView2 window: calls travel as web messages carrying token and a call id, answered
// by web messages {id, answer}; events arrive through event_delivery_script.
std::string webview2_page_script(const std::string& token);
// The JavaScript that hands one event to the page loaded with window_page_script(token).
std::string event_delivery_script(const std::string& token, const std::string& event, const nlohmann::json& payload);

// For the headless backend: calls go to POST /invoke and POST /shell, events come from the
// server-sent events of GET /events, all on the page's own origin.
std::string headless_page_script();

// A fresh random token (32 hexadecimal digits).
std::string random_token();

// JSON text that never fails on invalid UTF-8 (replaced by U+FFFD).
std::string json_text(const nlohmann::json& value);

}  // namespace tolvane
