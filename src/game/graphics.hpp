// Graphics settings: translation between the settings dialog's window mode, resolution, quality
// presets and toggles and the keys of the profile's skyrimprefs.ini.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvane {

struct IniKeyValue {
  const char* section;
  const char* key;
  const char* value;
};

struct PresetLevel {
  std::string name;
  std::vector<IniKeyValue> pairs;
};

struct GraphicsPreset {
  std::string name;
  std::vector<PresetLevel> levels;  // the first level wins ties
};

struct GraphicsToggle {
  std::string name;
  std::vector<std::pair<const char*, const char*>> keys;  // (section, key); the first one is read
};

const std::vector<GraphicsPreset>& graphics_presets();
const std::vector<GraphicsToggle>& graphics_toggles();

// The command bodies: GraphicsSettings, and the save's OkResult with path.
nlohmann::json graphics_load();
nlohmann::json graphics_save(const nlohmann::json& g);

}  // namespace tolvane
