// The WebView2 window's page side against fake webview objects: the real runtime does not run
// under Wine, so these check what the window asks of the webview and how it answers its events.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <vector>

#include "core/http.hpp"
#include "shell/webview2/webview_host.hpp"
#include "shell/recording_shell.hpp"
#include "shell/window_bridge.hpp"
#include "support/support.hpp"

namespace tolvane::webview2 {
namespace {

using nlohmann::json;

// Defines an override that ignores its arguments and answers E_NOTIMPL. The WebView2 interfaces
// are pure virtual, so a fake cannot be created until every method has a body. If the window
// starts to use one of these, it gets a failed HRESULT and the method needs a real fake.
#define UNUSED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// IUnknown for fakes that live as long as the test: counted, never freed by Release.
template <typename I>
class Fake : public I {
 public:
  // Refuses every interface, IUnknown included, and clears the out pointer as COM asks on failure.
  // A fake that is queried for other interfaces has to override this, as FakeSettings does.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Starts at one for the test's own hold, so balanced AddRef and Release calls come back to 1.
  // The count decides nothing: the member or local variable that holds the fake ends its life, so
  // no pointer to it may be used after that.
  ULONG refs = 1;
};

// The path as UTF-8 in a plain std::string. The char8_t units are copied byte for byte, whereas
// path.string() on Windows goes through the active code page and can lose characters.
std::string text_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// WebView2 getters hand out strings that the caller frees with CoTaskMemFree, so the fakes must
// allocate theirs with CoTaskMemAlloc; memory from new or a pointer into a std::wstring would
// break that free.
LPWSTR task_copy(const std::string& text) {
  std::wstring w = wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  // The extra element is the terminating null: "abc" copies 4 wchar_t into the 8 bytes allocated
  // for them.
  std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
  return out;
}

// Holds what the host put into a response in plain fields, which the tests read directly instead
// of going through COM getters.
class FakeResponse final : public Fake<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string headers;
  std::string body;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
    *value = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
    status = value;
    return S_OK;
  }
  UNUSED(get_ReasonPhrase, LPWSTR*)
  UNUSED(put_ReasonPhrase, LPCWSTR)
  UNUSED(get_Content, IStream**)
  UNUSED(put_Content, IStream*)
  UNUSED(get_Headers, ICoreWebView2HttpResponseHeaders**)
};

class FakeEnvironment final : public Fake<ICoreWebView2Environment> {
 public:
  // A deque because emplace_back leaves its existing elements where they are. The tests and the
  // host hold pointers to earlier responses while new ones are added; a vector could move them.
  std::deque<FakeResponse> responses;
  // Stands in for the runtime's response factory: it copies status, headers and the whole body at
  // once, so the tests can look at them after the host has released its stream. The reason phrase
  // is ignored.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    FakeResponse& response = responses.emplace_back();
    response.status = status;
    response.headers = narrow(headers);
    // A response without a body may come with a null stream; body then stays empty.
    if (content) {
      char buffer[4096];
      ULONG got = 0;
      // The end of the stream is told by got being 0, not by the result, since S_FALSE also counts
      // as success. With full reads, 9000 bytes arrive as 4096, 4096 and 808, and the next read
      // gives 0.
      while (SUCCEEDED(content->Read(buffer, sizeof(buffer), &got)) && got > 0)
        response.body.append(buffer, got);
    }
    // An out pointer carries a reference that the receiver releases.
    response.AddRef();
    *out = &response;
    return S_OK;
  }
  UNUSED(CreateCoreWebView2Controller, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)
  UNUSED(get_BrowserVersionString, LPWSTR*)
  UNUSED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
         EventRegistrationToken*)
  UNUSED(remove_NewBrowserVersionAvailable, EventRegistrationToken)
};

// The view's settings: records every switch the window sets. Runtimes before a later settings
// interface answer only up to the version they have.
class FakeSettings final : public Fake<ICoreWebView2Settings6> {
 public:
  // The highest settings interface this runtime has, from 1 to 6. It has to be set before the host
  // attaches, because attaching is when the switches are set.
  int version = 6;
  // Holds a switch once it has been put, whatever the value, so an untouched switch is absent
  // rather than TRUE.
  std::map<std::string, BOOL> set;

