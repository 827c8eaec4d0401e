/*
 * Fetches the news list and swaps image addresses for local asset addresses of cached copies, so
 * the page can load the pictures from disk. Calls made while a fetch is at work share it. A fetch
 * collects a bounded set of image addresses, reuses or downloads each, rewrites the items, then
 * deletes cache files outside that set. A picture that cannot be cached keeps its original address
 * and the news is still returned. File names come from a hash of the address and the image's type,
 * so no index is needed.
 */
#include "online/news.hpp"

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
#include "core/shared_call.hpp"
#include "platform/path_grammar.hpp"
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

// Turns an address of any length and characters into a fixed, file-safe name: 20 digest bytes
// become 40 hex digits. The process aborts if hashing fails, as no cache name could be formed.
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

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return platform::seen_plain_file(p);
}

// Streams one image to a temporary file beside its ".part" name and renames it into place, under
// the suffix of the type its first bytes show, once they show an image. The file is made by the
// shared exclusive temp creation, which first removes what a killed earlier run left there.
Result<fs::path> fetch_image(const std::string& url) {
  if (auto ok = check_url(url); !ok) return ok.error();
  const fs::path part = news_cache_dir() / platform::path_from_utf8(news_cache_stem(url) + ".part");
  platform::File file;
  fs::path temp;
  std::string file_error;
  bool too_large = false;
  std::string head;
  std::uint64_t received = 0;
  // Called by the sink at the first chunk, so a request that delivers no data leaves no file
  // behind. The reason for a failure goes into file_error, because the sink can only answer true
  // or false.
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
    // Tested before the write, so the temporary file never grows past the limit: 20 << 20 is
    // 20,971,520 bytes.
    if (total > kImageMaxBytes || received + size > kImageMaxBytes) {
      too_large = true;
      return false;
    }
    // Gathers the signature across chunks, since the first chunk may be shorter than the bytes
    // needed to tell the type.
    if (head.size() < IMAGE_SIGNATURE_BYTES)
      head.append(data, std::min(size, IMAGE_SIGNATURE_BYTES - head.size()));
    if (!file.is_open() && !create()) return false;
    if (!file.write_all(data, size)) {
      file_error = file.error().message();
      return false;
    }
    received += size;
    return true;
  };
  auto answer = http_request(request);
  // Does nothing when no file was opened. The file is closed before removal because Windows can
  // refuse to delete an open one.
  auto discard = [&] {
    if (file.is_open()) {
      file.close();
      std::error_code ec;
      platform::remove_entry(temp, ec);
    }
  };
  // The sink's own reasons are looked at before the request's result, so the message names the
  // real cause and not just a stopped transfer.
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
    return fail(
        translate("net.httpDownloading", {{"status", std::to_string(status)}, {"url", redact_url(url)}}));
  }
  const std::string_view type = image_content_type(head);
  if (type.empty()) {
    discard();
    return fail(
        translate("net.downloadFailed", {{"error", "the file is not a PNG, JPEG, GIF, WebP or AVIF image"}}));
  }
  const fs::path dest = news_cache_path(url, type);
  std::error_code ec;
  // Closing comes before the rename so that a write error reported only at close keeps the file
  // out of the cache. From here on the failures remove the temporary file themselves, since
  // discard skips a closed file.
  if (!file.close()) {
    platform::remove_entry(temp, ec);
    return fail(file.error().message());
  }
  platform::replace_file(temp, dest, ec);
  if (ec) {
    // Copied out first, because remove_entry reuses ec and may overwrite the reason.
    const std::string why = ec.message();
    platform::remove_entry(temp, ec);
    return fail(why);
  }
  return dest;
}

// The one news call at work, shared with the calls made meanwhile.
SharedCall& news_call() {
  static SharedCall call;
  return call;
}

json fetch_news();

}  // namespace

std::string_view image_content_type(std::string_view head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The length test makes a short head a plain mismatch: "WEBP" at offset 8 needs at least 12
    // bytes.
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF also opens other formats such as WAV, so the form name at offset 8 decides; bytes 4 to 7
  // hold a length and are skipped.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("ftyp", 4) && (starts("avif", 8) || starts("avis", 8))) return "image/avif";
  return "";
}

