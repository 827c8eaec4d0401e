// A mod's meta.ini values and the folder name a manifest's mod name becomes: any name either is
// refused or gives one plain folder name, and any meta.ini gives a one-line value.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "fuzz_support.hpp"
#include "mo2/mod_names.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  fs::create_directories(fuzz::scratch() / "base" / "mods" / "Mod");
  (void)store_set("baseDirPath", (fuzz::scratch() / "base").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path meta = fuzz::scratch() / "base" / "mods" / "Mod" / "meta.ini";
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(32);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string sanitized = sanitize_file_name(name);
  if (sanitized.find_first_of("<>:\"/\\|?*") != std::string::npos)
    fuzz::property_failed("a reserved character kept");
  if (Result<std::string> folder = mod_folder_name(name)) {
    if (!is_single_component(folder.value()))
      fuzz::property_failed("a folder name that is not one component");
    if (!join_checked(fuzz::scratch(), folder.value()))
      fuzz::property_failed("a folder name the join refuses");
  }

  fuzz::put_file(meta, text);
  for (const std::string& k : {key, std::string("brisgardManaged"), std::string("version")}) {
    const std::string value = read_meta_value("Mod", k);
    if (value.find_first_of("\r\n") != std::string::npos) fuzz::property_failed("a value spans lines");
  }
  (void)is_managed_mod("Mod");
  (void)read_meta_value(name, key);
  return 0;
}
