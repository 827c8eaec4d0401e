// The application context: identity, the embedded page with its content types, the digests of
// its scripts and the content security policy sent with every HTML answer. Built once at start-up
// and read-only afterwards, so any thread may serve from it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.hpp"

namespace tolvane {

namespace embedded_page {
const EmbeddedTable& table();  // generated from ui/ at build time
}
inline const EmbeddedTable& page_assets() { return embedded_page::table(); }

// Where the page finds the news-image cache: this origin, "/" and the percent-encoded path.
inline constexpr const char* ASSET_ORIGIN = "http://asset.localhost";
// The web-font service the page links: its stylesheet and its font files.
inline constexpr const char* WEB_FONT_STYLESHEET_ORIGIN = "https://fonts.googleapis.com";
inline constexpr const char* WEB_FONT_FILE_ORIGIN = "https://fonts.gstatic.com";

struct PageAnswer {
  std::string_view bytes;
  std::string content_type;
  bool html = false;  // HTML answers carry the content security policy
};

struct AppContext {
  std::string product_name = "Tolvane Launcher";
  std::string version = TOLVANE_VERSION;
  std::string identifier = "com.tolvane.launcher";
  std::string package_name = "tolvane-launcher";
  std::string description = "Launcher for the Tolvane server";

  // Keyed by request path ("/index.html", "/assets/logo-96.png").
  std::map<std::string, std::string> page_files;
  // "'sha256-<Base64>'" of each top-level script, in path order.
  std::vector<std::string> script_digests;

  // The file for a request path; "/" serves "/index.html".
  std::optional<PageAnswer> find_page_file(std::string_view request_path) const;
  // The policy of HTML answers; command_origin is the local http origin of the command channel.
  std::string content_security_policy(const std::string& command_origin) const;
};

AppContext build_context(const EmbeddedTable& page_assets);

// Text with every CR LF pair and every lone CR turned into LF.
std::string normalize_line_ends(std::string_view text);
// "'sha256-" + Base64 of the SHA-256 of the text's LF form + "'".
std::string script_digest(std::string_view text);
std::string content_type_for(std::string_view path);

// Marks the page's stylesheet links to outside hosts as non-blocking (media "print" until the
// page has loaded), so a slow or unreachable font service never holds back the page's scripts.
// The shell's page script switches them on once the document has been parsed.
std::string defer_outside_stylesheets(std::string_view html);
inline constexpr const char* DEFERRED_STYLESHEET_ATTRIBUTE = "data-tolvane-deferred";

}  // namespace tolvane
