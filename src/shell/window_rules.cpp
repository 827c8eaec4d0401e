/*
 * Side-effect-free decisions over strings and values, with the origin test as the common base of
 * serving and navigation. Page requests must pass that test before their path is cut out, since
 * the cut goes by the prefix's length alone. A refusal comes back as an empty optional, false or
 * the default 404 response.
 */
#include "shell/window_rules.hpp"

#include "core/safe_io.hpp"
#include "shell/page_script.hpp"
#include "shell/shell.hpp"

namespace tolvane {

using nlohmann::json;

std::optional<json> accept_page_message(std::string_view raw, const std::string& token) {
  json message = parse_json_or_discarded(raw);
  // An empty token refuses every message, even one that carries "" itself.
  if (!message.is_object() || token.empty() || json_text_at(message, "token") != token) return std::nullopt;
  return message;
}

std::string answer_text(bool ok, const json& value) {
  return json_text(ok ? json{{"ok", true}, {"value", value}} : json{{"ok", false}, {"error", value}});
}

bool is_on_origin(std::string_view uri, std::string_view prefix) {
  return !prefix.empty() && uri.substr(0, prefix.size()) == prefix;
}

std::string request_path(std::string_view uri, std::string_view prefix) {
  std::string rest(uri.substr(prefix.size()));
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  return rest;
}

PageResponse serve_page_request(const AppContext& context, std::string_view uri,
                                std::string_view page_prefix) {
  PageResponse response;
  if (!is_on_origin(uri, page_prefix)) return response;
  // The prefix's own "/" went with the cut, so it is put back: the bare root looks up "/".
  auto file = context.find_page_file("/" + request_path(uri, page_prefix));
  if (!file) return response;
  response.status = 200;
  response.content_type = file->content_type;
  response.body = file->bytes;
  response.with_policy = file->html;
  return response;
}

bool navigation_allowed(std::string_view uri, std::string_view page_prefix) {
  return is_on_origin(uri, page_prefix);
}

bool new_window_opens_in_browser(std::string_view uri, bool user_gesture) {
  return user_gesture && is_external_link_scheme(std::string(uri));
}

bool permission_granted(PermissionKind kind, bool own_page) {
  return own_page && (kind == PermissionKind::microphone || kind == PermissionKind::device_info);
}

}  // namespace tolvane
