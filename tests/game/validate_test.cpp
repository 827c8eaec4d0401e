/*
 * Checks how a game folder is judged: edition from marker files, version from the executable's
 * resources, digest against an accepted list. Tests build small executables in temporary folders
 * and compare the returned message, where no message means accepted. The accepted list and the
 * digest cache outlive a single test, so the fixture resets both before and after each one. The
 * hash counter shows whether an answer came from the cache or from reading the file again.
 */
#include "game/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "pe_fixture.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::build_pe;
using test::PeLayout;
using test::PeSpec;
using test::TempDir;

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accepted_exe_digests_reset_for_tests();
    exe_digest_cache_reset_for_tests();
  }
  void TearDown() override {
    accepted_exe_digests_reset_for_tests();
    exe_digest_cache_reset_for_tests();
  }
  // A game folder with the given marker file and executable bytes.
  fs::path game(const std::string& marker, const std::string& exe) {
    // An empty marker is skipped, since the path would then name the folder itself. Repeated calls
    // in one test write into the same folder, so earlier markers stay.
    if (!marker.empty()) dir.write("game/" + marker, "");
    return dir.write("game/SkyrimSE.exe", exe).parent_path();
  }
  // Replaces the whole list with the digest of the bytes now on disk, so it must come after the
  // executable is written.
  void accept(const fs::path& folder) {
    set_accepted_exe_digests({file_sha256_hex(folder / "SkyrimSE.exe").value()});
  }
  TempDir dir;
};

TEST_F(ValidateTest, EditionRules) {
  struct Case {
    std::vector<std::string> files;
    const char* edition;
  };
  // Names match without regard to case, and a GOG, Game Pass or Epic marker wins over
  // steam_api64.dll. The goggame- prefix alone is not enough: .info and .hashdb count, .ini does
  // not.
  const Case cases[] = {
      {{}, "Unknown"},
      {{"steam_api64.dll"}, "Steam"},
      {{"STEAM_API64.DLL"}, "Steam"},
      {{"Galaxy64.dll"}, "GOG"},
      {{"goggame-1711230643.info"}, "GOG"},
      {{"goggame-1711230643.hashdb"}, "GOG"},
      {{"goggame-galaxyFileList.ini"}, "Unknown"},
      {{"EOSSDK-Win64-Shipping.dll"}, "Epic Games"},
      {{"gaming.desktop.x64"}, "Game Pass"},
      {{"AppxManifest.xml"}, "Game Pass"},
      {{"steam_api64.dll", "goggame-1.info"}, "GOG"},
      {{"steam_api64.dll", "appxmanifest.xml"}, "Game Pass"},
      {{"steam_api64.dll", "eossdk-win64-shipping.dll"}, "Epic Games"},
  };
  for (const Case& c : cases) {
    TempDir d;
    for (const auto& f : c.files) d.write(f, "");
    EXPECT_EQ(detect_edition(d.path()), c.edition) << ::testing::PrintToString(c.files);
  }
  EXPECT_EQ(detect_edition(dir / "missing"), "Unknown");
}

TEST_F(ValidateTest, ReadsVersionFromPe32AndPe32Plus) {
  // The data directories start at byte 96 of the optional header in PE32 and at 112 in PE32+, so a
  // reader with one fixed offset would fail one of the two rounds.
  for (bool plus : {true, false}) {
    PeSpec pe_spec;
    pe_spec.pe32_plus = plus;
    pe_spec.version = std::array<std::uint16_t, 4>{1, 6, 1179, 7};
    fs::path exe = dir.write(plus ? "a.exe" : "b.exe", build_pe(pe_spec));
    EXPECT_EQ(read_exe_file_version(exe), "1.6.1179.7") << plus;
  }
}

