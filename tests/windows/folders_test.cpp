// The user's folders as Windows names them, and the owner-only temporary folder.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/private_temp.hpp"

namespace tolvane::platform {
namespace {

fs::path known(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) return {};
  fs::path out(raw);
  CoTaskMemFree(raw);
  return out;
}

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

fs::path env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? fs::path(v) : fs::path();
}

// Restores one variable of the process environment at the end of a test that changed it.
class EnvGuard {
 public:
  explicit EnvGuard(const wchar_t* name) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    had_ = n > 0;
    old_.resize(n);
    if (had_) old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
  }
  ~EnvGuard() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(KnownFolders, UserFoldersResolveToExistingFolders) {
  // What the launcher's settings and Plugins.txt paths are built on.
  for (const auto& [name, id] : {std::pair{L"APPDATA", FOLDERID_RoamingAppData},
                                 std::pair{L"LOCALAPPDATA", FOLDERID_LocalAppData}}) {
    const fs::path folder = known(id);
    EXPECT_TRUE(fs::is_directory(folder)) << utf8_of(folder);
    EXPECT_EQ(env(name), folder) << utf8_of(fs::path(name));
  }
  EXPECT_TRUE(fs::is_directory(documents_dir())) << utf8_of(documents_dir());
  EXPECT_EQ(documents_dir(), known(FOLDERID_Documents));
}

TEST(KnownFolders, HomeIsTheProfileFolder) {
  const fs::path profile = known(FOLDERID_Profile);
  ASSERT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(home_dir(), env(L"USERPROFILE"));
  EXPECT_EQ(account_home_dir(), std::optional<fs::path>(profile));
  EXPECT_EQ(default_base_dir(), std::optional<fs::path>(fs::path(L"C:\\Tolvane")));
}

TEST(KnownFolders, HomeFallsBackToTheAccountsProfileWithoutUserprofile) {
  EnvGuard guard(L"USERPROFILE");
  SetEnvironmentVariableW(L"USERPROFILE", nullptr);
  EXPECT_EQ(home_dir(), known(FOLDERID_Profile));
}

TEST(PrivateTemp, FolderIsNewUnderTempAndOpenToItsOwnerOnly) {
  std::string error;
  const auto dir = make_private_temp_dir("tolvane-test-", temp_folder(), &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(dir->parent_path(), temp_folder().parent_path());
  const auto second = make_private_temp_dir("tolvane-test-", temp_folder(), &error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(*dir, *second);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  const bool protected_dacl = control & SE_DACL_PROTECTED;
  const WORD aces = dacl ? dacl->AceCount : 0;
  LocalFree(sd);
  fs::remove_all(*dir);
  fs::remove_all(*second);
  if (!protected_dacl && running_under_wine())
    GTEST_SKIP() << "Wine answers SetSecurityInfo on a file or folder with success and keeps its DACL";
  EXPECT_TRUE(protected_dacl) << "the parent's entries would widen it";
  EXPECT_EQ(aces, 1);
}

// Letters outside the ANSI code page come back as they were set, a long value whole, and an unset
// variable as none.
TEST(Environment, ReadAsUtf8) {
  set_env("TOLVANE_TEST_UTF8", "C:\\Users\\Пётр\\AppData\\Local");
  EXPECT_EQ(get_env("TOLVANE_TEST_UTF8"), std::optional<std::string>("C:\\Users\\Пётр\\AppData\\Local"));
  const std::string long_value(5000, 'x');
  set_env("TOLVANE_TEST_UTF8", long_value);
  EXPECT_EQ(get_env("TOLVANE_TEST_UTF8"), std::optional<std::string>(long_value));
  set_env("TOLVANE_TEST_UTF8", std::nullopt);
  EXPECT_EQ(get_env("TOLVANE_TEST_UTF8"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
