/*
 * Translates between the page's graphics choices and the game's INI keys. Two fixed tables, one of
 * presets with several levels and one of on/off toggles, drive both directions. graphics_load
 * reads the profile's file with the player's own as fallback and picks the level that fits best
 * for each preset. graphics_save gathers the edits first, then seeds the profile's file, writes
 * them and saves the field of view last. Both answer with JSON in which ok is false and error is
 * set when a step fails.
 */
#include "game/graphics.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/fov.hpp"
#include "game/ini.hpp"
#include "game/profile_ini.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

// For levels whose keys share one section. distant builds its level directly because its keys lie
// in two sections.
PresetLevel level(const char* name, const char* section,
                  std::vector<std::pair<const char*, const char*>> pairs) {
  PresetLevel out{name, {}};
  for (const auto& [key, value] : pairs) out.pairs.push_back({section, key, value});
  return out;
}

// Each level sets the same seven keys, so changing from one to another leaves no value of the
// earlier level behind. The arguments are all plain text, so a swapped pair would compile; their
// order is that of the list below.
PresetLevel distant(const char* name, const char* tree, const char* b0, const char* b1, const char* bmax,
                    const char* split, const char* lod1, const char* lod2) {
  return PresetLevel{name,
                     {{"TerrainManager", "fTreeLoadDistance", tree},
                      {"TerrainManager", "fBlockLevel0Distance", b0},
                      {"TerrainManager", "fBlockLevel1Distance", b1},
                      {"TerrainManager", "fBlockMaximumDistance", bmax},
                      {"TerrainManager", "fSplitDistanceMult", split},
                      {"Display", "fMeshLODLevel1FadeDist", lod1},
                      {"Display", "fMeshLODLevel2FadeDist", lod2}}};
}

// The one on value goes to both bDecals and bSkinnedDecals. For example, medium writes 1 to both,
// then 100, 35, 10 and 3 to the four limits in the order of the parameters.
PresetLevel decals(const char* name, const char* on, const char* max, const char* skin, const char* frame,
                   const char* skin_frame) {
  return level(name, "Decals",
               {{"bDecals", on},
                {"bSkinnedDecals", on},
                {"uMaxDecals", max},
                {"uMaxSkinDecals", skin},
                {"iMaxDecalsPerFrame", frame},
                {"iMaxSkinDecalsPerFrame", skin_frame}});
}

// Looks a key up in the profile's file, falling back to the player's own.
struct PrefsView {
  IniDocument profile;
  IniDocument user;
  std::optional<std::string> get(const char* section, const char* key) const {
    // The fallback works key by key, not file by file: a profile that has only some of the keys
    // still takes the others from the player's file.
    if (auto v = ini_get(profile, section, key)) return v;
    return ini_get(user, section, key);
  }
};

