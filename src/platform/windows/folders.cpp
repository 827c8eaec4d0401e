// The user's known folders, the machine's identity and the base folder's default.
#include <windows.h>
#include <knownfolders.h>
#include <stdlib.h>

#include <mutex>

#include "platform/machine_guid.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

fs::path home_dir() {
  if (auto v = env_path(L"USERPROFILE")) return *v;
  if (auto v = known_folder(FOLDERID_Profile)) return *v;
  return fs::path(L"C:\\");
}

namespace {

std::mutex redirect_mu;
std::optional<fs::path> redirected_root;

std::optional<fs::path> redirected(const wchar_t* name) {
  std::lock_guard lock(redirect_mu);
  if (redirected_root) return *redirected_root / name;
  // A test that starts the program keeps it out of the account's folders the same way.
  if (auto root = env_path(L"TOLVANE_USER_FOLDERS")) return *root / name;
  return std::nullopt;
}

}  // namespace

void redirect_user_folders_for_tests(std::optional<fs::path> root) {
  std::lock_guard lock(redirect_mu);
  redirected_root = std::move(root);
}

fs::path documents_dir() {
  if (auto v = redirected(L"Documents")) return *v;
  if (auto v = known_folder(FOLDERID_Documents)) return *v;
  return home_dir() / L"Documents";
}

std::string machine_id() { return read_machine_guid_raw().value_or(""); }

std::optional<fs::path> default_app_data_root() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<fs::path> default_base_dir() {
  if (auto v = redirected(L"Tolvane")) return v;
  return fs::path(L"C:\\Tolvane");
}

std::optional<std::string> name_the_system_reads(std::string_view absolute_text) {
  const std::wstring wide = widen(absolute_text);
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return std::nullopt;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < full.size()) {
      full.resize(n);
      return narrow(full);
    }
    full.assign(n, L'\0');
  }
}

// The CRT keeps its own copies of the environment for getenv and _wgetenv; _wputenv_s updates both
// and the process's own block, and an empty value removes the variable.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: n is the size needed, with its NUL.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return narrow(value);
  }
}

}  // namespace tolvane::platform