TEST_F(ValidateTest, VersionUnreadableForBrokenImages) {
  using test::pe_detail::put16;
  using test::pe_detail::put32;
  const std::string good = build_pe();
  const std::size_t rva_field = PeLayout::resource_rva_field(true);
  const std::size_t st = PeLayout::section_table(true);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Changes a fresh copy of the good image, so each poked case carries one kind of damage and a
  // failure points at one check.
  auto poke32 = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    put32(b, at, v);
    return b;
  };
  auto poke16 = [&](std::size_t at, std::uint16_t v) {
    std::string b = good;
    put16(b, at, v);
    return b;
  };
  PeSpec no_sig;
  no_sig.version.reset();
  PeSpec no_res;
  no_res.with_resources = false;
  PeSpec far_sig;
  far_sig.version_offset = 70000;  // the fixed information lies beyond the first 64 KiB
  // The pokes hit fields a reader follows: 60 holds e_lfanew, NT + 6 the section count, NT + 20
  // the optional header size, st + 20 the raw data offset. Huge values test the bounds arithmetic:
  // in 32 bits, 0xFFFFFFF0 + 24 wraps to 8, which would look like a valid offset. The root entry
  // value 0x18 lacks the high bit that marks a subdirectory.
  const Case cases[] = {
      {"empty", ""},
      {"not a PE", std::string(4096, 'x')},
      {"truncated headers", good.substr(0, 0x50)},
      {"truncated resources", good.substr(0, PeLayout::RAW + 0x40)},
      {"e_lfanew past the end", poke32(60, 0xFFFFFFF0u)},
      {"e_lfanew near the end", poke32(60, static_cast<std::uint32_t>(good.size() - 8))},
      {"bad PE signature", poke32(PeLayout::NT, 0x00004551)},
      {"unknown magic", poke16(PeLayout::OPTIONAL_HEADER, 0x107)},
      {"optional header too short", poke16(PeLayout::NT + 20, 100)},
      {"no optional header", poke16(PeLayout::NT + 20, 0)},
      {"no sections", poke16(PeLayout::NT + 6, 0)},
      {"too many sections", poke16(PeLayout::NT + 6, 0xFFFF)},
      {"resource outside every section", poke32(rva_field, 0x90000)},
      {"section raw data at the file start", poke32(st + 20, 0)},
      {"raw data past the end", poke32(st + 20, 0xFFFFFF00u)},
      {"no version type at the root", poke32(PeLayout::RAW + 16, 3)},
      {"root entry is a data entry", poke32(PeLayout::RAW + 20, 0x18)},
      {"language entry count past the end", poke16(PeLayout::RAW + 0x30 + 14, 0xFFFF)},
      {"data address before the section", poke32(PeLayout::RAW + 0x48, 0x10)},
      {"data size past the end", poke32(PeLayout::RAW + 0x48 + 4, 0x7FFFFFFF)},
      {"no resources", build_pe(no_res)},
      {"no signature", build_pe(no_sig)},
      {"signature beyond 64 KiB", build_pe(far_sig)},
  };
  for (const Case& c : cases) {
    fs::path exe = dir.write("case.exe", c.bytes);
    EXPECT_EQ(read_exe_file_version(exe), std::nullopt) << c.what;
  }
  EXPECT_EQ(read_exe_file_version(dir / "missing.exe"), std::nullopt);
  EXPECT_EQ(read_exe_file_version(dir.path()), std::nullopt);
}

TEST_F(ValidateTest, SignatureWithinFirst64KiBIsRead) {
  PeSpec pe_spec;
  // The fixed information ends exactly at the 64 KiB limit of a larger resource.
  pe_spec.version_offset = 65536 - 16 - 40;
  EXPECT_EQ(read_exe_file_version(dir.write("a.exe", build_pe(pe_spec))), "1.6.1170.0");
}

