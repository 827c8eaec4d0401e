// The registry stand-in: registry.json and drives.json with any bytes, read by key, listed, and
// written to (a file that does not parse must stay as it was).
#include <fuzzer/FuzzedDataProvider.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "platform/platform.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path registry = fuzz::scratch() / "registry.json";
  static const fs::path drives = fuzz::scratch() / "drives.json";
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(16);
  const std::string text = in.ConsumeRemainingBytesAsString();
  fuzz::put_file(registry, text);
  fuzz::put_file(drives, text);

  for (const std::string& k : {key, std::string("HKLM\\SOFTWARE\\Bethesda Softworks\\Skyrim Special Edition"),
                               std::string("hkcu"), std::string()}) {
    if (auto v = platform::registry_read(k, value)) {
      if ((v->type == "REG_SZ" || v->type == "REG_EXPAND_SZ") && v->strings.size() != 1)
        fuzz::property_failed("a string value without exactly one string");
    }
    (void)platform::registry_read(k, "InstallPath");
    (void)platform::registry_subkeys(k);
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (auto root = platform::drive_root(letter); root && !root->is_absolute())
      fuzz::property_failed("a relative drive folder");
  }

  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  const bool writable = !parsed.is_discarded() && parsed.is_object();
  const bool wrote = platform::registry_write_string(key, value, "data");
  if (!writable && read_back(registry) != text)
    fuzz::property_failed("a file that does not parse was replaced");
  if (wrote) {
    auto back = platform::registry_read(key, value);
    if (!back || back->type != "REG_SZ" || back->strings != std::vector<std::string>{"data"})
      fuzz::property_failed("a written value does not read back");
  }
  return 0;
}
