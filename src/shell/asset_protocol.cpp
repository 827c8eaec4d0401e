#include "shell/asset_protocol.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "online/news.hpp"
#include "platform/disk.hpp"
#include "platform/links.hpp"
#include "platform/path_grammar.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when path lies strictly below dir; both are already canonical.
bool strictly_inside(const fs::path& path, const fs::path& dir) {
  auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_it != path.end();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

fs::path asset_scope_dir() { return app_data_dir() / "news-cache"; }

Result<fs::path> resolve_asset_request(std::string_view encoded_path, const fs::path& scope_dir) {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->empty()) return fail("asset request refused: not an absolute path");
  const fs::path requested = platform::path_from_utf8(*decoded);
  if (!platform::is_absolute_path(requested)) return fail("asset request refused: not an absolute path");
  const auto real_scope = platform::resolve_links(scope_dir);
  if (!real_scope || !platform::seen_plain_folder(*real_scope))
    return fail("asset request refused: the news cache does not exist");
  const fs::path& scope = *real_scope;
  // Another drive or a network share (\\host\share) is refused before anything touches it.
  // The resolved cache names its drive as the system spells it ("C:"); a request may not.
  if (!iequals_ascii(platform::utf8_of(platform::path_root_name(requested)),
                     platform::utf8_of(platform::path_root_name(scope))))
    return fail("asset request refused: outside the news cache");
  // The real path, links and "." / ".." resolved, decides; the spelling of the request does not.
  const auto resolved = platform::resolve_links(requested);
  if (!resolved || !platform::seen_entry(*resolved)) return fail("asset request refused: no such file");
  const fs::path& real = *resolved;
  if (!strictly_inside(real, scope)) return fail("asset request refused: outside the news cache");
  // The resolved path holds no link; one swapped in since is refused.
  if (!no_links_below(scope, real)) return fail("asset request refused: outside the news cache");
  const auto stat = platform::stat_file(real, /*follow_link=*/false);
  if (!stat || stat->kind != platform::FileStat::Kind::Regular) return fail("asset request refused: not a file");
  return real;
}

Result<AssetFile> open_asset(std::string_view encoded_path, const fs::path& scope_dir) {
  auto real = resolve_asset_request(encoded_path, scope_dir);
  if (!real) return real.error();
  // The canonical path has no links left; a link swapped in since is not followed out of the
  // cache, and a FIFO swapped in does not block the open.
  std::string why;
  platform::File file = platform::open_own_file(real.value(), platform::OwnFileUse::Read, &why);
  if (!file.is_open()) return fail("asset request refused: cannot open the file");
  const auto size = file.size();
  if (!size) return fail("asset request refused: not a file");
  // The cache name's extension comes from the news item's address: the content decides.
  char head[IMAGE_SIGNATURE_BYTES];
  const std::int64_t got = file.read_at(0, head, sizeof head);
  const std::string_view type = image_content_type(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
  if (type.empty()) return fail("asset request refused: not an image");
  return AssetFile{std::move(file), *size, std::string(type)};
}

Result<AssetAnswer> serve_asset(std::string_view encoded_path, const fs::path& scope_dir) {
  constexpr std::uint64_t kMaxWhole = 64u << 20;
  auto opened = open_asset(encoded_path, scope_dir);
  if (!opened) return opened.error();
  platform::File& file = opened.value().file;
  if (opened.value().size > kMaxWhole) {
    return fail("asset request refused: the file is too large to read whole");
  }
  AssetAnswer answer;
  answer.bytes.reserve(static_cast<std::size_t>(opened.value().size));
  char buf[1 << 16];
  // By offset: the content check has read the head, and on Windows that moved the file position.
  while (true) {
    const std::int64_t n = file.read_at(answer.bytes.size(), buf, sizeof buf);
    if (n < 0 || answer.bytes.size() + static_cast<std::uint64_t>(n) > kMaxWhole) {
      return fail("asset request failed: cannot read the file");
    }
    if (n == 0) break;
    answer.bytes.append(buf, static_cast<std::size_t>(n));
  }
  answer.content_type = std::move(opened.value().content_type);
  return answer;
}

}  // namespace tolvane
