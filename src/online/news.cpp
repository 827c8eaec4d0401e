#include "online/news.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "core/events.hpp"
#include "core/http.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/safe_io.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

constexpr long kNewsTimeoutSeconds = 10;
// A news picture is small; anything past these is not one, and must not hold the news panel up.
constexpr std::uint64_t kImageMaxBytes = 20ull << 20;
constexpr long kImageTimeoutSeconds = 30;

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) std::abort();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The URL's path as written (percent escapes kept), or "" when the URL does not parse.
std::string url_path(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) std::abort();
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK || !part) return "";
  std::string path(part);
  curl_free(part);
  return path;
}

std::string image_extension(const std::string& url) {
  const std::string path = url_path(url);
  const std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string::npos || dot == 0) return "img";
  const std::string ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "img";
  for (unsigned char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "img";
  return ext;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return platform::is_plain_file(p);
}

// Streams one image to a temporary file beside its ".part" name and renames it into place once
// its first bytes show an image. The file is made by the shared exclusive temp creation, which
// first removes what a killed earlier run left there.
Status fetch_image(const std::string& url, const fs::path& dest) {
  if (auto ok = check_url(url); !ok) return ok;
  fs::path part = dest;
  part.replace_extension("part");
  platform::File file;
  fs::path temp;
  std::string file_error;
  bool too_large = false;
  std::string head;
  std::uint64_t received = 0;
  auto create = [&] {
    auto created = create_temp_beside(part, 0644);
    if (!created) {
      file_error = created.error().message;
      return false;
    }
    temp = created.value().path;
    file = std::move(created.value().file);
    return true;
  };
  HttpRequest request;
  request.url = url;
  request.redirects = RedirectPolicy::HttpsOnly;
  request.max_redirects = 5;
  request.timeout_seconds = kImageTimeoutSeconds;
  request.max_body_bytes = 64u << 10;
  request.sink = [&](const char* data, std::size_t size, std::uint64_t total) {
    if (total > kImageMaxBytes || received + size > kImageMaxBytes) {
      too_large = true;
      return false;
    }
    if (head.size() < IMAGE_SIGNATURE_BYTES) head.append(data, std::min(size, IMAGE_SIGNATURE_BYTES - head.size()));
    if (!file.is_open() && !create()) return false;
    if (!file.write_all(data, size)) {
      file_error = file.error().message();
      return false;
    }
    received += size;
    return true;
  };
  auto answer = http_request(request);
  auto discard = [&] {
    if (file.is_open()) {
      file.close();
      std::error_code ec;
      platform::remove_entry(temp, ec);
    }
  };
  if (too_large) {
    discard();
    return fail(translate("net.downloadFailed", {{"error", "the image is larger than 20 MB"}}));
  }
  if (!file_error.empty()) {
    discard();
    return fail(file_error);
  }
  if (!answer) {
    discard();
    return fail(translate("net.downloadFailed", {{"error", answer.error().message}}));
  }
  const long status = answer.value().status;
  if (status < 200 || status > 299) {
    discard();
    return fail(translate("net.httpDownloading", {{"status", std::to_string(status)}, {"url", redact_url(url)}}));
  }
  if (image_content_type(head).empty()) {
    discard();
    return fail(translate("net.downloadFailed", {{"error", "the file is not a PNG, JPEG, GIF, WebP or AVIF image"}}));
  }
  std::error_code ec;
  if (!file.close()) {
    platform::remove_entry(temp, ec);
    return fail(file.error().message());
  }
  platform::replace_file(temp, dest, ec);
  if (ec) {
    platform::remove_entry(temp, ec);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

std::string_view image_content_type(std::string_view head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("ftyp", 4) && (starts("avif", 8) || starts("avis", 8))) return "image/avif";
  return "";
}

fs::path news_cache_dir() { return app_data_dir() / "news-cache"; }

std::string news_cache_name(const std::string& image_url) {
  return sha1_hex(image_url) + "." + image_extension(image_url);
}

fs::path news_cache_path(const std::string& image_url) {
  return news_cache_dir() / platform::path_from_utf8(news_cache_name(image_url));
}

std::string cached_image_url(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "http://asset.localhost/" + url_encode(platform::utf8_of(absolute));
}

std::set<std::string> collect_image_urls(const json& items) {
  std::set<std::string> urls;
  if (!items.is_array()) return urls;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("image");
    if (it == item.end() || !it->is_string()) continue;
    const std::string& url = it->get_ref<const std::string&>();
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) continue;
    if (urls.size() == MAX_NEWS_IMAGES && !urls.count(url)) break;
    urls.insert(url);
  }
  return urls;
}

std::set<std::string> cached_image_names(const std::set<std::string>& urls) {
  std::set<std::string> names;
  for (const std::string& url : urls) names.insert(news_cache_name(url));
  return names;
}

json api_news() {
  auto reply = get_json(api_base_url() + "/api/news", {}, kNewsTimeoutSeconds);
  if (!reply) return json{{"error", reply.error().message}, {"ok", false}};
  json items = std::move(reply).value();
  if (!items.is_array()) return json{{"items", json::array()}, {"ok", true}};

  const fs::path dir = news_cache_dir();
  std::error_code ec;
  platform::make_folders(dir, ec);

  const std::set<std::string> urls = collect_image_urls(items);
  std::map<std::string, fs::path> cached;
  for (const std::string& url : urls) {
    const fs::path path = news_cache_path(url);
    if (!is_regular(path)) {
      if (auto fetched = fetch_image(url, path); !fetched) {
        log_line("[news] could not cache " + redact_url(url) + ": " + fetched.error().message);
        continue;
      }
    }
    cached.emplace(url, path);
  }

  for (json& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("image");
    if (it == item.end() || !it->is_string()) continue;
    auto found = cached.find(it->get<std::string>());
    if (found != cached.end()) *it = cached_image_url(found->second);
  }

  const std::set<std::string> keep = cached_image_names(urls);
  for (const auto& entry : platform::list_folder(dir, ec)) {
    const std::string name = platform::utf8_of(entry.path.filename());
    if (keep.count(name)) continue;
    std::error_code status_ec;
    if (entry.type == platform::EntryType::Folder) continue;
    std::error_code remove_ec;
    platform::remove_entry(entry.path, remove_ec);
  }
  return json{{"items", std::move(items)}, {"ok", true}};
}

}  // namespace tolvane
