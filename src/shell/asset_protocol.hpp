// The asset protocol: serves files of the news-image cache to the page and nothing else. A
// request names an absolute path, percent-encoded; it is decoded, the real path is worked out
// (links resolved) and served only when it lies inside the real news-cache folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Percent-decoding; nullopt for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Sent with every asset answer, a refusal included: a cache file opened as a document may show,
// never run anything or load anything further.
inline constexpr const char* ASSET_CONTENT_SECURITY_POLICY = "default-src 'none'; sandbox";

// The news-image cache the protocol serves: app_data_dir()/"news-cache".
fs::path asset_scope_dir();

// The real path of the file a request names, when it is a regular file inside the real scope
// folder. encoded_path is the request's path without its leading "/".
Result<fs::path> resolve_asset_request(std::string_view encoded_path, const fs::path& scope_dir);

// An opened asset, for streaming.
struct AssetFile {
  platform::File file;
  std::uint64_t size = 0;
  std::string content_type;
};
// Resolves and opens the file (a regular file, opened without following a link swapped in since)
// when its first bytes are those of an image, whose type becomes the content type.
Result<AssetFile> open_asset(std::string_view encoded_path, const fs::path& scope_dir);

struct AssetAnswer {
  std::string bytes;
  std::string content_type;
};
// Resolves and reads the file whole; a refusal, an unreadable file or one past 64 MiB fails. The
// backends stream with open_asset instead.
Result<AssetAnswer> serve_asset(std::string_view encoded_path, const fs::path& scope_dir);

}  // namespace tolvane
