// The community's news for the page, with each news image cached once on disk and handed to the
// page as an asset-protocol address. The cache keeps only the images of the current news.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace tolvane {

namespace fs = std::filesystem;

fs::path news_cache_dir();  // app_data_dir()/"news-cache"
// The SHA-1 of the URL as 40 hex digits: what each cache file of that image is named before its
// suffix.
std::string news_cache_stem(const std::string& image_url);
// The file suffix of an image type image_content_type names ("png", "jpg", "gif", "webp",
// "avif"), else "img". Never from the address: a news item's address may end in anything (".bat",
// ".hta", ".lnk"), and a file named so would be that to the system.
std::string_view image_suffix(std::string_view content_type);
// Every suffix image_suffix gives.
inline constexpr std::string_view IMAGE_SUFFIXES[] = {"png", "jpg", "gif", "webp", "avif", "img"};
// The stem, "." and the suffix of the type the image's content showed.
std::string news_cache_name(const std::string& image_url, std::string_view content_type);
fs::path news_cache_path(const std::string& image_url, std::string_view content_type);
// The image's cache file when one is there (a regular file of its stem and any suffix).
std::optional<fs::path> cached_news_image(const std::string& image_url);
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
// Every name a cache file of these images may have: what the pruning keeps.
std::set<std::string> cached_image_names(const std::set<std::string>& urls);

// The image type of a file from its first bytes ("image/png", "image/jpeg", "image/gif",
// "image/webp", "image/avif"), or "" when they are not one of these: a news image is cached and
// served only when its content says it is an image, whatever its address ends in.
inline constexpr std::size_t IMAGE_SIGNATURE_BYTES = 12;
std::string_view image_content_type(std::string_view head);

// The api_news command: replies {"ok": true, "items": [...]} or {"ok": false, "error"}. A call
// made while another runs hands its reply to that one and returns at once: calls never pile up,
// each with its own image downloads, nor hold a thread while they wait.
void api_news(CommandReply reply);
// Tests: how many calls wait for the running one.
std::size_t api_news_waiting_for_tests();

}  // namespace tolvane