// Empty text is refused, as are signs, spaces and decimal points: "1920" passes, "-1" and "1920.0"
// do not.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Built on the first call and shared by loading and saving, so what is written is what is
// recognised later. Each preset needs at least one level and each level at least one pair, since
// graphics_load takes the first level and divides by the number of pairs. The order of levels
// counts too: the earlier one wins a tie, and the first is shown when no key is found.
const std::vector<GraphicsPreset>& graphics_presets() {
  static const std::vector<GraphicsPreset> presets = {
      {"texQuality",
       {level("high", "Display", {{"iTexMipMapSkip", "0"}}),
        level("medium", "Display", {{"iTexMipMapSkip", "1"}}),
        level("low", "Display", {{"iTexMipMapSkip", "2"}})}},
      {"aa",
       {level("taa", "Display", {{"bUseTAA", "1"}, {"bFXAAEnabled", "0"}}),
        level("fxaa", "Display", {{"bUseTAA", "0"}, {"bFXAAEnabled", "1"}}),
        level("off", "Display", {{"bUseTAA", "0"}, {"bFXAAEnabled", "0"}})}},
      {"shadowQuality",
       {level("ultra", "Display", {{"iShadowMapResolution", "4096"}, {"fShadowDistance", "10000"}}),
        level("high", "Display", {{"iShadowMapResolution", "2048"}, {"fShadowDistance", "8000"}}),
        level("medium", "Display", {{"iShadowMapResolution", "2048"}, {"fShadowDistance", "3000"}}),
        level("low", "Display", {{"iShadowMapResolution", "1024"}, {"fShadowDistance", "3000"}})}},
      {"decals",
       {decals("high", "1", "1000", "100", "100", "25"), decals("medium", "1", "100", "35", "10", "3"),
        decals("off", "0", "0", "0", "0", "0")}},
      {"godrays",
       {level("high", "Display", {{"bVolumetricLightingEnable", "1"}, {"iVolumetricLightingQuality", "2"}}),
        level("medium", "Display", {{"bVolumetricLightingEnable", "1"}, {"iVolumetricLightingQuality", "1"}}),
        level("low", "Display", {{"bVolumetricLightingEnable", "1"}, {"iVolumetricLightingQuality", "0"}}),
        level("off", "Display", {{"bVolumetricLightingEnable", "0"}})}},
      {"distantDetail",
       {distant("ultra", "75000", "60000", "90000", "250000", "1.5", "999999", "999999"),
        distant("high", "75000", "35000", "70000", "250000", "1.5", "999999", "999999"),
        distant("medium", "75000", "20000", "32000", "100000", "1.1", "6000", "3000"),
        distant("low", "12500", "15000", "25000", "100000", "0.5", "4000", "1600")}},
      {"objectFade",
       {level(
            "high", "LOD",
            {{"fLODFadeOutMultObjects", "9"}, {"fLODFadeOutMultActors", "9"}, {"fLODFadeOutMultItems", "6"}}),
        level(
            "medium", "LOD",
            {{"fLODFadeOutMultObjects", "7"}, {"fLODFadeOutMultActors", "7"}, {"fLODFadeOutMultItems", "3"}}),
        level("low", "LOD",
              {{"fLODFadeOutMultObjects", "5"},
               {"fLODFadeOutMultActors", "5"},
               {"fLODFadeOutMultItems", "1.5"}})}},
  };
  return presets;
}

// The order of keys within a toggle matters: loading looks at the first alone, while saving writes
// them all. For lensFlare, bLensFlare decides what is shown and bIBLFEnable follows on the next
// save.
const std::vector<GraphicsToggle>& graphics_toggles() {
  static const std::vector<GraphicsToggle> toggles = {
      {"ssr", {{"Display", "bScreenSpaceReflectionEnabled"}}},
      {"ao", {{"Display", "bSAOEnable"}}},
      {"precip", {{"Display", "bUsePrecipitationOcclusion"}}},
      {"snow", {{"Display", "bEnableImprovedSnow"}}},
      {"lensFlare", {{"Imagespace", "bLensFlare"}, {"Display", "bIBLFEnable"}}},
      {"hdr64", {{"Display", "bUse64bitsHDRRenderTarget"}}},
  };
  return toggles;
}

