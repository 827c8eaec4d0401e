// The game's key map: the text controlmap.txt override in the game folder and the binary
// ControlMap_Custom.txt whose entries replace single columns of it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

// The controls the settings dialog binds, in its order.
const std::vector<std::string>& control_names();

std::optional<fs::path> game_controlmap_path();
fs::path resource_controlmap_path();
std::optional<fs::path> custom_controlmap_path();

struct BaseControlmap {
  std::string text;
  bool from_game = false;  // true when the text came from the game folder's key map
  bool readable = true;    // false when the chosen file could not be read
  std::string error;       // why, when it could not: a finished message
};
BaseControlmap read_base_controlmap();

// One entry of ControlMap_Custom.txt: record 0 is the keyboard, 1 the mouse.
struct CustomKeyEntry {
  int record;
  std::uint8_t control;
  std::size_t code_offset;  // file offset of the big-endian 32-bit code
};
std::vector<CustomKeyEntry> parse_custom_controlmap(std::string_view bytes);

std::string control_line_regex(const std::string& name);
std::optional<std::uint8_t> control_index(std::string_view text, const std::string& name);
// 1..254 for a key, 256 + n for mouse button n, nothing when unbound or not found.
std::optional<std::uint32_t> control_binding(std::string_view text, const std::string& name,
                                             std::string_view custom,
                                             const std::vector<CustomKeyEntry>& entries);

// The command bodies. The load answers each control's binding, 0 for a control its line leaves
// unbound and null for one the map does not name.
nlohmann::json game_hotkeys_load();
nlohmann::json game_hotkeys_save(const nlohmann::json& keys);

}  // namespace tolvane