  // The index in known is the interface's number, with IUnknown at 0. Version 3 thus answers
  // indices 0 to 3, which are IUnknown, Settings, Settings2 and Settings3, and refuses the rest
  // like an older runtime. The order of the list must stay as it is.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    const IID* known[] = {&IID_IUnknown,
                          &IID_ICoreWebView2Settings,
                          &IID_ICoreWebView2Settings2,
                          &IID_ICoreWebView2Settings3,
                          &IID_ICoreWebView2Settings4,
                          &IID_ICoreWebView2Settings5,
                          &IID_ICoreWebView2Settings6};
    for (int i = 0; i <= version; ++i)
      if (IsEqualIID(iid, *known[i])) {
        // A successful query hands out a reference. The settings interfaces derive from one
        // another in a single line, so the same pointer serves for each of them.
        AddRef();
        *out = static_cast<ICoreWebView2Settings6*>(this);
        return S_OK;
      }
    *out = nullptr;
    return E_NOINTERFACE;
  }
// Makes the getter and setter of one switch, with its name as the key in set. The getter uses find
// because set[#name] would insert an entry, and a switch that was merely read would then look as
// if the window had set it.
#define SWITCH(name)                                                 \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {      \
    auto found = set.find(#name);                                   \
    *value = found == set.end() ? TRUE : found->second;             \
    return S_OK;                                                    \
  }                                                                 \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {       \
    set[#name] = value;                                             \
    return S_OK;                                                    \
  }
  // Switches the tests do not expect to be touched are recorded too, so putting one of them, even
  // to TRUE, shows up when the whole map is compared.
  SWITCH(IsScriptEnabled)
  SWITCH(IsWebMessageEnabled)
  SWITCH(AreDefaultScriptDialogsEnabled)
  SWITCH(IsStatusBarEnabled)
  SWITCH(AreDevToolsEnabled)
  SWITCH(AreDefaultContextMenusEnabled)
  SWITCH(AreHostObjectsAllowed)
  SWITCH(IsZoomControlEnabled)
  SWITCH(IsBuiltInErrorPageEnabled)
  SWITCH(AreBrowserAcceleratorKeysEnabled)
  SWITCH(IsPasswordAutosaveEnabled)
  SWITCH(IsGeneralAutofillEnabled)
  SWITCH(IsPinchZoomEnabled)
  SWITCH(IsSwipeNavigationEnabled)
#undef SWITCH
  UNUSED(get_UserAgent, LPWSTR*)
  UNUSED(put_UserAgent, LPCWSTR)
};

// The webview: keeps the handlers, filters, scripts and messages the window hands it.
class FakeView final : public Fake<ICoreWebView2> {
 public:
  // The address of the document the view shows. A test may change it directly to act as if the
  // view had gone elsewhere.
  std::string source;
  std::string navigated;
  std::vector<std::string> filters;
  // Kept apart by the way they reach the page: scripts registered for every new document, scripts
  // run once in the current one, and JSON messages.
  std::vector<std::string> document_scripts;
  std::vector<std::string> executed;
  std::vector<std::string> posted;
  FakeSettings settings;
  // Each slot is empty until the window registers for that event, so a test can check the
  // registration and then raise the event by calling Invoke.
  Com<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  Com<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  Com<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  Com<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  Com<ICoreWebView2PermissionRequestedEventHandler> on_permission;
  Com<ICoreWebView2ScriptDialogOpeningEventHandler> on_dialog;

