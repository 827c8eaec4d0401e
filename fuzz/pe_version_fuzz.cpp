// The PE version reader on any file: it reads through bounded offsets and never trusts a count.
#include "fuzz_support.hpp"
#include "game/validate.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path exe = fuzz::scratch() / "SkyrimSE.exe";
  fuzz::put_file(exe, fuzz::as_text(data, size));
  std::optional<std::string> version = read_exe_file_version(exe);
  if (version && version->size() > 23) fuzz::property_failed("a version longer than four 16-bit numbers");
  return 0;
}
