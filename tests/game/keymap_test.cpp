/*
 * Covers the game's control map, a tab-separated text with one control per line, and the binary
 * custom file whose entries override it. control_index numbers the controls of the first block,
 * parse_custom_controlmap finds entries by that number, and control_binding combines both into one
 * code: a key code as it is, or 256 plus the mouse button. game_hotkeys_load and game_hotkeys_save
 * build on these with the real files, and a save edits the text line and patches matching custom
 * entries in place.
 */
#include "game/keymap.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "game_test_util.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;
using test::read_text;

// After the name come the keyboard and then the mouse column, with 0xff for no binding. The first
// block numbers its controls from Forward 0 to Sneak 5, passing over the comment. The blank line
// ends the numbering, so Quick Map has no index.
const std::string MAP =
    "// test key map\n"
    "Forward\t0x11\t0xff\t0xff\t1\n"
    "Jump\t0x39\t0xff\t0xff\t1\n"
    "Right Attack/Block\t0xff\t0x0\t0x0a\t1\n"
    "// a comment inside the block is not counted\n"
    "Left Attack/Block\t0xff\t0x1\t0x09\t1\n"
    "Activate\t0x0\t0xff\t0x01\t1\n"
    "Sneak\t0xff\t0xff\t0x01\t1\n"
    "\n"
    "// second block\n"
    "Quick Map\t0X32\t0xff\t0xff\t1\n";

