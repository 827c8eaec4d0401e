// The settings file: config.json with any bytes, loaded by the store, read and saved again.
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "fuzz_support.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path config = app_data_dir() / "config.json";
  // Each unusable file is kept under a name of its own, up to a bound: the copies of earlier runs
  // go, so every run starts as a player's first unusable file does.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config.parent_path(), ec)) {
    if (entry.path().filename().string().rfind("config.json.unreadable", 0) == 0) fs::remove(entry.path(), ec);
  }
  fuzz::put_file(config, fuzz::as_text(data, size));
  store_reset_for_tests();
  (void)store_get("skyrimPath");
  (void)store_get_string("activeServerId");
  (void)store_get_bool("isolatedGame");
  (void)store_get("cachedServers");
  (void)active_server();
  (void)server_query();
  (void)base_dir();
  // Saving writes every value back, whatever the file held.
  (void)store_set("filesVersion", "1");
  store_reset_for_tests();
  if (store_get_string("filesVersion") != "1") fuzz::property_failed("a saved value did not load again");
  return 0;
}
