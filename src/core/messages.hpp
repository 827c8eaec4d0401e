// The message catalogue: the `launcher` section of the embedded English document, and lookup.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

using MessageParams = std::vector<std::pair<std::string, std::string>>;

// The text of a dotted key with each {name} replaced in the given order; the key itself when it
// leads to no string. Never fails; callable from any thread.
std::string translate(const std::string& key, const MessageParams& params = {});

// How much of a server's own text a message quotes: a backend may answer a failure with a text of
// any length, and the page and install.log show the message whole.
inline constexpr std::size_t SERVER_TEXT_LIMIT = 300;  // characters

// text as a message may quote it: at most SERVER_TEXT_LIMIT characters, cut at a character
// boundary and then ended with "…".
std::string server_text(std::string_view text);

// The embedded document's raw text (the catalogue's source).
std::string_view embedded_catalogue_document();

}  // namespace tolvane
