#include "core/messages.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/embedded.hpp"

namespace tolvane {

namespace detail {

// The `launcher` member of a message document, or null when the document does not parse or has
// no such member. Only that member is kept; the rest of the parsed document is released here.
nlohmann::json catalogue_from_document(std::string_view document) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  auto it = doc.find("launcher");
  if (it == doc.end()) return nullptr;
  return std::move(*it);
}

// Looks `key` up in `catalogue` and fills the placeholders; the key itself when it leads to no string.
std::string lookup_message(const nlohmann::json& catalogue, const std::string& key,
                           const MessageParams& params) {
  const nlohmann::json* node = &catalogue;
  std::size_t start = 0;
  // Every "." splits, so "a..b" and "a." carry empty parts, which no member name matches.
  while (node) {
    std::size_t dot = key.find('.', start);
    std::string_view part = std::string_view(key).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!node->is_object()) {
      node = nullptr;
      break;
    }
    auto it = node->find(part);
    node = it == node->end() ? nullptr : &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!node || !node->is_string()) return key;

  std::string text = node->get<std::string>();
  for (const auto& [name, value] : params) {
    const std::string placeholder = "{" + name + "}";
    std::size_t hit = text.find(placeholder);
    if (hit == std::string::npos) continue;
    // Scan the text as it stands before this parameter; inserted values are never rescanned
    // for the same placeholder, so a value that contains it cannot loop.
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t pos = 0;
    for (; hit != std::string::npos; hit = text.find(placeholder, pos)) {
      out.append(text, pos, hit - pos);
      out += value;
      pos = hit + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace detail

namespace {

struct LocaleCatalogue {
  std::once_flag loaded;
  nlohmann::json value;  // fixed after the load; read without a lock from then on
};

LocaleCatalogue& locale_catalogue() {
  static LocaleCatalogue catalogue;
  return catalogue;
}

void load_ui_strings(LocaleCatalogue& catalogue) {
  // A broken document is not reported: every lookup then shows its key, which makes it obvious.
  catalogue.value = detail::catalogue_from_document(embedded_catalogue_document());
}

}  // namespace

std::string_view embedded_catalogue_document() {
  const EmbeddedFile* file = embedded_catalogue::table().find("en_loc.json");
  return file ? file->bytes : std::string_view();
}

std::string translate(const std::string& key, const MessageParams& params) {
  LocaleCatalogue& catalogue = locale_catalogue();
  std::call_once(catalogue.loaded, load_ui_strings, std::ref(catalogue));
  return detail::lookup_message(catalogue.value, key, params);
}

std::string server_text(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++characters > SERVER_TEXT_LIMIT) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

}  // namespace tolvane
