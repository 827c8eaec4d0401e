// The installed-mods manifest in the game folder: any bytes read as a manifest with a "mods"
// object, which writes and reads back unchanged; the file-kind checks on any relative path.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "mo2/installed_manifest.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  fs::create_directories(fuzz::scratch() / "game");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path game = fuzz::scratch() / "game";
  FuzzedDataProvider in(data, size);
  const std::string rel = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();
  (void)is_ignored_mod_file(rel);
  (void)is_editable_mod_file(rel);
  (void)is_checked_mod_file(rel);
  (void)is_hash_checked_extension(rel);

  fuzz::put_file(game / INSTALLED_MANIFEST_FILE, text);
  const nlohmann::json manifest = read_installed_manifest(game);
  if (!manifest.is_object() || !manifest.contains("mods") || !manifest["mods"].is_object())
    fuzz::property_failed("a manifest without a mods object");
  if (write_installed_manifest(game, manifest)) {
    if (read_installed_manifest(game) != manifest) fuzz::property_failed("the manifest does not read back");
  }
  return 0;
}
