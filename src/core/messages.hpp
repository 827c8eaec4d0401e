// The message catalogue: the `launcher` section of the embedded English document, and lookup.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

using MessageParams = std::vector<std::pair<std::string, std::string>>;

// The text of a dotted key with each {name} replaced in the given order; the key itself when it
// leads to no string. Never fails; callable from any thread.
std::string translate(const std::string& key, const MessageParams& params = {});

// The embedded document's raw text (the catalogue's source).
std::string_view embedded_catalogue_document();

}  // namespace tolvane
