// The checked join every outside path goes through, and the one-component check for names: on
// any text, an accepted path stays below its root, also through the links in the scratch folder.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/files.hpp"
#include "fuzz_support.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = fs::canonical(fuzz::scratch());
  fs::create_directories(root / "root" / "a" / "b");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "root" / "a" / "away");
  fs::create_directory_symlink("..", root / "root" / "a" / "b" / "up");
  fs::create_symlink("/etc/passwd", root / "root" / "passwd");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::canonical(fuzz::scratch()) / "root";
  const std::string_view text = fuzz::as_text(data, size);

  Result<fs::path> joined = join_checked(root, text);
  if (joined) {
    const fs::path& path = joined.value();
    const fs::path rel = path.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") fuzz::property_failed("the join left the root by its spelling");
    // Through links: the deepest existing ancestor must resolve inside the root.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (!ec) {
      const fs::path real_rel = real.lexically_relative(root);
      if (real_rel.empty() || *real_rel.begin() == "..")
        fuzz::property_failed("the join left the root by a link");
    }
  }
  if (is_single_component(text)) {
    if (text.find_first_of("/\\") != std::string_view::npos || text == "." || text == ".." || text.empty())
      fuzz::property_failed("a separator or dot name passed as one component");
    if (text.find('\0') != std::string_view::npos) fuzz::property_failed("NUL in one component");
    Result<fs::path> one = join_checked(root, text);
    if (one && one.value().parent_path() != root) fuzz::property_failed("one component joined deeper");
  }
  return 0;
}