  // Has one slot per event: a second registration replaces the first, where the real view would
  // call both. The token is 1 throughout, which is enough because the remove_ methods are not
  // implemented.
  template <typename H>
  static HRESULT keep(Com<H>& slot, H* handler, EventRegistrationToken* token) {
    slot = Com<H>::share(handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = task_copy(source);
    return S_OK;
  }
  // The new address counts as the current one at once and no NavigationStarting event is raised.
  // Right after attach the view therefore already shows the window's own page, which the event
  // test relies on.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigated = narrow(uri);
    source = navigated;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(on_message, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(on_resource, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(on_navigation, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(on_new_window, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(on_permission, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(on_dialog, h, t);
  }
  // Records the pattern and nothing more. Window::request calls the handler whether or not a
  // filter matches, so the patterns themselves have to be checked separately. The resource context
  // is ignored.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    filters.push_back(narrow(uri));
    return S_OK;
  }
  // The completion handler is never called, so a window that waited for it before navigating would
  // leave navigated empty and fail the tests.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    document_scripts.push_back(narrow(script));
    return S_OK;
  }
  // Nothing is run; the tests look at the script's text. Its completion handler is not called
  // either.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    executed.push_back(narrow(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
    posted.push_back(narrow(message));
    return S_OK;
  }
  // Gives out the first settings interface. Later ones have to be asked for through its
  // QueryInterface, which is where the version limit takes effect.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  UNUSED(NavigateToString, LPCWSTR)
  UNUSED(remove_NavigationStarting, EventRegistrationToken)
  UNUSED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
  UNUSED(remove_ContentLoading, EventRegistrationToken)
  UNUSED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_SourceChanged, EventRegistrationToken)
  UNUSED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_HistoryChanged, EventRegistrationToken)
  UNUSED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_NavigationCompleted, EventRegistrationToken)
  UNUSED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*)
  UNUSED(remove_FrameNavigationStarting, EventRegistrationToken)
  UNUSED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_FrameNavigationCompleted, EventRegistrationToken)
  UNUSED(remove_ScriptDialogOpening, EventRegistrationToken)
  UNUSED(remove_PermissionRequested, EventRegistrationToken)
  UNUSED(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_ProcessFailed, EventRegistrationToken)
  UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  UNUSED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
         ICoreWebView2CapturePreviewCompletedHandler*)
  UNUSED(Reload)
  UNUSED(PostWebMessageAsString, LPCWSTR)
  UNUSED(remove_WebMessageReceived, EventRegistrationToken)
  UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
         ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  UNUSED(get_BrowserProcessId, UINT32*)
  UNUSED(get_CanGoBack, BOOL*)
  UNUSED(get_CanGoForward, BOOL*)
  UNUSED(GoBack)
  UNUSED(GoForward)
  UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  UNUSED(Stop)
  UNUSED(remove_NewWindowRequested, EventRegistrationToken)
  UNUSED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_DocumentTitleChanged, EventRegistrationToken)
  UNUSED(get_DocumentTitle, LPWSTR*)
  UNUSED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  UNUSED(RemoveHostObjectFromScript, LPCWSTR)
  UNUSED(OpenDevToolsWindow)
  UNUSED(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
         EventRegistrationToken*)
  UNUSED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  UNUSED(get_ContainsFullScreenElement, BOOL*)
  UNUSED(remove_WebResourceRequested, EventRegistrationToken)
  UNUSED(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  UNUSED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
  UNUSED(remove_WindowCloseRequested, EventRegistrationToken)
};

// The sender's address is given separately from the view's source, so a test can send a message
// from a foreign document while the view itself still shows the window's page.
class FakeMessage final : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessage(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = task_copy(source_);
    return S_OK;
  }
  // The page's message is a string that holds JSON text, so this is the form the window must read;
  // get_WebMessageAsJson answers E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = task_copy(text_);
    return S_OK;
  }
  UNUSED(get_WebMessageAsJson, LPWSTR*)

 private:
  std::string source_, text_;
};

// Offers the address alone. A handler that came to depend on the method or the request headers
// would get E_NOTIMPL here.
class FakeRequest final : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri_);
    return S_OK;
  }
  UNUSED(put_Uri, LPCWSTR)
  UNUSED(get_Method, LPWSTR*)
  UNUSED(put_Method, LPCWSTR)
  UNUSED(get_Content, IStream**)
  UNUSED(put_Content, IStream*)
  UNUSED(get_Headers, ICoreWebView2HttpRequestHeaders**)

 private:
  std::string uri_;
};