fs::path news_cache_dir() { return app_data_dir() / "news-cache"; }

std::string news_cache_stem(const std::string& image_url) { return sha1_hex(image_url); }

std::string_view image_suffix(std::string_view content_type) {
  if (content_type == "image/png") return "png";
  if (content_type == "image/jpeg") return "jpg";
  if (content_type == "image/gif") return "gif";
  if (content_type == "image/webp") return "webp";
  if (content_type == "image/avif") return "avif";
  // Not reached from fetch_image, which rejects an empty type before it builds the name.
  return "img";
}

std::string news_cache_name(const std::string& image_url, std::string_view content_type) {
  return news_cache_stem(image_url) + "." + std::string(image_suffix(content_type));
}

fs::path news_cache_path(const std::string& image_url, std::string_view content_type) {
  return news_cache_dir() / platform::path_from_utf8(news_cache_name(image_url, content_type));
}

// The address does not tell the image's type, so each known suffix is tried and the first file
// present wins. A hit is used without asking the server again.
std::optional<fs::path> cached_news_image(const std::string& image_url) {
  const std::string stem = news_cache_stem(image_url);
  for (std::string_view suffix : IMAGE_SUFFIXES) {
    const fs::path path = news_cache_dir() / platform::path_from_utf8(stem + "." + std::string(suffix));
    if (is_regular(path)) return path;
  }
  return std::nullopt;
}

std::string cached_image_url(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = platform::absolute_path(path, ec);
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
    // The limit counts distinct addresses in list order. Once it is reached, a repeated address
    // still passes, and the first new one ends the scan.
    if (urls.size() == MAX_NEWS_IMAGES && !urls.count(url)) break;
    urls.insert(url);
  }
  return urls;
}

// Lists each address under every suffix, since the stored type is not known here; the clean-up
// would otherwise delete a picture still in use.
std::set<std::string> cached_image_names(const std::set<std::string>& urls) {
  std::set<std::string> names;
  for (const std::string& url : urls) {
    const std::string stem = news_cache_stem(url);
    for (std::string_view suffix : IMAGE_SUFFIXES) names.insert(stem + "." + std::string(suffix));
  }
  return names;
}

void api_news(CommandReply reply) { news_call().run(fetch_news, std::move(reply)); }

std::size_t api_news_waiting_for_tests() { return news_call().waiting(); }

namespace {

json fetch_news() {
  auto reply = get_json(api_base_url() + "/api/news", {}, kNewsTimeoutSeconds);
  if (!reply) return json{{"error", reply.error().message}, {"ok", false}};
  json items = std::move(reply).value();
  // Leaves before the clean-up, as the failure above does, so a malformed reply does not empty the
  // cache. An empty array goes on and clears it.
  if (!items.is_array()) return json{{"items", json::array()}, {"ok", true}};

  const fs::path dir = news_cache_dir();
  std::error_code ec;
  platform::make_private_folders(dir, ec);

  const std::set<std::string> urls = collect_image_urls(items);
  std::map<std::string, fs::path> cached;
  for (const std::string& url : urls) {
    if (auto path = cached_news_image(url)) {
      cached.emplace(url, *path);
      continue;
    }
    auto fetched = fetch_image(url);
    if (!fetched) {
      log_line("[news] could not cache " + redact_url(url) + ": " + fetched.error().message);
      continue;
    }
    cached.emplace(url, fetched.value());
  }

  for (json& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("image");
    if (it == item.end() || !it->is_string()) continue;
    auto found = cached.find(it->get<std::string>());
    // Writes through the iterator into items itself. Addresses beyond the limit or not cached are
    // missing from the map and stay as received.
    if (found != cached.end()) *it = cached_image_url(found->second);
  }

  const std::set<std::string> keep = cached_image_names(urls);
  // Relies on one fetch at a time: a temporary file of a second fetch would not be in keep and
  // would be deleted. This fetch's own downloads are already renamed or discarded, so what goes is
  // old pictures and leftovers; subfolders stay.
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

}  // namespace

}  // namespace tolvane
