// INI documents: the reader on any bytes, and the writer's edits read back through the reader.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "game/ini.hpp"

using namespace tolvane;

namespace {

// Names and values the launcher writes are plain words; hostile bytes stay in the document.
std::string word(FuzzedDataProvider& in) {
  static const char ALPHABET[] = "abcXYZ019_.";
  std::string out;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 6);
  for (std::size_t i = 0; i < n; ++i)
    out += ALPHABET[in.ConsumeIntegralInRange<std::size_t>(0, sizeof ALPHABET - 2)];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  IniEdits edits;
  const std::size_t groups = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::string section = word(in);
    const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t e = 0; e < entries; ++e) add_ini_edit(edits, section, word(in), word(in));
  }
  const std::string text = in.ConsumeRemainingBytesAsString();

  const IniDocument doc = ini_parse(text);
  for (const auto& [section, keys] : doc.sections)
    for (const auto& [key, value] : keys)
      if (ini_get(doc, section, key) != value) fuzz::property_failed("a parsed key is not found again");

  const std::string written = ini_apply_edits(text, edits);
  const IniDocument after = ini_parse(written);
  for (const IniEdit& group : edits)
    for (const auto& [key, value] : group.entries)
      if (ini_get(after, group.section, key) != value) fuzz::property_failed("an edit does not read back");
  return 0;
}
