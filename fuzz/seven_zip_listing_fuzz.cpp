// The 7-Zip technical listing (7z l -slt) and its progress output: any text gives records whose
// paths use "/" only, and a percentage within 32 bits.
#include "fuzz_support.hpp"
#include "mo2/seven_zip.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  for (const SltRecord& record : parse_slt_listing(text))
    if (record.entry_path.find('\\') != std::string::npos)
      fuzz::property_failed("a backslash left in a path");
  if (auto record = parse_slt_record(text); record && record->entry_path.find('\\') != std::string::npos)
    fuzz::property_failed("a backslash left in a record's path");
  (void)slt_field(text, "Path");
  (void)last_percentage(text);
  return 0;
}
