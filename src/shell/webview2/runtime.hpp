// Whether this computer can show the window: the loader DLL shipped beside the program and an
// installed WebView2 runtime. The decision is kept apart from the probing so that it is tested
// without either, and the probe itself runs where the runtime is absent (Wine).
#pragma once
#include <WebView2.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::webview2 {

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The loader's two entry points, looked up in the DLL of that name in the given folder only.
struct Loader {
  HMODULE module = nullptr;
  AvailableVersion available = nullptr;
  CreateEnvironment create = nullptr;
};
Loader load_loader(const std::filesystem::path& folder);

// What the loader answered when asked for the installed runtime.
struct RuntimeProbe {
  bool loader = false;  // the DLL loaded and has both entry points
  HRESULT version_result = E_FAIL;
  bool version = false;  // a non-empty version came back
};
RuntimeProbe probe_runtime(const Loader& loader);

// Nothing when the webview can be created; otherwise the message that says what to install.
std::optional<std::string> runtime_problem(const RuntimeProbe& probe);
// The same for the environment's creation: a runtime that vanished after the probe, or one that
// would not start.
std::optional<std::string> environment_problem(HRESULT created);

}  // namespace tolvane::webview2