class FakeResourceArgs final : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(std::string uri) : request_(std::move(uri)) {}
  // Stays null when the handler puts no response, which the tests can tell apart from an error
  // status.
  FakeResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The request is a member of these arguments, which live for one Invoke. The reference does
    // not prolong that, so the handler must not keep the pointer.
    request_.AddRef();
    *out = &request_;
    return S_OK;
  }
  // The cast holds because the host creates its responses through FakeEnvironment. No reference is
  // taken; the environment's deque keeps the object.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    response = static_cast<FakeResponse*>(r);
    return S_OK;
  }
  // Without a deferral the response has to be put before the handler returns, and Window::request
  // reads it right then.
  UNUSED(get_Response, ICoreWebView2WebResourceResponse**)
  UNUSED(GetDeferral, ICoreWebView2Deferral**)
  UNUSED(get_ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT*)

 private:
  FakeRequest request_;
};

class FakePermission final : public Fake<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  FakePermission(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind) : uri_(std::move(uri)), kind_(kind) {}
  // Starts at DEFAULT so that a handler that decides nothing is not mistaken for one that allows
  // or denies.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    *out = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  UNUSED(get_IsUserInitiated, BOOL*)
  UNUSED(get_State, COREWEBVIEW2_PERMISSION_STATE*)
  UNUSED(GetDeferral, ICoreWebView2Deferral**)

 private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
};

class NoWindow final : public WindowActions {
 public:
  void window_action(const std::string&) override {}
  // Answers at once with null, so a call that opens a message box completes without anyone to
  // dismiss it.
  void message_box(const std::string&, bool, Resolver resolver) override { resolver.resolve(nullptr); }
};

// Given to the host and repeated in each genuine message; the tests use a different one to show
// that it is compared.
constexpr const char* TOKEN = "00112233445566778899aabbccddeeff";

// Wires a real WebViewHost to the fakes and attaches it, so each test starts with the page already
// opened. Tests then raise events through message, request and permission and read the results
// from view, environment and shell. Work the host posts waits in queue until run_posted.
struct Window {
  test::TempDir cache;
  AppContext context;
  FakeEnvironment environment;
  FakeView view;
  // Shared between the host, the route function and the test, which reads from it what the page's
  // calls asked of the system.
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  NoWindow actions;
  std::deque<std::function<void()>> queue;
  // Declared last so that it is destroyed first, while the context, fakes, window actions and
  // queue it was given still exist. Keep new members that the host uses above it.
  std::unique_ptr<WebViewHost> host;

