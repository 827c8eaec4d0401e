// The community's news for the page, with each news image cached once on disk and handed to the
// page as an asset-protocol address. The cache keeps only the images of the current news.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace tolvane {

namespace fs = std::filesystem;

fs::path news_cache_dir();  // app_data_dir()/"news-cache"
// The SHA-1 of the URL as 40 hex digits, then "." and the extension of the URL path's last
// segment when it is 1 to 8 ASCII letters or digits, else ".img".
std::string news_cache_name(const std::string& image_url);
fs::path news_cache_path(const std::string& image_url);
// "http://asset.localhost/" + the percent-encoded absolute path.
std::string cached_image_url(const fs::path& path);
// The most news images one reply has cached. Each image may take 20 MB and 30 seconds, and they
// are fetched one after another while the news panel waits: 12 bound one reply to 240 MB and six
// minutes, and still cover every card a community shows at once (two columns of a few rows).
// The images past them are shown from the web.
inline constexpr std::size_t MAX_NEWS_IMAGES = 12;
// The items' image values that are strings starting with "http://" or "https://": the first
// MAX_NEWS_IMAGES distinct ones in the news order.
std::set<std::string> collect_image_urls(const nlohmann::json& items);
std::set<std::string> cached_image_names(const std::set<std::string>& urls);

// The image type of a file from its first bytes ("image/png", "image/jpeg", "image/gif",
// "image/webp", "image/avif"), or "" when they are not one of these: a news image is cached and
// served only when its content says it is an image, whatever its address ends in.
inline constexpr std::size_t IMAGE_SIGNATURE_BYTES = 12;
std::string_view image_content_type(std::string_view head);

// The api_news command: {"ok": true, "items": [...]} or {"ok": false, "error"}.
nlohmann::json api_news();

}  // namespace tolvane