json graphics_load() {
  // Has to run before read_fov below, so that a value changed inside the game is the one shown.
  adopt_ingame_fov();

  // A file that is there and could not be read now is said so, never shown as the defaults: the
  // page's next change would send them all.
  const auto unread = [](const Error& error) { return json{{"error", error.message}, {"ok", false}}; };
  const fs::path profile_path = profile_prefs_path();
  PrefsView view;
  Result<IniDocument> profile = ini_load(profile_path);
  if (!profile) return unread(profile.error());
  view.profile = std::move(profile).value();
  Result<std::optional<fs::path>> user_dir = find_user_prefs_dir(my_games_folders());
  if (!user_dir) return unread(user_dir.error());
  // Having no such folder is not an error: the user document stays empty and lookups that miss the
  // profile end in the defaults.
  if (user_dir.value()) {
    Result<IniDocument> user = ini_load(resolve_nocase(*user_dir.value(), {"SkyrimPrefs.ini"}));
    if (!user) return unread(user.error());
    view.user = std::move(user).value();
  }
  Result<int> fov = read_fov();
  if (!fov) return unread(fov.error());

  // The window mode comes from the profile's file alone; without either key the game starts
  // borderless there, because that is what the launcher seeds.
  std::optional<std::string> full = ini_get(view.profile, "Display", "bFull Screen");
  std::optional<std::string> borderless = ini_get(view.profile, "Display", "bBorderless");
  // Fullscreen wins when both keys are "1". With bFull Screen at "0" and no bBorderless, one key
  // is there, so the missing one counts as off and the mode is windowed.
  bool full_on = full == std::optional<std::string>("1");
  bool borderless_on = (full || borderless) ? borderless == std::optional<std::string>("1") : true;
  const char* mode = full_on ? "fullscreen" : borderless_on ? "borderless" : "windowed";

  // Width and height stay text, which is also the only form graphics_save accepts for them. An
  // absent bInvertYValues gives false.
  json out{
      {"ok", true},
      {"path", platform::utf8_of(profile_path)},
      {"exists", platform::seen_path(profile_path)},
      {"windowMode", mode},
      {"width", view.get("Display", "iSize W").value_or("1920")},
      {"height", view.get("Display", "iSize H").value_or("1080")},
      {"invertY", view.get("Controls", "bInvertYValues") == std::optional<std::string>("1")},
      {"fov", fov.value()},
  };

  for (const GraphicsPreset& preset : graphics_presets()) {
    // Starts below zero so that the first level is taken even with no match at all. The strict
    // comparison further down then keeps the earlier of two equal levels.
    double best = -1;
    const PresetLevel* chosen = &preset.levels.front();
    for (const PresetLevel& lvl : preset.levels) {
      std::size_t matches = 0;
      for (const IniKeyValue& kv : lvl.pairs) {
        std::optional<std::string> found = view.get(kv.section, kv.key);
        if (!found) continue;
        std::optional<double> have = parse_decimal(*found);
        std::optional<double> want = parse_decimal(kv.value);
        // Compared as numbers, so that "8000.0000" in the file still matches "8000" in the table.
        // A key that is missing or does not parse counts as no match, but still counts in the size
        // of the level.
        if (have && want && *have == *want) ++matches;
      }
      // A share, not a count, because levels of one preset may differ in size. With
      // bVolumetricLightingEnable=0 and iVolumetricLightingQuality=2, godrays high matches 1 of 2
      // (0.5) and off 1 of 1 (1.0), so off is chosen; by count they would tie and high would win.
      // With a shadow map of 2048 and a distance of 5000, high and medium both reach 0.5 and high,
      // the earlier, is shown.
      double share = static_cast<double>(matches) / static_cast<double>(lvl.pairs.size());
      if (share > best) {
        best = share;
        chosen = &lvl;
      }
    }
    out[preset.name] = chosen->name;
  }

  for (const GraphicsToggle& toggle : graphics_toggles()) {
    const auto& [section, key] = toggle.keys.front();
    // Only the exact text "0" means off; a key found in neither file is shown as on.
    out[toggle.name] = view.get(section, key) != std::optional<std::string>("0");
  }
  return out;
}

