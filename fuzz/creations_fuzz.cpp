// Creation Club files on disk: the marker file a previous run wrote (any bytes) and the plan's
// list (any JSON), synced into a fresh game folder from a source folder holding one accepted file.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "fuzz_support.hpp"
#include "game/creations.hpp"

using namespace tolvane;

namespace {

bool below(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry of the scratch folder after a run lies inside it: nothing escaped by a link.
void check_outside_untouched(const fs::path& outside) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::recursive_directory_iterator it(outside, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (count != 1) fuzz::property_failed("a file appeared beside the game folder's sibling");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::canonical(fuzz::scratch());
  static const fs::path game = root / "game";
  static const fs::path source = root / "source";
  static const fs::path outside = root / "outside";
  FuzzedDataProvider in(data, size);
  const std::string marker = in.ConsumeRandomLengthString(1 << 20);
  const nlohmann::json creations = nlohmann::json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
  if (creations.is_discarded()) return 0;

  std::error_code ec;
  fs::remove_all(game, ec);
  fs::remove_all(source, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(game / "Data");
  fs::create_directories(source / "Data");
  fs::create_directories(source / "disabled" / "sub");
  fs::create_directories(outside);
  fuzz::put_file(outside / "keep.esl", "outside");
  fuzz::put_file(game / "SkyrimSE.exe", "exe");
  fuzz::put_file(source / "Data" / "cc.esl", "abc");
  fuzz::put_file(source / "disabled" / "cc.esl", "abd");
  fs::create_directory_symlink(outside, source / "Data" / "linked", ec);
  fs::create_directory_symlink(outside, game / "Data" / "linked", ec);
  fuzz::put_file(game / std::string(CREATIONS_MARKER), marker);
  (void)store_set_many({{"skyrimPath", source.string()}, {"isolatedGame", false}});

  InstallPlan plan;
  plan.creations = creations;
  Result<std::optional<std::string>> result = sync_creations(game, plan);
  (void)result;
  check_outside_untouched(outside);
  for (fs::recursive_directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec))
    if (!below(it->path(), game)) fuzz::property_failed("a walk left the game folder");
  return 0;
}
