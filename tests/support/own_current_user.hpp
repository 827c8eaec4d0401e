// An HKEY_CURRENT_USER of the test program's own on Windows. Under Wine every test program shares
// the prefix's HKCU with the programs running beside it, whose installs register the nxm handler
// too; while one of these lives, this program's HKCU is a key of its own, removed at the end.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace tolvane::test {

#ifdef _WIN32
class OwnCurrentUser {
 public:
  OwnCurrentUser() {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, name().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS)
      return;
    if (RegOverridePredefKey(HKEY_CURRENT_USER, key_) == ERROR_SUCCESS) return;
    RegCloseKey(key_);
    key_ = nullptr;
  }
  ~OwnCurrentUser() {
    if (!key_) return;
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(key_, nullptr);
    RegCloseKey(key_);
    RegDeleteKeyW(HKEY_CURRENT_USER, name().c_str());
  }
  OwnCurrentUser(const OwnCurrentUser&) = delete;
  OwnCurrentUser& operator=(const OwnCurrentUser&) = delete;
  bool held() const { return key_ != nullptr; }

 private:
  static std::wstring name() { return L"Software\\Tolvane Tests\\" + std::to_wstring(GetCurrentProcessId()); }
  HKEY key_ = nullptr;
};
#else
// The registry is the stand-in file that each test names.
struct OwnCurrentUser {
  OwnCurrentUser() {}
  ~OwnCurrentUser() {}
  bool held() const { return true; }
};
#endif

}  // namespace tolvane::test