json graphics_save(const json& g) {
  const json empty = json::object();
  // Anything but an object is treated as an empty one, so the lookups below need no further check.
  // The empty object is a named local because in is a reference that may refer to it.
  const json& in = g.is_object() ? g : empty;
  // Gives a null pointer for an absent member. A member that is there may still hold JSON null or
  // another type, so each use tests the type as well.
  const auto member = [&](const char* name) -> const json* {
    auto it = in.find(name);
    return it == in.end() ? nullptr : &*it;
  };

  IniEdits edits;
  if (const json* mode = member("windowMode"); mode && mode->is_string()) {
    const std::string& m = mode->get_ref<const std::string&>();
    // The two keys are written together, so no older value of one can contradict the other.
    // Windowed writes "0" to both, which graphics_load tells apart from both being absent. An
    // unknown mode changes neither.
    if (m == "windowed" || m == "fullscreen" || m == "borderless") {
      add_ini_edit(edits, "Display", "bFull Screen", m == "fullscreen" ? "1" : "0");
      add_ini_edit(edits, "Display", "bBorderless", m == "borderless" ? "1" : "0");
    }
  }
  // Only digits reach the file: the game reads these keys as integers.
  if (const json* w = member("width"); w && w->is_string() && all_digits(w->get<std::string>())) {
    add_ini_edit(edits, "Display", "iSize W", w->get<std::string>());
  }
  if (const json* h = member("height"); h && h->is_string() && all_digits(h->get<std::string>())) {
    add_ini_edit(edits, "Display", "iSize H", h->get<std::string>());
  }
  // Unlike the other settings, this key is written on every save: an absent or non-boolean member
  // gives "0". A caller that wants inversion kept has to send it each time.
  const json* invert = member("invertY");
  add_ini_edit(edits, "Controls", "bInvertYValues",
               invert && invert->is_boolean() && invert->get<bool>() ? "1" : "0");

  for (const GraphicsPreset& preset : graphics_presets()) {
    const json* choice = member(preset.name.c_str());
    if (!choice || !choice->is_string()) continue;
    for (const PresetLevel& lvl : preset.levels) {
      // A level name that the table does not have matches nothing, so that preset's keys stay as
      // they are in the file.
      if (lvl.name != choice->get_ref<const std::string&>()) continue;
      for (const IniKeyValue& kv : lvl.pairs) add_ini_edit(edits, kv.section, kv.key, kv.value);
    }
  }
  for (const GraphicsToggle& toggle : graphics_toggles()) {
    const json* on = member(toggle.name.c_str());
    if (!on || !on->is_boolean()) continue;
    for (const auto& [section, key] : toggle.keys)
      add_ini_edit(edits, section, key, on->get<bool>() ? "1" : "0");
  }

  // Seed the profile's file from the player's real one first, so these keys land in a full file.
  // Without anything to seed from, nothing is written: a stub holding only these keys would keep
  // the seeding from ever happening.
  const fs::path target = profile_prefs_path();
  // The player's own game folder is preferred as the source for seeding; the effective one serves
  // only when the first is empty.
  const fs::path source_game = player_game_dir();
  Result<std::optional<fs::path>> seeded = seed_profile_prefs(source_game.empty() ? effective_game_dir() : source_game);
  if (!seeded) return json{{"ok", false}, {"error", seeded.error().message}};
  // Seeding can succeed without producing a file, so the target is looked at again. A look that
  // failed and a file that is not there get different messages, and in both cases nothing is
  // written.
  if (const platform::Look look = platform::look_at_path(target); !look.found()) {
    const std::string error = look.failed()
                                  ? look_failed(target, look.error).message
                                  : platform::utf8_of(target.filename()) + ": " +
                                        std::make_error_code(std::errc::no_such_file_or_directory).message();
    return json{{"ok", false}, {"error", error}};
  }

  // The edits go in before the field of view is saved, so a failure here returns with save_fov not
  // yet called.
  if (Status written = ini_write_values(target, edits); !written) {
    return json{{"ok", false}, {"error", written.error().message}};
  }
  auto fov = in.find("fov");
  // A missing fov is passed on as JSON null, which is neither a number nor text, so no new value
  // is stored for it.
  if (Status saved = save_fov(fov == in.end() ? json() : *fov); !saved) {
    // The other settings are in the file by now: the answer says so, and that the field of view
    // is not, with the value in force.
    json answer{{"ok", false},
                {"path", platform::utf8_of(target)},
                {"error", translate("game.fovNotSaved", {{"path", platform::utf8_of(target)},
                                                         {"error", saved.error().message}})}};
    // Added only when it can be read; otherwise the answer goes out without a fov member and the
    // page has just the error.
    if (Result<int> stored = read_fov()) answer["fov"] = stored.value();
    return answer;
  }
  return json{{"ok", true}, {"path", platform::utf8_of(target)}};
}

}  // namespace tolvane
