// The registry layer against Wine's real registry in the throwaway prefix: what the launcher
// writes is read back with the Reg* calls themselves, and what the game detection reads is
// written here first.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_guid.hpp"
#include "platform/platform.hpp"
#include "support/own_current_user.hpp"

namespace tolvane::platform {
namespace {

// Returns L"<missing>" when the first query fails, so a test can tell an absent value from one
// that is there but empty. The first call only asks for the size and the second fetches the data.
// RRF_NOEXPAND keeps %NAME% parts as stored.
std::wstring raw_string(HKEY hive, const wchar_t* key, const wchar_t* value, DWORD* type_out = nullptr) {
  DWORD type = 0, size = 0;
  if (RegGetValueW(hive, key, value, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
    return L"<missing>";
  // The size is in bytes and counts the terminator: L"ab" reports 6, which gives 3 + 1 characters
  // here, and the cut at the first zero below leaves 2. That cut also means a REG_MULTI_SZ would
  // come back as its first string alone.
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  RegGetValueW(hive, key, value, RRF_RT_ANY | RRF_NOEXPAND, &type, out.data(), &size);
  if (type_out) *type_out = type;
  out.resize(wcslen(out.c_str()));
  return out;
}

// RegSetKeyValueW creates the key when it is missing, so tests need not make it first. The size is
// in bytes. A failed ASSERT leaves only this helper; the calling test goes on.
void set_raw(HKEY hive, const wchar_t* key, const wchar_t* value, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(RegSetKeyValueW(hive, key, value, type, data, size), ERROR_SUCCESS);
}

// The caller owns the returned handle and must close it; it is null when the key can't be opened.
HKEY open_shared_software() {
  HKEY key = nullptr;
  return RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS ? key : nullptr;
}

void set_raw_string(HKEY hive, const wchar_t* key, const wchar_t* value, DWORD type, const std::wstring& text) {
  // String data is stored with its terminator and counted in bytes: L"D:\\GOG\\Skyrim" has 13
  // characters, so (13 + 1) * 2 = 28 bytes.
  set_raw(hive, key, value, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The handler's key and the scratch keys are written, read back and deleted in an HKCU of the
// program's own: the test programs running beside it register the handler in the prefix's HKCU.
// shared_software_ is the prefix's own HKCU\Software, opened before the program's took its place.
class RegistryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without the turn or the separate HKCU.
  void SetUp() override {
    ASSERT_TRUE(turn_.held());
    ASSERT_TRUE(own_->held());
  }
  // Runs before the members are destroyed, so the turn is still held and own_ is still in place
  // unless the test has reset it. In that case the HKCU deletes act on the account's own key,
  // where that test wrote. Results are ignored because a test writes only some of these keys.
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\nxm");
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_key_.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\GOG.com\\Games");
    if (shared_software_) RegCloseKey(shared_software_);
  }
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The turn comes first, the prefix's Software key is opened next, and only then does
  // own_ replace HKCU; at the end HKCU is given back before the turn is released.
  wintest::Turn turn_{L"Local\\tolvane-registry-test"};
  HKEY shared_software_ = open_shared_software();
  // Optional so that a test can drop it early with reset().
  std::optional<test::OwnCurrentUser> own_{std::in_place};
  // The same key in two spellings: this one goes to the Reg* calls beside a hive handle, the UTF-8
  // one below carries its hive as a prefix for the registry layer. The process ID keeps programs
  // running side by side apart.
  const std::wstring scratch_key_ = L"Software\\Tolvane-Test-" + std::to_wstring(GetCurrentProcessId());
  const std::string scratch_key_utf8_ = "HKCU\\Software\\Tolvane-Test-" + std::to_string(GetCurrentProcessId());
};

TEST_F(RegistryTest, NxmHandlerIsWrittenUnderCurrentUserClassesAndReadsBack) {
  const std::string key = "HKCU\\Software\\Classes\\nxm";
  // The bytes C3 B6 are UTF-8 for U+00F6, which the raw read below expects, so the conversion is
  // checked in both directions.
  const std::string command = "\"C:\\Users\\J\xC3\xB6rg\\Tolvane\\nxmhandler.exe\" \"%1\"";
  std::string error;
  ASSERT_TRUE(registry_write_string(key, "", "URL:NXM Protocol", &error)) << error;
  ASSERT_TRUE(registry_write_string(key, "URL Protocol", "", &error)) << error;
  ASSERT_TRUE(registry_write_string(key + "\\shell\\open\\command", "", command, &error)) << error;

  DWORD type = 0;
  EXPECT_EQ(raw_string(HKEY_CURRENT_USER, L"Software\\Classes\\nxm", nullptr, &type), L"URL:NXM Protocol");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // An empty result means the value exists; an absent one would read as L"<missing>".
  EXPECT_EQ(raw_string(HKEY_CURRENT_USER, L"Software\\Classes\\nxm", L"URL Protocol"), L"");
  EXPECT_EQ(raw_string(HKEY_CURRENT_USER, L"Software\\Classes\\nxm\\shell\\open\\command", nullptr),
            L"\"C:\\Users\\J\u00f6rg\\Tolvane\\nxmhandler.exe\" \"%1\"");

  const auto back = registry_read(key + "\\shell\\open\\command", "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "REG_SZ");
  EXPECT_EQ(back->strings, std::vector<std::string>{command});
}

TEST_F(RegistryTest, TheHandlerWrittenHereStaysOutOfThePrefixsOwnCurrentUser) {
  ASSERT_NE(shared_software_, nullptr);
  // The process ID makes this command unique, so a handler registered by another program can't
  // equal it and fail the last check.
  const std::string written = "\"C:\\Tolvane " + std::to_string(GetCurrentProcessId()) + "\\nxmhandler.exe\" \"%1\"";
  const std::wstring command(written.begin(), written.end());
  ASSERT_TRUE(registry_write_string("HKCU\\Software\\Classes\\nxm\\shell\\open\\command", "", written));
  EXPECT_EQ(raw_string(HKEY_CURRENT_USER, L"Software\\Classes\\nxm\\shell\\open\\command", nullptr), command);
  // The handle already stands at Software, so the path starts at Classes. No handler there at all
  // passes too.
  EXPECT_NE(raw_string(shared_software_, L"Classes\\nxm\\shell\\open\\command", nullptr), command);
}

TEST_F(RegistryTest, NxmHandlerIsSeenThroughTheMergedClassesRoot) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine keeps HKCU\\Software\\Classes out of HKEY_CLASSES_ROOT";
  // The system merges the account's own classes, never a key that stands in for HKCU.
  own_.reset();
  ASSERT_TRUE(registry_write_string("HKCU\\Software\\Classes\\nxm", "URL Protocol", ""));
  HKEY opened = nullptr;
  // Probes whether the merged view shows the key before anything is asserted about it.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"nxm", 0, KEY_READ, &opened) != ERROR_SUCCESS)
    GTEST_SKIP() << "this system keeps HKCU\\Software\\Classes out of HKEY_CLASSES_ROOT";
  RegCloseKey(opened);
  // The browser looks the scheme up there.
  const auto merged = registry_read("HKCR\\nxm", "URL Protocol");
  ASSERT_TRUE(merged);
  // A stored empty string reads as one empty entry, not as an empty list.
  EXPECT_EQ(merged->strings, std::vector<std::string>{""});
}

TEST_F(RegistryTest, WriteReportsWhyItFailed) {
  std::string error;
  EXPECT_FALSE(registry_write_string("HKNOWHERE\\Software\\x", "v", "d", &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(RegistryTest, ValuesOfEachTypeReadAsTheDetectionExpects) {
  // The length is given because the text holds zeros: 8 + 1 for the first path, 11 for the second,
  // and 2 zeros that end the string and the list, 22 in all.
  const std::wstring multi(L"C:\\Games\0D:\\Spiele \u00c6\0\0", 22);
  const DWORD number = 42;
  set_raw_string(HKEY_CURRENT_USER, scratch_key_.c_str(), L"sz", REG_SZ, L"C:\\Users\\J\u00f6rg\\Spiele");
  set_raw_string(HKEY_CURRENT_USER, scratch_key_.c_str(), L"expand", REG_EXPAND_SZ, L"%USERPROFILE%\\Spiele");
  set_raw(HKEY_CURRENT_USER, scratch_key_.c_str(), L"multi", REG_MULTI_SZ, multi.data(),
          static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
  // The number is expected back as decimal text, "42".
  set_raw(HKEY_CURRENT_USER, scratch_key_.c_str(), L"dword", REG_DWORD, &number, sizeof number);

  struct Case {
    const char* value;
    const char* type;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"sz", "REG_SZ", {"C:\\Users\\J\xC3\xB6rg\\Spiele"}},
      {"expand", "REG_EXPAND_SZ", {"%USERPROFILE%\\Spiele"}},  // as stored, never expanded
      {"multi", "REG_MULTI_SZ", {"C:\\Games", "D:\\Spiele \xC3\x86"}},
      {"dword", "REG_DWORD", {"42"}},
  };
  for (const Case& c : cases) {
    const auto v = registry_read(scratch_key_utf8_, c.value);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(v->type, c.type) << c.value;
    EXPECT_EQ(v->strings, c.strings) << c.value;
  }
  // A missing value, a missing key and an unknown hive all read as no result.
  EXPECT_FALSE(registry_read(scratch_key_utf8_, "absent"));
  EXPECT_FALSE(registry_read(scratch_key_utf8_ + "\\absent", "sz"));
  EXPECT_FALSE(registry_read("HKNOWHERE\\x", "sz"));
}

TEST_F(RegistryTest, GameFolderKeysUnderWow6432NodeAreFoundWithTheirSubkeys) {
  set_raw_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
                 L"installed path", REG_SZ, L"C:\\Users\\J\u00f6rg\\Spiele\\Skyrim Special Edition\\");
  set_raw_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1711230643", L"path", REG_SZ,
                 L"D:\\GOG\\Skyrim");
  set_raw_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\Sp\u00e4t", L"path", REG_SZ, L"E:\\x");

  const auto installed = registry_read("HKLM\\SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
                                       "installed path");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->strings,
            std::vector<std::string>{"C:\\Users\\J\xC3\xB6rg\\Spiele\\Skyrim Special Edition\\"});

  auto games = registry_subkeys("HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games");
  ASSERT_TRUE(games);
  // Sorted so that the check doesn't depend on the order in which the subkeys are listed.
  std::sort(games->begin(), games->end());
  EXPECT_EQ(*games, (std::vector<std::string>{"1711230643", "Sp\xC3\xA4t"}));
  // A missing key gives no list at all, as distinct from an empty one.
  EXPECT_FALSE(registry_subkeys("HKLM\\SOFTWARE\\GOG.com\\No Such Games"));
}

TEST(MachineGuid, IsTheCryptographyKeysGuidFromThe64BitView) {
  const auto guid = read_machine_guid_raw();
  ASSERT_TRUE(guid);
  // 32 hexadecimal digits and 4 hyphens, without braces.
  EXPECT_EQ(guid->size(), 36u) << *guid;
  const auto stored = registry_read("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->strings, std::vector<std::string>{*guid});
  EXPECT_EQ(machine_id(), *guid);
}

TEST(DriveRoot, KnownDriveHasItsRootAndAnUnusedLetterHasNone) {
  EXPECT_EQ(drive_root('c'), fs::path(L"C:\\"));
  std::optional<char> unused;
  // Goes down from Z and stops at the first letter without a root; A to C are not tried.
  for (char l = 'Z'; l >= 'D' && !unused; --l) {
    const wchar_t root[] = {static_cast<wchar_t>(l), L':', L'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) unused = l;
  }
  if (!unused) GTEST_SKIP() << "every drive letter is mapped in this prefix";
  EXPECT_FALSE(drive_root(*unused));
  // A character that is not a letter has no root either.
  EXPECT_FALSE(drive_root('1'));
}

}  // namespace
}  // namespace tolvane::platform