  explicit Window(int settings_version = 6) {
    view.settings.version = settings_version;
    context.page_files["/index.html"] = "<html>page</html>";
    HostParts parts;
    parts.context = &context;
    parts.policy = "default-src 'self'";
    parts.token = TOKEN;
    // Assets are served by the product's own function with the temporary folder as the cache, so
    // the path checks in the tests are the real ones.
    parts.load_asset = [this](std::string_view path) { return serve_asset(path, cache.path()); };
    // Calls from the page go through the product's own routing, with a recording shell and a
    // window that does nothing behind it.
    parts.route = [this](const json& message, Resolver resolver) {
      route_page_message(message, shell, actions, std::move(resolver));
    };
    parts.shell = shell;
    parts.window = &actions;
    // Takes the place of posting to the window's thread: functions are kept in order and the test
    // decides when they run.
    parts.post = [this](std::function<void()> fn) { queue.push_back(std::move(fn)); };
    host = std::make_unique<WebViewHost>(std::move(parts), Com<ICoreWebView2Environment>::share(&environment),
                                         Com<ICoreWebView2>::share(&view));
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. After a failure here the test body still runs.
    EXPECT_EQ(host->attach(), S_OK);
  }
  void run_posted() {
    while (!queue.empty()) {
      // Taken off the queue before it runs, so a function may post another one; the loop then runs
      // that as well and ends when nothing is left.
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }
  // Sends the body as JSON text in a string, as the page does, then runs whatever the handler
  // posted, so a reply that goes through the queue is in view.posted when this returns.
  void message(const std::string& source, const json& body) {
    FakeMessage args(source, body.dump());
    // Inside a helper this leaves the helper only; the calling test carries on.
    ASSERT_TRUE(view.on_message);
    view.on_message->Invoke(&view, &args);
    run_posted();
  }
  // Returns a pointer into environment.responses, valid as long as this Window, or null if no
  // response was put. Posted work is not run, so the handler has to answer directly.
  FakeResponse* request(const std::string& uri) {
    FakeResourceArgs args(uri);
    view.on_resource->Invoke(&view, &args);
    return args.response;
  }
  COREWEBVIEW2_PERMISSION_STATE permission(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND kind) {
    FakePermission args(uri, kind);
    view.on_permission->Invoke(&view, &args);
    return args.state;
  }
};

TEST(WebView2Window, RegistersItsHandlersAndOpensTheEmbeddedPage) {
  Window w;
  EXPECT_TRUE(w.view.on_message && w.view.on_resource && w.view.on_navigation && w.view.on_new_window &&
              w.view.on_permission && w.view.on_dialog);
  // The comparison includes the order, page filter first, and allows no further pattern.
  EXPECT_EQ(w.view.filters,
            (std::vector<std::string>{std::string(PAGE_PREFIX) + "*", std::string(ASSET_PREFIX) + "*"}));
  ASSERT_EQ(w.view.document_scripts.size(), 1u);
  // The script has to carry the token, since the page must repeat it in each message, and it uses
  // chrome.webview, the object through which WebView2 pages post messages.
  EXPECT_NE(w.view.document_scripts[0].find(TOKEN), std::string::npos);
  EXPECT_NE(w.view.document_scripts[0].find("chrome.webview"), std::string::npos);
  EXPECT_EQ(w.view.navigated, std::string(PAGE_PREFIX) + "index.html");
}

TEST(WebView2Window, TurnsOffWhatMakesTheViewABrowser) {
  // Each runtime gets the switches its settings interfaces have; script and web messages stay on.
  const std::map<std::string, BOOL> always = {{"AreDefaultContextMenusEnabled", FALSE},
                                              {"AreDefaultScriptDialogsEnabled", FALSE},
                                              {"AreDevToolsEnabled", FALSE},
                                              {"IsStatusBarEnabled", FALSE},
                                              {"IsZoomControlEnabled", FALSE}};
  // At version 3 the accelerator keys can be switched, but Settings5 with pinch zoom and Settings6
  // with swipe navigation are refused. The map then holds the five common switches and one more;
  // at version 1 it holds the five alone.
  struct Case {
    int version;
    std::map<std::string, BOOL> also;
  } cases[] = {
      {6,
       {{"AreBrowserAcceleratorKeysEnabled", FALSE},
        {"IsPinchZoomEnabled", FALSE},
        {"IsSwipeNavigationEnabled", FALSE}}},
      {3, {{"AreBrowserAcceleratorKeysEnabled", FALSE}}},
      {1, {}},
  };
  for (const Case& c : cases) {
    Window w(c.version);
    std::map<std::string, BOOL> expected = always;
    expected.insert(c.also.begin(), c.also.end());
    // Compares the whole map, so a missing switch and an extra one both fail.
    EXPECT_EQ(w.view.settings.set, expected) << "settings interfaces up to " << c.version;
    // A refused settings interface must not keep the page from opening.
    EXPECT_EQ(w.view.navigated, std::string(PAGE_PREFIX) + "index.html");
  }
}

TEST(WebView2Window, AnswersAnInvokeFromItsOwnPageOnly) {
  Window w;
  // An unknown command still gets an answer, with ok false and the same id, so the page can match
  // it to its call and does not wait forever.
  const json call = {{"token", TOKEN}, {"id", 7}, {"kind", "invoke"}, {"cmd", "no_such_command"}};
  w.message(std::string(PAGE_PREFIX) + "index.html", call);
  ASSERT_EQ(w.view.posted.size(), 1u);
  json reply = json::parse(w.view.posted[0]);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["answer"], (json{{"ok", false}, {"error", command_not_found_text("no_such_command")}}));

  w.message(std::string(PAGE_PREFIX) + "index.html", {{"token", TOKEN},
                                                      {"id", 8},
                                                      {"kind", "invoke"},
                                                      {"cmd", "open_external"},
                                                      {"args", {{"url", "https://example.org/"}}}});
  ASSERT_EQ(w.view.posted.size(), 2u);
  EXPECT_EQ(json::parse(w.view.posted[1])["answer"]["ok"], true);
  EXPECT_EQ(w.shell->opened, std::vector<std::string>{"https://example.org/"});