// One ControlMap_Custom.txt record: type, big-endian length, then (control index, code) entries.
std::string record(int type, std::vector<std::pair<int, std::uint32_t>> entries, std::string extra = "") {
  std::string payload;
  for (auto [index, code] : entries) {
    payload += static_cast<char>(index);
    // Writes the code with its highest byte first, so 57 becomes 00 00 00 39.
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((code >> shift) & 0xFF);
  }
  payload += extra;
  // The stored length includes the three header bytes: one five-byte entry gives 8.
  std::size_t length = payload.size() + 3;
  return std::string{static_cast<char>(type), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

TEST(Keymap, ControlIndex) {
  EXPECT_EQ(control_index(MAP, "Forward"), 0);
  EXPECT_EQ(control_index(MAP, "Left Attack/Block"), 3);
  EXPECT_EQ(control_index(MAP, "Sneak"), 5);
  EXPECT_EQ(control_index(MAP, "Quick Map"), std::nullopt);
  EXPECT_EQ(control_index(MAP, "Forw"), std::nullopt);
  // A line holding only a carriage return is blank as well, so B falls outside the first block.
  EXPECT_EQ(control_index("A\t1\r\n\r\nB\t1\n", "B"), std::nullopt);
  std::string many;
  // Row 257 is the first control with that name, but its index wraps to 257 - 256 = 1.
  for (int i = 0; i < 300; ++i) many += "C" + std::to_string(i) + "\t0x1\t0xff\n";
  EXPECT_EQ(control_index(many, "C257"), 1);  // the counter is one byte wide
}

TEST(Keymap, ParseCustomRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::tuple<int, int, std::size_t>> entries;  // record, control, code offset
  };
  // Offsets count from the start of the file and point at the code, past the 3-byte header and the
  // index byte: 4 for the first entry and 9 for the next. That record is 13 bytes long, so the
  // following one has its code at 17. A skipped record still uses up its number. A length of 2
  // cannot even cover the header, so parsing stops there, while 256 is cut to the bytes present.
  const Case cases[] = {
      {"keyboard and mouse",
       record(2, {{0, 57}, {3, 30}}) + record(2, {{1, 1}}),
       {{0, 0, 4}, {0, 3, 9}, {1, 1, 17}}},
      {"other type is skipped by its length", record(1, {{0, 57}}) + record(2, {{0, 0}}), {{1, 0, 12}}},
      {"leftover bytes ignored", record(2, {{2, 5}}, "xyz"), {{0, 2, 4}}},
      {"too short for an entry", record(2, {}, "abcd"), {}},
      {"length below three stops", std::string("\x02\x00\x02", 3) + record(2, {{0, 1}}), {}},
      {"length past the end is cut",
       std::string("\x02\x01\x00", 3) + std::string("\x04\x00\x00\x00\x07", 5) + "ab",
       {{0, 4, 4}}},
      {"only two records", record(2, {}) + record(2, {}) + record(2, {{0, 1}}), {}},
      {"fewer than three bytes", std::string("\x02\x00", 2), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<int, int, std::size_t>> got;
    for (const CustomKeyEntry& e : parse_custom_controlmap(c.bytes))
      got.emplace_back(e.record, e.control, e.code_offset);
    EXPECT_EQ(got, c.entries) << c.what;
  }
}

TEST(Keymap, BindingTable) {
  struct Case {
    const char* line;
    std::string custom;
    std::optional<std::uint32_t> code;
  };
  // Code 0x11 is 17, and mouse button 1 is 257. Custom entries beat the text, and a later one
  // beats an earlier one, so 57 then 58 gives 58. Codes in the second record are mouse buttons, so
  // 4 there means 260 even after a record of another type. An entry of 255 in both records unbinds
  // the control despite the key in its line.
  const Case cases[] = {
      {"Forward\t0x11\t0xff", "", 17},
      {"Forward\t0xff\t0x0", "", 256},
      {"Forward\t0xff\t0x1", "", 257},
      {"Forward\t0x0\t0xff", "", std::nullopt},
      {"Forward\t0xff\t0xff", "", std::nullopt},
      {"Forward\t0x11\t0x2", "", 258},  // a mouse binding wins
      {"Forward  0x0x11 \t 0xff", "", 17},
      {"Forward\tzz\t0xff", "", std::nullopt},
      {"Forward\t0x11\t0xff", record(2, {{0, 57}}), 57},
      {"Forward\t0x11\t0xff", record(2, {{0, 57}, {0, 58}}), 58},
      {"Forward\t0x11\t0xff", record(2, {{1, 57}}), 17},
      {"Forward\t0x11\t0xff", record(2, {}) + record(2, {{0, 4}}), 260},
      {"Forward\t0x11\t0xff", record(7, {{0, 4}}) + record(2, {{0, 4}}), 260},
      {"Forward\t0x11\t0xff", record(2, {{0, 255}}) + record(2, {{0, 255}}), std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.line) + "\n";
    EXPECT_EQ(control_binding(text, "Forward", c.custom, parse_custom_controlmap(c.custom)), c.code)
        << c.line;
  }
  // Entry 0 belongs to Forward. Quick Map has no index, so the custom file cannot change it and
  // 0X32, with its capital X, gives 50.
  EXPECT_EQ(
      control_binding(MAP, "Quick Map", record(2, {{0, 5}}), parse_custom_controlmap(record(2, {{0, 5}}))),
      50u);
  EXPECT_EQ(control_binding(MAP, "Missing", "", {}), std::nullopt);
}

class KeymapTest : public ::testing::Test, public test::GameSandbox {
 protected:
  // Only the game folder is made; each test puts in the map and custom file it needs.
  void SetUp() override {
    dir = game();
    map = dir / "Data/Interface/Controls/PC/controlmap.txt";
    custom = dir / "ControlMap_Custom.txt";
  }
  fs::path dir, map, custom;
};

TEST_F(KeymapTest, LoadReportsEffectiveBindings) {
  put(map, MAP);
  // The first record sets Forward to key 30, and the second sets Jump to mouse button 2, reported
  // as 256 + 2 = 258.
  put(custom, record(2, {{0, 30}}) + record(2, {{1, 2}}));
  json answer = game_hotkeys_load();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["path"], platform::utf8_of(map.lexically_normal()));
  EXPECT_EQ(answer["exists"], true);
  const json& keys = answer["keys"];
  // The count is fixed and does not follow the map: controls the map lacks, such as Pause, are
  // still listed with null.
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_EQ(keys["Forward"], 30);
  EXPECT_EQ(keys["Jump"], 258);
  EXPECT_EQ(keys["Right Attack/Block"], 256);
  EXPECT_EQ(keys["Left Attack/Block"], 257);
  EXPECT_EQ(keys["Activate"], 0);
  EXPECT_EQ(keys["Quick Map"], 50);
  EXPECT_EQ(keys["Pause"], nullptr);
}

// A control whose line the player left without a key loads as unbound (0), never as nothing the
// page would fill with its default and write back; a control the map does not name loads as null.
TEST_F(KeymapTest, LoadTellsAFreedControlFromOneNotNamed) {
  struct Case {
    const char* line;
    std::string custom;
    json expected;
  };
  const Case cases[] = {
      {"Sneak\t0xff\t0xff\t0x01\t1\n", "", 0},
      {"Sneak\t0x0\t0xff\t0x01\t1\n", "", 0},
      {"Sneak\tzz\t0xff\t0x01\t1\n", "", 0},
      {"Sneak\t0x1d\t0xff\t0x01\t1\n", record(2, {{0, 255}}) + record(2, {{0, 255}}), 0},
      {"Sneak\t0x1d\t0xff\t0x01\t1\n", "", 29},
      {"Sneak\t0xff\t0xff\t0x01\t1\n", record(2, {{0, 42}}), 42},
      {"Jump\t0x39\t0xff\t0xff\t1\n", "", nullptr},
  };
  for (const Case& c : cases) {
    put(map, c.line);
    // The file from the previous pass has to go, or its entries would override this case's line.
    if (c.custom.empty()) fs::remove(custom);
    else put(custom, c.custom);
    const json answer = game_hotkeys_load();
    EXPECT_EQ(answer["keys"]["Sneak"], c.expected) << c.line;
  }
  // Another row's save leaves the freed control's line as it was.
  put(map, MAP);
  fs::remove(custom);
  // Jump really changes here, so the map is rewritten and the check covers Sneak's line within a
  // rewritten file.
  EXPECT_EQ(game_hotkeys_save(json{{"Jump", 30}})["ok"], true);
  EXPECT_NE(read_text(map).find("Sneak\t0xff\t0xff\t0x01\t1\n"), std::string::npos);
  EXPECT_EQ(game_hotkeys_load()["keys"]["Sneak"], 0);
}

TEST_F(KeymapTest, SaveTable) {
  struct Case {
    const char* what;
    json keys;
    std::string map_after;
    std::string custom_after;  // empty: unchanged
  };
  // The first record binds Forward to key 17 and Activate to 0; the second has 255 for Forward and
  // mouse button 1 for Left Attack/Block. Each control is therefore missing from at least one
  // record or has no mouse button.
  const std::string custom_before = record(2, {{0, 17}, {4, 0}}) + record(2, {{0, 255}, {3, 1}});
  // The text to replace must occur in MAP, since replace throws when find returns npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = MAP;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A key writes its code to the keyboard column and 255 to the mouse side: Left Attack/Block on
  // 57 becomes 0x39 and 0xff, and its custom mouse entry turns to 255. Its missing keyboard entry
  // is not added, so the custom file keeps its size. Mouse code 256 is stored as button 0. The
  // values 0, 255 and 264, the fraction type 57.0, a string and an unknown name are ignored
  // without failing the save.
  const Case cases[] = {
      {"mouse binding",
       {{"Left Attack/Block", 256}},
       replaced("Left Attack/Block\t0xff\t0x1", "Left Attack/Block\t0xff\t0x0"),
       record(2, {{0, 17}, {4, 0}}) + record(2, {{0, 255}, {3, 0}})},
      {"key binding patches both records",
       {{"Forward", 30}},
       replaced("Forward\t0x11", "Forward\t0x1e"),
       record(2, {{0, 30}, {4, 0}}) + record(2, {{0, 255}, {3, 1}})},
      {"key replacing a mouse binding",
       {{"Left Attack/Block", 57}},
       replaced("Left Attack/Block\t0xff\t0x1", "Left Attack/Block\t0x39\t0xff"),
       record(2, {{0, 17}, {4, 0}}) + record(2, {{0, 255}, {3, 255}})},
      {"same code keeps the custom file", {{"Jump", 57}}, MAP, ""},
      {"later block line edited", {{"Quick Map", 51}}, replaced("Quick Map\t0X32", "Quick Map\t0x33"), ""},
      {"ignored members",
       {{"Jump", 0}, {"Sneak", 255}, {"Forward", 57.0}, {"Nope", 30}, {"Activate", "30"}, {"Back", 264}},
       MAP,
       ""},
      {"nothing", json::object(), MAP, ""},
  };
  for (const Case& c : cases) {
    put(map, MAP);
    put(custom, custom_before);
    json answer = game_hotkeys_save(c.keys);
    EXPECT_EQ(answer, json({{"ok", true}, {"path", platform::utf8_of(map.lexically_normal())}})) << c.what;
    EXPECT_EQ(read_text(map), c.map_after) << c.what;
    EXPECT_EQ(read_text(custom), c.custom_after.empty() ? custom_before : c.custom_after) << c.what;
  }
}

TEST_F(KeymapTest, SaveCreatesOverrideFromLaunchersMapAndNeverACustomFile) {
  json answer = game_hotkeys_save(json{{"Jump", 57}});
  EXPECT_EQ(answer["ok"], true);
  // Jump is already on 57 in the launcher's map, so the new file is an exact copy of it.
  EXPECT_EQ(read_text(map), read_text(resource_controlmap_path()));
  EXPECT_FALSE(fs::exists(custom));
  EXPECT_EQ(game_hotkeys_load()["exists"], true);
}

// An empty map is treated as an error instead of being filled from the launcher's map, which
// serves only when no file exists.
TEST_F(KeymapTest, EmptyOrUnreadableSourceWritesNothing) {
  put(map, "");
  json answer = game_hotkeys_save(json{{"Jump", 30}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_EQ(fs::file_size(map), 0u);

  fs::remove(map);
  fs::create_directories(map);
  // Even a save without keys fails when a folder stands at the map's path.
  EXPECT_EQ(game_hotkeys_save(json::object())["ok"], false);
  EXPECT_TRUE(fs::is_directory(map));
}

#ifndef _WIN32
// A key map that cannot be read now (held by another program) loads as an error naming it, never
// as every key unbound; the page's next change, every control it shows, writes nothing.
TEST_F(KeymapTest, AMapThatCannotBeReadNowIsNoMapOfUnboundKeys) {
  const std::string custom_bytes = record(2, {{0, 30}}) + record(2, {{1, 2}});
  // Either file alone must block both loading and saving, because the bindings depend on the two
  // together.
  for (const fs::path& held : {map, custom}) {
    SCOPED_TRACE(held.filename().string());
    put(map, MAP);
    put(custom, custom_bytes);
    platform::fail_looks_for_tests(held, true);
    const json loaded = game_hotkeys_load();
    EXPECT_EQ(loaded["ok"], false) << loaded;
    EXPECT_NE(loaded.value("error", std::string()).find(held.filename().string()), std::string::npos) << loaded;
    // Imitates a page that sends back each control it shows, the save that would do the most
    // damage if it went through.
    json every = json::object();
    for (const std::string& name : control_names()) every[name] = 1;
    EXPECT_EQ(game_hotkeys_save(every)["ok"], false);
    platform::fail_looks_for_tests(held, false);
    EXPECT_EQ(read_text(map), MAP);
    EXPECT_EQ(read_text(custom), custom_bytes);
    // The 30 comes from the custom file, while the map says 17, so this shows that both files are
    // read again.
    EXPECT_EQ(game_hotkeys_load()["keys"]["Forward"], 30) << "read again once it can be";
  }
}
#endif

// Without a game folder the launcher's own map still supplies the bindings to show, but its path
// is reported as null and saving is refused because there is nowhere to write.
TEST(KeymapNoGame, LauncherMapWithoutGameFolder) {
  test::Sandbox sandbox;
  json answer = game_hotkeys_load();
  EXPECT_EQ(answer["path"], nullptr);
  EXPECT_EQ(answer["exists"], false);
  EXPECT_EQ(answer["keys"]["Forward"], 17);
  EXPECT_EQ(answer["keys"]["Right Attack/Block"], 256);
  EXPECT_EQ(answer["keys"]["Left Attack/Block"], 257);
  EXPECT_EQ(answer["keys"]["Quick Map"], 50);
  EXPECT_EQ(game_hotkeys_save(json::object()),
            json({{"ok", false}, {"error", translate("settings.noSkyrimPath")}}));
}

}  // namespace
}  // namespace tolvane
