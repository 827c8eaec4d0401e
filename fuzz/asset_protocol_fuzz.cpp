// The asset protocol: any request address (query and fragment cut as the backends cut them) must
// either be refused or name a regular file inside the real news-cache folder. The page's own
// request paths go through the same kind of look-up in the embedded table.
#include <sys/stat.h>

#include "fuzz_support.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"

using namespace tolvane;

namespace {

fs::path scope;
fs::path outside;

bool strictly_inside(const fs::path& path, const fs::path& dir) {
  auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_it != path.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  const fs::path root = fs::canonical(fuzz::scratch());
  scope = root / "cache";
  outside = root / "outside";
  fs::create_directories(scope / "sub");
  fs::create_directories(outside);
  fuzz::put_file(scope / "a.png", "png");
  fuzz::put_file(scope / "sub" / "b c.jpg", "jpg");
  fuzz::put_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", scope / "link.png");
  fs::create_directory_symlink(outside, scope / "out");
  ::mkfifo((scope / "fifo.png").c_str(), 0600);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(fuzz::as_text(data, size));
  // A leading "@" stands for the cache folder, whose name differs from run to run.
  if (!request.empty() && request[0] == '@') request.replace(0, 1, scope.string());
  if (std::size_t cut = request.find_first_of("?#"); cut != std::string::npos) request.resize(cut);

  if (std::optional<std::string> decoded = percent_decode(request)) {
    if (decoded->find('\0') != std::string::npos) fuzz::property_failed("decoded NUL");
    if (decoded->size() > request.size()) fuzz::property_failed("decoding grew the text");
  }
  Result<fs::path> real = resolve_asset_request(request, scope);
  if (real) {
    if (!strictly_inside(real.value(), scope)) fuzz::property_failed("served a file outside the cache");
    Result<AssetAnswer> answer = serve_asset(request, scope);
    if (answer && answer.value().bytes == "secret") fuzz::property_failed("served the outside file");
  }

  static const AppContext context = build_context(page_assets());
  (void)context.find_page_file("/" + request);
  (void)content_type_for(request);
  return 0;
}