  // Each of the three messages differs from the answered call in one point: the token, the sender
  // or the missing id. The count staying at 2 shows that each point alone is enough for silence,
  // without even an error reply.
  json wrong_token = call;
  wrong_token["token"] = "ffeeddccbbaa99887766554433221100";
  w.message(std::string(PAGE_PREFIX) + "index.html", wrong_token);
  w.message("https://example.org/", call);
  json no_id = call;
  no_id.erase("id");
  w.message(std::string(PAGE_PREFIX) + "index.html", no_id);
  EXPECT_EQ(w.view.posted.size(), 2u);
}

TEST(WebView2Window, EventsReachOnlyTheOwnPage) {
  Window w;
  // An event reaches the page as a script run in the current document, not as a posted message, so
  // it shows up in executed once the queue has run.
  w.host->emit("install-log", json{{"line", "hello"}});
  w.run_posted();
  ASSERT_EQ(w.view.executed.size(), 1u);
  EXPECT_NE(w.view.executed[0].find("hello"), std::string::npos);
  // Moves the view to a foreign document without any event, so the window has to look at the
  // current address. The second event is dropped and the count stays at 1.
  w.view.source = "https://example.org/";
  w.host->emit("install-log", json{{"line", "again"}});
  w.run_posted();
  EXPECT_EQ(w.view.executed.size(), 1u);
}

TEST(WebView2Window, RoutesPageAndAssetRequests) {
  Window w;
  FakeResponse* page = w.request(std::string(PAGE_PREFIX) + "index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html>page</html>");
  EXPECT_NE(page->headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_EQ(w.request(std::string(PAGE_PREFIX) + "missing.js")->status, 404);

  const std::filesystem::path image = w.cache.path() / "news.png";
  // The PNG signature and four more bytes. It contains a carriage return, line feeds and 0x1A, so
  // the file must be written in binary mode: text mode on Windows would turn each line feed into
  // two bytes and the comparison of the body would fail.
  const std::string png = std::string("\x89PNG\r\n\x1a\n") + "DATA";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // requested.
  std::ofstream(image, std::ios::binary) << png;
  FakeResponse* asset = w.request(std::string(ASSET_PREFIX) + url_encode(text_of(image)));
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, png);
  // The policy header belongs to the page's responses; an asset is sent without it.
  EXPECT_EQ(asset->headers.find("Content-Security-Policy"), std::string::npos);

  // A sibling of the cache folder, and a file this test never creates. The expected 403 rather
  // than 404 shows that the refusal comes from where the path lies, not from the file being
  // absent.
  const std::filesystem::path outside = w.cache.path().parent_path() / "config.json";
  EXPECT_EQ(w.request(std::string(ASSET_PREFIX) + url_encode(text_of(outside)))->status, 403);
  // A network share is never asked for the file.
  EXPECT_EQ(w.request(std::string(ASSET_PREFIX) + url_encode("\\\\127.0.0.1\\c$\\news.png"))->status, 403);
}

TEST(WebView2Window, GrantsTheMicrophoneToItsOwnOriginOnly) {
  Window w;
  const std::string own = std::string(PAGE_PREFIX) + "index.html";
  EXPECT_EQ(w.permission(own, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE), COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  // Other kinds are denied outright even for the own page. Left at DEFAULT, WebView2 would ask the
  // user instead.
  EXPECT_EQ(w.permission(own, COREWEBVIEW2_PERMISSION_KIND_CAMERA), COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_EQ(w.permission(own, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION), COREWEBVIEW2_PERMISSION_STATE_DENY);
  // The second address starts with a localhost name but its host belongs to example.org, so
  // comparing just the start of the host name would let it through. The third is a different
  // localhost name.
  for (const char* foreign :
       {"https://example.org/", "http://tolvane.localhost.example.org/", "http://asset.localhost/"})
    EXPECT_EQ(w.permission(foreign, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE),
              COREWEBVIEW2_PERMISSION_STATE_DENY)
        << foreign;
}

}  // namespace
}  // namespace tolvane::webview2
