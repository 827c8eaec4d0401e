// Runs inside WebKit's web process. The page receives its cached news images as addresses on
// http://asset.localhost; WebKit serves no custom handler for http, so each such request is
// pointed at the launcher's own "asset" scheme, whose handler decides what may be served.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* ASSET_HTTP_PREFIX = "http://asset.localhost/";
constexpr const char* ASSET_SCHEME_PREFIX = "asset://localhost/";

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  std::size_t prefix = std::strlen(ASSET_HTTP_PREFIX);
  if (std::strncmp(uri, ASSET_HTTP_PREFIX, prefix) != 0) return FALSE;
  std::string target = std::string(ASSET_SCHEME_PREFIX) + (uri + prefix);
  webkit_uri_request_set_uri(request, target.c_str());
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
