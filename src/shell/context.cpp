/*
 * Turns the embedded files into the in-memory table the page is served from and derives the
 * policy's script list from that same table. build_context rewrites scripts and HTML before
 * storing them and then hashes the stored scripts, so the served bytes and the digests agree;
 * changing a script after that step would break the match. The text helpers keep no state, and
 * find_page_file and content_security_policy just read the finished context.
 */
#include "shell/context.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "core/files.hpp"

namespace tolvane {

namespace {

// Keys start with "/", so the search for a second slash begins at index 1: "/app.js" passes and
// "/assets/app.js" does not.
bool is_top_level_script(std::string_view key) {
  return key.ends_with(".js") && key.find('/', 1) == std::string_view::npos;
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters per started group of three bytes: a 32-byte digest needs 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The value of one attribute of a tag's text, lower-cased for rel; nullopt when absent.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  // Lower-casing keeps the length, so offsets found here also fit the original tag, from which the
  // value is cut with its case intact.
  std::string lower = to_lower_ascii(tag);
  std::size_t pos = 0;
  while ((pos = lower.find(name, pos)) != std::string::npos) {
    // The name has to follow white space, so looking for "rel" does not stop at "data-rel"; line
    // by line the search moves on until a match is also followed by "=".
    bool starts = pos > 0 && std::isspace(static_cast<unsigned char>(lower[pos - 1]));
    std::size_t after = pos + name.size();
    while (after < lower.size() && std::isspace(static_cast<unsigned char>(lower[after]))) ++after;
    if (!starts || after >= lower.size() || lower[after] != '=') {
      pos += name.size();
      continue;
    }
    ++after;
    while (after < lower.size() && std::isspace(static_cast<unsigned char>(lower[after]))) ++after;
    if (after >= lower.size()) return std::string();
    char quote = lower[after];
    std::size_t begin = after, end;
    if (quote == '"' || quote == '\'') {
      begin = after + 1;
      end = lower.find(quote, begin);
    } else {
      end = lower.find_first_of(" \t\r\n>", begin);
    }
    // An unclosed quote takes the rest of the tag as the value.
    if (end == std::string::npos) end = lower.size();
    return std::string(tag.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string script_digest(std::string_view text) {
  std::string lf = normalize_line_ends(text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string content_type_for(std::string_view path) {
  std::string p = to_lower_ascii(path);
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
      {".json", "application/json"}, {".png", "image/png"},     {".gif", "image/gif"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : types)
    if (p.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string defer_outside_stylesheets(std::string_view html) {
  std::string out;
  out.reserve(html.size() + 128);
  std::string lower = to_lower_ascii(html);
  std::size_t pos = 0;
  while (true) {
    std::size_t open = lower.find("<link", pos);
    if (open == std::string::npos) break;
    std::size_t close = lower.find('>', open);
    if (close == std::string::npos) break;
    std::string_view tag = html.substr(open, close - open);
    auto rel = attribute(tag, "rel");
    auto href = attribute(tag, "href");
    bool outside_stylesheet = rel && to_lower_ascii(*rel) == "stylesheet" && href &&
                              to_lower_ascii(href->substr(0, 8)) == "https://" && !attribute(tag, "media");
    out.append(html.substr(pos, close - pos));
    if (outside_stylesheet) {
      // The closing slash is taken off and put back after the new attributes, so a self-closed tag
      // stays self-closed.
      bool self_closing = !tag.empty() && tag.back() == '/';
      if (self_closing) out.pop_back();
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      out += " media=\"print\" ";
      out += DEFERRED_STYLESHEET_ATTRIBUTE;
      if (self_closing) out += " /";
    }
    // The ">" itself is not copied yet; the next round or the final append starts with it.
    pos = close;
  }
  out.append(html.substr(pos));
  return out;
}

std::optional<PageAnswer> AppContext::find_page_file(std::string_view request_path) const {
  std::string key(request_path);
  if (key == "/") key = "/index.html";
  auto it = page_files.find(key);
  if (it == page_files.end()) return std::nullopt;
  std::string type = content_type_for(key);
  // Decided before the charset is appended, since the comparison needs the bare type. The answer's
  // bytes are a view into page_files and stay valid while the context lives unchanged.
  bool html = type == "text/html";
  if (type == "text/html" || type == "text/css" || type == "text/javascript") type += "; charset=utf-8";
  return PageAnswer{it->second, type, html};
}

std::string AppContext::content_security_policy(const std::string& command_origin) const {
  std::string scripts = "'self'";
  for (const std::string& d : script_digests) scripts += " " + d;
  return std::string("default-src 'self'; ") + "style-src 'self' 'unsafe-inline' " +
         WEB_FONT_STYLESHEET_ORIGIN + "; font-src " + WEB_FONT_FILE_ORIGIN + "; script-src " + scripts +
         "; img-src 'self' data: https: asset: " + ASSET_ORIGIN + "; connect-src ipc: " + command_origin;
}

AppContext build_context(const EmbeddedTable& page_assets) {
  AppContext ctx;
  for (std::size_t i = 0; i < page_assets.count; ++i) {
    const EmbeddedFile& f = page_assets.files[i];
    // A nameless entry would be stored under "/", a key find_page_file never looks up because it
    // turns "/" into "/index.html".
    if (f.name.empty()) continue;
    std::string key = "/" + std::string(f.name);
    std::string type = content_type_for(key);
    // Scripts are served in the form their digests cover.
    if (type == "text/javascript")
      ctx.page_files[key] = normalize_line_ends(f.bytes);
    else if (type == "text/html")
      ctx.page_files[key] = defer_outside_stylesheets(f.bytes);
    else
      ctx.page_files[key] = std::string(f.bytes);
  }
  // Runs after the table is filled and walks a sorted map, so the digest order does not depend on
  // the order of the embedded files.
  for (const auto& [key, bytes] : ctx.page_files)
    if (is_top_level_script(key)) ctx.script_digests.push_back(script_digest(bytes));
  return ctx;
}

}  // namespace tolvane
