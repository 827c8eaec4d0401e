/*
 * Loads the WebView2 loader DLL, asks it for an installed runtime and turns the outcome into a
 * message for the user. The calls run in order: load_loader yields the entry points, probe_runtime
 * records what they answer, and runtime_problem judges that record without touching the system.
 * environment_problem judges the later creation result in the same way, and an empty optional
 * means no problem.
 */
#include "shell/webview2/runtime.hpp"

#include <objbase.h>

#include <cstdio>

namespace tolvane::webview2 {

namespace {

constexpr const char* RUNTIME_MISSING =
    "Tolvane Launcher needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    "Install the \"Evergreen\" WebView2 Runtime from Microsoft's WebView2 download page, then start the "
    "launcher again.";
constexpr const char* LOADER_MISSING =
    "Tolvane Launcher cannot start: WebView2Loader.dll is missing or damaged in the launcher's folder.\n\n"
    "Extract the whole launcher zip again, keeping WebView2Loader.dll beside tolvane.exe.";

template <typename F>
F entry_point(HMODULE module, const char* name) {
  // Through void*: a FARPROC cast straight to another function type draws a warning.
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

Loader load_loader(const std::filesystem::path& folder) {
  Loader loader;
  // A full path and no search of the PATH or the working folder: a planted DLL is never loaded.
  loader.module = LoadLibraryExW((folder / L"WebView2Loader.dll").c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A failed load leaves module null, so both pointers come out null; otherwise they are valid
  // only while the module stays loaded.
  loader.available = entry_point<AvailableVersion>(loader.module, "GetAvailableCoreWebView2BrowserVersionString");
  loader.create = entry_point<CreateEnvironment>(loader.module, "CreateCoreWebView2EnvironmentWithOptions");
  return loader;
}

RuntimeProbe probe_runtime(const Loader& loader) {
  RuntimeProbe probe;
  probe.loader = loader.available && loader.create;
  if (!probe.loader) return probe;
  LPWSTR version = nullptr;
  probe.version_result = loader.available(nullptr, &version);
  probe.version = SUCCEEDED(probe.version_result) && version && *version;
  CoTaskMemFree(version);
  return probe;
}

std::optional<std::string> runtime_problem(const RuntimeProbe& probe) {
  // The loader is tested first because a probe without one keeps version_result at E_FAIL, which
  // would otherwise be reported as a missing runtime.
  if (!probe.loader) return LOADER_MISSING;
  if (FAILED(probe.version_result) || !probe.version) return RUNTIME_MISSING;
  return std::nullopt;
}

std::optional<std::string> environment_problem(HRESULT created) {
  if (SUCCEEDED(created)) return std::nullopt;
  if (created == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return RUNTIME_MISSING;
  // Ten characters and the terminator fit: E_FAIL prints as 0x80004005.
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(created));
  return std::string("Tolvane Launcher could not start the Microsoft Edge WebView2 Runtime (error ") + code +
         ").\n\nReinstalling the \"Evergreen\" WebView2 Runtime from Microsoft's WebView2 download page "
         "may help.";
}

}  // namespace tolvane::webview2
