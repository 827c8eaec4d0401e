// The page side of the WebView2 window: registers the webview's handlers and answers them with
// the shared window rules (the page and the asset origin, the bridge, navigation and link rules,
// permissions, script dialogs). It knows nothing of the native window, so tests drive it with
// fake webview objects.
#pragma once
#include <WebView2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"
#include "shell/webview2/com.hpp"
#include "shell/window_bridge.hpp"

namespace tolvane::webview2 {

// Where the page and the news-image cache live for the webview; both are answered in-process.
inline constexpr const char* PAGE_PREFIX = "http://tolvane.localhost/";
inline constexpr const char* ASSET_PREFIX = "http://asset.localhost/";

struct HostParts {
  const AppContext* context = nullptr;
  std::string policy;  // sent with HTML answers
  std::string token;   // known to the page script only
  // An asset request's percent-encoded path (without its leading "/") to the file's bytes.
  std::function<Result<AssetAnswer>(std::string_view)> load_asset;
  // An accepted page message to its answer.
  std::function<void(const nlohmann::json&, Resolver)> route;
  std::shared_ptr<ShellHandle> shell;  // the opener for links
  WindowActions* window = nullptr;     // message boxes for the page's own script dialogs
  // Runs fn on the window's thread after the current handler has returned (any thread may call).
  std::function<void(std::function<void()>)> post;
};

class WebViewHost {
 public:
  WebViewHost(HostParts parts, Com<ICoreWebView2Environment> environment, Com<ICoreWebView2> view);

  // Registers every handler, the resource filters and the page script, then opens the page.
  HRESULT attach();
  // Hands an event to the page when the page is the launcher's own (any thread).
  void emit(const std::string& event, const nlohmann::json& payload);

 private:
  bool page_is_own() const;
  HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_permission(ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args);
  Com<ICoreWebView2WebResourceResponse> respond(int status, const std::string& content_type,
                                                std::string_view body, bool with_policy);

  HostParts parts_;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2> view_;
};

}  // namespace tolvane::webview2
