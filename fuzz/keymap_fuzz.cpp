// The key map: the text controlmap.txt and the binary ControlMap_Custom.txt, read and rewritten
// by the commands that load and save the hotkeys, on a game folder in the scratch folder.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/settings.hpp"
#include "fuzz_support.hpp"
#include "game/keymap.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  const fs::path game = fuzz::scratch() / "game";
  fs::create_directories(game / "Data" / "Interface" / "Controls" / "PC");
  (void)store_set_many({{"skyrimPath", game.string()}, {"isolatedGame", false}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path game = fuzz::scratch() / "game";
  FuzzedDataProvider in(data, size);
  const std::string custom = in.ConsumeRandomLengthString(512);
  json keys = json::object();
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& names = control_names();
    keys[names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)]] =
        in.ConsumeIntegralInRange<std::int64_t>(-2, 300);
  }
  const std::string text = in.ConsumeRemainingBytesAsString();

  // The pure readers first, with every control.
  const std::vector<CustomKeyEntry> entries = parse_custom_controlmap(custom);
  for (const CustomKeyEntry& e : entries)
    if (e.code_offset >= custom.size() || e.record < 0 || e.record > 1)
      fuzz::property_failed("entry outside the file");
  // A few controls only: each look-up compiles a pattern, and the load below asks for all of them.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& name = control_names()[(static_cast<unsigned char>(custom.size()) + i * 7) % 24];
    (void)control_index(text, name);
    std::optional<std::uint32_t> code = control_binding(text, name, custom, entries);
    if (code && (*code == 0 || *code == 255 || *code > 263)) fuzz::property_failed("binding out of range");
  }

  // Then the commands on real files.
  fuzz::put_file(game / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt", text);
  fuzz::put_file(game / "ControlMap_Custom.txt", custom);
  (void)game_hotkeys_load();
  (void)game_hotkeys_save(keys);
  return 0;
}
