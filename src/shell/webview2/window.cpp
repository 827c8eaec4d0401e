// The window backend on Win32 and WebView2: one frameless window (the page draws its own title
// bar; the edges still resize it) whose webview shows the embedded page, page calls as web
// messages, events through script execution, and the desktop services (opener, folder picker,
// message boxes).
#include <WebView2.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "shell/app.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"
#include "shell/page_script.hpp"
#include "shell/shell.hpp"
#include "shell/startup.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/frame.hpp"
#include "shell/webview2/runtime.hpp"
#include "shell/webview2/webview_host.hpp"
#include "shell/window_bridge.hpp"

namespace tolvane {

namespace {

using namespace webview2;
using nlohmann::json;

// The command channel's local http origin as the policy names it; calls never leave the process.
constexpr const char* COMMAND_ORIGIN = "http://ipc.localhost";

struct Ui {
  AppContext context;
  std::string token = random_token();
  HWND window = nullptr;
  Com<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewHost> host;
  std::mutex posted_mu;
  std::deque<std::function<void()>> posted;
  DWORD main_thread = GetCurrentThreadId();
  int exit_code = 0;
};

Ui* ui = nullptr;

// Runs fn on the window's thread (from any thread), always after the current handler returned.
void post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(ui->posted_mu);
    ui->posted.push_back(std::move(fn));
  }
  if (ui->window)
    PostMessageW(ui->window, WM_RUN_POSTED, 0, 0);
  else
    PostThreadMessageW(ui->main_thread, WM_RUN_POSTED, 0, 0);
}

void run_posted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(ui->posted_mu);
      if (ui->posted.empty()) return;
      fn = std::move(ui->posted.front());
      ui->posted.pop_front();
    }
    fn();
  }
}

std::string system_error_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

bool show_box(const std::string& text, bool confirm) {
  UINT type = confirm ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION;
  return MessageBoxW(ui->window, wide(text).c_str(), wide(translate("window.title")).c_str(), type) == IDOK;
}

class Win32Shell final : public ShellHandle {
 public:
  void emit(const std::string& event, const json& payload) override {
    // The host exists once the webview does; events before that are dropped like any other.
    post_to_main([event, payload] {
      if (ui->host) ui->host->emit(event, payload);
    });
  }

  Status open_target(const std::string& path_or_url) override {
    // The opener runs on the window's thread; callers on other threads wait for it.
    if (GetCurrentThreadId() != ui->main_thread) {
      auto result = std::make_shared<std::promise<Status>>();
      std::future<Status> opened = result->get_future();
      post_to_main([this, path_or_url, result] { result->set_value(open_target(path_or_url)); });
      return opened.get();
    }
    auto code = reinterpret_cast<INT_PTR>(
        ShellExecuteW(ui->window, L"open", wide(path_or_url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (code > 32) return {};
    return fail(system_error_text(GetLastError()));
  }

  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    post_to_main([title, done = std::move(done)] {
      std::optional<std::string> chosen;
      Com<IFileOpenDialog> dialog;
      if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                     reinterpret_cast<void**>(dialog.put())))) {
        FILEOPENDIALOGOPTIONS options = 0;
        dialog->GetOptions(&options);
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        dialog->SetTitle(wide(title).c_str());
        Com<IShellItem> item;
        if (SUCCEEDED(dialog->Show(ui->window)) && SUCCEEDED(dialog->GetResult(item.put()))) {
          PWSTR path = nullptr;
          if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) chosen = narrow(path);
          CoTaskMemFree(path);
        }
      }
      done(std::move(chosen));
    });
  }

  // The zip puts the tools in resources/ beside tolvane.exe, away from the program's own files.
  std::optional<std::filesystem::path> resource_dir() const override {
    if (auto dir = platform::program_dir()) return *dir / "resources";
    return std::nullopt;
  }

  void exit_process(int code) override {
    post_to_main([code] {
      ui->exit_code = code;
      if (ui->window)
        DestroyWindow(ui->window);
      else
        PostQuitMessage(code);
    });
  }
};

std::shared_ptr<Win32Shell> shell;