TEST_F(ValidateTest, VersionsPerEdition) {
  using V = std::array<std::uint16_t, 4>;
  struct Case {
    const char* marker;
    std::optional<V> version;
    bool digest_listed;
    std::optional<std::string> message;
  };
  const std::string wrong = translate("game.wrongVersion");
  const std::string unknown = translate("game.unknownVersion");
  // An unsupported edition or a wrong version is refused even though the digest is listed.
  // 1.6.1179 passes for GOG but not for Steam, and a supported version still needs a listed
  // digest.
  const Case cases[] = {
      {"steam_api64.dll", V{1, 6, 1170, 0}, true, std::nullopt},
      {"galaxy64.dll", V{1, 6, 1170, 0}, true, std::nullopt},
      {"galaxy64.dll", V{1, 6, 1179, 0}, true, std::nullopt},
      {"steam_api64.dll", V{1, 6, 1179, 0}, true, wrong},
      {"steam_api64.dll", V{1, 5, 97, 0}, true, wrong},
      {"galaxy64.dll", V{1, 6, 640, 0}, true, wrong},
      {"steam_api64.dll", V{1, 6, 1170, 0}, false, unknown},
      // Without a readable version the digest alone decides.
      {"steam_api64.dll", std::nullopt, true, std::nullopt},
      {"steam_api64.dll", std::nullopt, false, unknown},
      {"eossdk-win64-shipping.dll", V{1, 6, 1170, 0}, true,
       translate("game.editionUnsupported", {{"edition", "Epic Games"}})},
      {"", V{1, 6, 1170, 0}, true, translate("game.editionUnsupported", {{"edition", "Unknown"}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir d;
    if (*c.marker) d.write(c.marker, "");
    PeSpec pe_spec;
    pe_spec.version = c.version;
    // Gives each image its own bytes and so its own digest. n is already raised when the failure
    // text is built: the first case has trailer 0 and prints as case 1.
    pe_spec.trailer = std::to_string(n++);
    fs::path exe = d.write("SkyrimSE.exe", build_pe(pe_spec));
    set_accepted_exe_digests({c.digest_listed ? file_sha256_hex(exe).value() : std::string(64, '0')});
    EXPECT_EQ(validate_game_dir(d.path().string()), c.message) << c.marker << " case " << n;
  }
}

TEST_F(ValidateTest, NotSkyrim) {
  EXPECT_EQ(validate_game_dir(""), translate("game.notSkyrim"));
  EXPECT_EQ(validate_game_dir(dir.path().string()), translate("game.notSkyrim"));
  // Both folders are turned away before the digest step, so nothing is hashed.
  EXPECT_EQ(exe_digest_hash_count(), 0u);
}

TEST_F(ValidateTest, NonPeFileWithListedDigestIsAccepted) {
  fs::path folder = game("steam_api64.dll", "not an image at all");
  accept(folder);
  EXPECT_EQ(validate_game_dir(folder.string()), std::nullopt);
}

TEST_F(ValidateTest, BuiltInListHoldsTheKnownBuildOnly) {
  ASSERT_EQ(builtin_exe_digests().size(), 1u);
  EXPECT_EQ(builtin_exe_digests()[0], "c434208894f07f604b852f29b8edc3a58c4de63de783373733e72b2b73f33be9");
  EXPECT_EQ(accepted_exe_digests(), builtin_exe_digests());
  // Our fixture is not that build.
  fs::path folder = game("steam_api64.dll", build_pe());
  // The Steam marker and the fixture's default version 1.6.1170.0 pass, which leaves the digest as
  // the reason for the refusal.
  EXPECT_EQ(validate_game_dir(folder.string()), translate("game.unknownVersion"));
}

TEST_F(ValidateTest, ServerListReplacesBuiltInAndIgnoresCase) {
  fs::path folder = game("steam_api64.dll", build_pe());
  std::string digest = file_sha256_hex(folder / "SkyrimSE.exe").value();
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_accepted_exe_digests({upper});
  EXPECT_EQ(validate_game_dir(folder.string()), std::nullopt);
  // An empty list is a real setting: it accepts nothing and does not fall back to the built-in
  // digests. The file is unchanged since the accepted call, so the new answer comes from the list,
  // not from a remembered verdict.
  set_accepted_exe_digests({});
  EXPECT_EQ(accepted_exe_digests(), std::vector<std::string>{});
  EXPECT_EQ(validate_game_dir(folder.string()), translate("game.unknownVersion"));
}

TEST_F(ValidateTest, DigestCacheKeysOnPathSizeAndModificationTime) {
  PeSpec pe_spec;
  pe_spec.trailer = "AAAA";
  fs::path folder = game("steam_api64.dll", build_pe(pe_spec));
  fs::path exe = folder / "SkyrimSE.exe";
  accept(folder);

  EXPECT_EQ(validate_game_dir(folder.string()), std::nullopt);
  EXPECT_EQ(validate_game_dir(folder.string()), std::nullopt);
  EXPECT_EQ(exe_digest_hash_count(), 1u);

  // Same size, other bytes, later mtime: hashed again and no longer accepted.
  pe_spec.trailer = "BBBB";
  // The old time is read before the rewrite and then moved on, because two quick writes could get
  // the same timestamp. BBBB is as long as AAAA, so the size cannot reveal the change.
  auto before = fs::last_write_time(exe);
  dir.write("game/SkyrimSE.exe", build_pe(pe_spec));
  fs::last_write_time(exe, before + std::chrono::seconds(5));
  EXPECT_EQ(validate_game_dir(folder.string()), translate("game.unknownVersion"));
  EXPECT_EQ(exe_digest_hash_count(), 2u);

  // Another size: hashed again.
  pe_spec.trailer = "CCCCCC";
  dir.write("game/SkyrimSE.exe", build_pe(pe_spec));
  EXPECT_EQ(validate_game_dir(folder.string()), translate("game.unknownVersion"));
  EXPECT_EQ(exe_digest_hash_count(), 3u);
}

TEST_F(ValidateTest, FailedHashIsNotCached) {
  // A folder named SkyrimSE.exe counts as present but cannot be hashed.
  dir.write("game/steam_api64.dll", "");
  fs::create_directories(dir / "game/SkyrimSE.exe");
  const std::string folder = (dir / "game").string();
  EXPECT_EQ(validate_game_dir(folder), translate("game.unknownVersion"));
  EXPECT_EQ(validate_game_dir(folder), translate("game.unknownVersion"));
  // Failed attempts count too: two calls give 2 because the first failure left no cache entry to
  // reuse.
  EXPECT_EQ(exe_digest_hash_count(), 2u);
}

TEST_F(ValidateTest, ConcurrentChecksHashOnce) {
  fs::path folder = game("steam_api64.dll", build_pe());
  accept(folder);
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  // The cache starts empty and several threads may ask before the first hash is done. A total of
  // one hash shows that the others share its result.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!validate_game_dir(folder.string())) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(exe_digest_hash_count(), 1u);
}

}  // namespace
}  // namespace tolvane