class Win32WindowActions final : public WindowActions {
 public:
  void window_action(const std::string& op) override { frame_action(ui->window, op); }
  // A modal box blocks this thread's handler; answering after it returns keeps the webview's
  // call order intact.
  void message_box(const std::string& text, bool confirm, Resolver resolver) override {
    post_to_main([text, confirm, resolver] {
      bool ok = show_box(text, confirm);
      if (confirm)
        resolver.resolve(ok);
      else
        resolver.resolve(nullptr);
    });
  }
};

Win32WindowActions actions;

void place_page(const RECT& bounds) {
  if (ui->controller) ui->controller->put_Bounds(bounds);
}

// On standard error too: the box has no one to read it where no desktop is (a test, a service).
[[noreturn]] void cannot_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  MessageBoxW(nullptr, wide(message).c_str(), wide(translate("window.title")).c_str(), MB_OK | MB_ICONERROR);
  std::fflush(stderr);
  std::_Exit(1);
}

void on_controller(ICoreWebView2Environment* environment, ICoreWebView2Controller* created) {
  ui->controller = Com<ICoreWebView2Controller>::share(created);
  if (auto controller2 = ui->controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 8, 5, 3});
  Com<ICoreWebView2> view;
  ui->controller->get_CoreWebView2(view.put());
  HostParts parts;
  parts.context = &ui->context;
  parts.policy = ui->context.content_security_policy(COMMAND_ORIGIN);
  parts.token = ui->token;
  parts.load_asset = [](std::string_view path) { return serve_asset(path, asset_scope_dir()); };
  parts.route = [](const json& message, Resolver resolver) {
    route_page_message(message, shell, actions, std::move(resolver));
  };
  parts.shell = shell;
  parts.window = &actions;
  parts.post = post_to_main;
  ui->host = std::make_unique<WebViewHost>(
      std::move(parts), Com<ICoreWebView2Environment>::share(environment), std::move(view));
  place_page(page_bounds(ui->window));
  if (FAILED(ui->host->attach()))
    fail_fast("error while running the launcher: the webview refused its handlers");
}

void create_webview(const Loader& loader) {
  std::wstring data_dir = (app_data_dir() / "webview2").wstring();
  auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                     ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        if (auto problem = environment_problem(result)) cannot_start(*problem);
        if (!environment) cannot_start(*environment_problem(E_POINTER));
        Com<ICoreWebView2Environment> held = Com<ICoreWebView2Environment>::share(environment);
        auto on_created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [held](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(created) || !controller)
                fail_fast("error while running the launcher: the webview could not be created (" +
                          system_error_text(static_cast<DWORD>(created)) + ")");
              on_controller(held.get(), controller);
              return S_OK;
            });
        return environment->CreateCoreWebView2Controller(ui->window, on_created.get());
      });
  if (auto problem = environment_problem(loader.create(nullptr, data_dir.c_str(), nullptr, on_environment.get())))
    cannot_start(*problem);
}

}  // namespace

int run() {
  ui = new Ui{};
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    fail_fast("error while running the launcher: COM could not be started");
  if (auto refused = data_folder_refusal()) cannot_start(*refused);
  ui->context = build_context_on_own_thread();
  shell = std::make_shared<Win32Shell>();
  // The setup hook runs once the loop is up, before the window exists.
  post_to_main([] {
    setup_main_window(shell);
    // Before any window: without the runtime there is nothing to show but the message.
    Loader loader = load_loader(platform::program_dir().value_or(std::filesystem::path()));
    if (auto problem = runtime_problem(probe_runtime(loader))) cannot_start(*problem);
    FrameHooks hooks;
    hooks.place_page = place_page;
    hooks.run_posted = run_posted;
    hooks.destroyed = [] {
      if (ui->controller) ui->controller->Close();
      ui->window = nullptr;
      PostQuitMessage(ui->exit_code);
    };
    ui->window = create_frame(wide(translate("window.title")), std::move(hooks));
    if (!ui->window)
      fail_fast("error while running the launcher: the window could not be built (" +
                system_error_text(GetLastError()) + ")");
    ShowWindow(ui->window, SW_SHOWNORMAL);
    create_webview(loader);
  });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!message.hwnd && message.message == WM_RUN_POSTED) run_posted();
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Running tasks are abandoned where they stand: leave without unwinding anything.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ui->exit_code);
}

}  // namespace tolvane
