/*
 * Connects one webview to the launcher: attach registers the event handlers, adds the request
 * filters and the page script, and then opens the page. From then on the webview drives the code,
 * and the handlers check the address or token they are given before they act. Page messages go out
 * through parts_.route and come back through a Resolver, while emit sends events to the page; both
 * deliver through parts_.post. Handlers return S_OK even when they refuse, so a refusal shows in
 * what they set or leave unset.
 */
#include "shell/webview2/webview_host.hpp"

#include <shlwapi.h>

#include "core/safe_io.hpp"
#include "shell/page_script.hpp"
#include "shell/window_rules.hpp"

namespace tolvane::webview2 {

using nlohmann::json;

namespace {

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::camera;
    default:
      return PermissionKind::other;
  }
}

// A handler of one of the webview's events (sender, args) that calls a member with the args.
template <typename I, typename Args>
Com<I> on_event(REFIID iid, WebViewHost* host, HRESULT (WebViewHost::*member)(Args*)) {
  // The sender is ignored, and missing args end the event with S_OK. The host is held as a plain
  // pointer, so it must outlive the handlers the webview keeps.
  return make_handler<I, ICoreWebView2*, Args*>(
      iid, [host, member](ICoreWebView2*, Args* args) { return args ? (host->*member)(args) : S_OK; });
}

// The window is a launcher, not a browser: a reload (F5, Ctrl+R) would throw away the page's
// view of an install that goes on natively, and find, print, zoom, history keys and swipes, the
// browser's context menu and its developer tools have no place in it. Text editing keys (cut,
// copy, paste, select all, undo) are not browser keys and keep working in the page's fields.
// Runtimes too old for a setting's interface go without that setting.
void turn_off_browser_features(const Com<ICoreWebView2Settings>& settings) {
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  // The page replaces alert and confirm; a dialog that still opens comes to ScriptDialogOpening.
  settings->put_AreDefaultScriptDialogsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  if (auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto pinch = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
    pinch->put_IsPinchZoomEnabled(FALSE);
  if (auto swipe = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
    swipe->put_IsSwipeNavigationEnabled(FALSE);
}

}  // namespace

WebViewHost::WebViewHost(HostParts parts, Com<ICoreWebView2Environment> environment, Com<ICoreWebView2> view)
    : parts_(std::move(parts)), environment_(std::move(environment)), view_(std::move(view)) {}

// Reads the address of the view's current document on each call, since a navigation can change it;
// an address that cannot be read counts as foreign.
bool WebViewHost::page_is_own() const {
  TaskString source;
  if (FAILED(view_->get_Source(source.put()))) return false;
  return is_on_origin(source.utf8(), PAGE_PREFIX);
}

HRESULT WebViewHost::attach() {
  EventRegistrationToken token{};
  HRESULT hr = S_OK;
  // Keeps the first failure: after E_FAIL from one step, S_OK from the next leaves hr at E_FAIL.
  // The argument is evaluated before check runs, so the later steps are still called.
  auto check = [&hr](HRESULT step) {
    if (SUCCEEDED(hr)) hr = step;
  };
  // The Com from on_event is a temporary that drops its reference at the end of the statement; the
  // webview's own reference keeps the handler alive. The one token is overwritten by each add
  // call, as nothing here removes a handler.
  check(view_->add_WebMessageReceived(
      on_event<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
          IID_ICoreWebView2WebMessageReceivedEventHandler, this, &WebViewHost::on_message)
          .get(),
      &token));
  check(view_->add_WebResourceRequested(
      on_event<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
          IID_ICoreWebView2WebResourceRequestedEventHandler, this, &WebViewHost::on_resource)
          .get(),
      &token));
  check(view_->add_NavigationStarting(
      on_event<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
          IID_ICoreWebView2NavigationStartingEventHandler, this, &WebViewHost::on_navigation)
          .get(),
      &token));
  check(view_->add_NewWindowRequested(
      on_event<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
          IID_ICoreWebView2NewWindowRequestedEventHandler, this, &WebViewHost::on_new_window)
          .get(),
      &token));
  check(view_->add_PermissionRequested(
      on_event<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
          IID_ICoreWebView2PermissionRequestedEventHandler, this, &WebViewHost::on_permission)
          .get(),
      &token));
  check(view_->add_ScriptDialogOpening(
      on_event<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2ScriptDialogOpeningEventArgs>(
          IID_ICoreWebView2ScriptDialogOpeningEventHandler, this, &WebViewHost::on_script_dialog)
          .get(),
      &token));
  // WebResourceRequested is raised only for addresses that match a filter, so on_resource can
  // treat whatever is not on the asset origin as a request for the page. The appended * covers
  // every path under a prefix.
  for (const char* prefix : {PAGE_PREFIX, ASSET_PREFIX})
    check(view_->AddWebResourceRequestedFilter(wide(std::string(prefix) + "*").c_str(),
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
  // The script runs only in documents created after it is added, so this has to come before
  // Navigate.
  check(
      view_->AddScriptToExecuteOnDocumentCreated(wide(webview2_page_script(parts_.token)).c_str(), nullptr));
  if (Com<ICoreWebView2Settings> settings; SUCCEEDED(hr) && SUCCEEDED(view_->get_Settings(settings.put())))
    turn_off_browser_features(settings);
  check(view_->Navigate(wide(std::string(PAGE_PREFIX) + "index.html").c_str()));
  return hr;
}

void WebViewHost::emit(const std::string& event, const json& payload) {
  // The script text is built on the caller's thread and captured by value. The origin is tested
  // inside the posted function, because the page may have changed between the call and the run;
  // the event is then dropped.
  std::string script = event_delivery_script(parts_.token, event, payload);
  parts_.post([this, script] {
    if (page_is_own()) view_->ExecuteScript(wide(script).c_str(), nullptr);
  });
}

// A message from the page: {token, id, kind, ...}. Only the launcher's own page, whose script
// holds the token, is answered; the answer goes back as {id, answer}.
HRESULT WebViewHost::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  TaskString source, text;
  // This is the address of the document that sent the message, whereas page_is_own reads the
  // view's current one.
  if (FAILED(args->get_Source(source.put())) || !is_on_origin(source.utf8(), PAGE_PREFIX)) return S_OK;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;
  std::optional<json> message = accept_page_message(text.utf8(), parts_.token);
  if (!message) return S_OK;
  const json* id = message->contains("id") ? &(*message)["id"] : nullptr;
  // The id is pasted into the reply as text, so only an integer passes: 7 gives a reply that
  // begins {"id":7,"answer":. A message without one is dropped before it is routed, as no reply
  // could be matched to it.
  if (!id || !id->is_number_integer()) return S_OK;
  std::string id_text = id->dump();
  // The resolver may run after on_message has returned, so it owns a reference to the view and a
  // copy of post instead of reaching through this.
  Com<ICoreWebView2> view = view_;
  auto post = parts_.post;
  Resolver resolver([view, post, id_text](bool ok, const json& value) {
    std::string reply = "{\"id\":" + id_text + ",\"answer\":" + answer_text(ok, value) + "}";
    post([view, reply] { view->PostWebMessageAsJson(wide(reply).c_str()); });
  });
  parts_.route(*message, resolver);
  return S_OK;
}

Com<ICoreWebView2WebResourceResponse> WebViewHost::respond(int status, const std::string& content_type,
                                                           std::string_view body, bool with_policy) {
  std::string headers = "X-Content-Type-Options: nosniff";
  if (!content_type.empty()) headers += "\r\nContent-Type: " + content_type;
  if (with_policy) headers += "\r\nContent-Security-Policy: " + parts_.policy;
  // SHCreateMemStream copies the bytes, so body need not outlive this call; on_resource passes
  // views into locals that are gone once it returns.
  Com<IStream> stream(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  environment_->CreateWebResourceResponse(stream.get(), status, status == 200 ? L"OK" : L"Refused",
                                          wide(headers).c_str(), response.put());
  return response;
}

HRESULT WebViewHost::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  TaskString uri_text;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri_text.put()))) return S_OK;
  std::string uri = uri_text.utf8();
  Com<ICoreWebView2WebResourceResponse> response;
  if (is_on_origin(uri, ASSET_PREFIX)) {
    auto asset = parts_.load_asset(request_path(uri, ASSET_PREFIX));
    // A failed load becomes a 403 with an empty body, which tells the page nothing of the cause.
    response = asset ? respond(200, asset.value().content_type, asset.value().bytes, false)
                     : respond(403, "text/plain", {}, false);
  } else {
    PageResponse page = serve_page_request(*parts_.context, uri, PAGE_PREFIX);
    response = respond(page.status, page.content_type, page.body, page.with_policy);
  }
  if (response) args->put_Response(response.get());
  return S_OK;
}

HRESULT WebViewHost::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  TaskString uri;
  // Leaving Cancel unset would let the navigation go on, so an unreadable address has to be
  // cancelled too.
  if (FAILED(args->get_Uri(uri.put())) || !navigation_allowed(uri.utf8(), PAGE_PREFIX))
    args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT WebViewHost::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);  // no second window, ever
  TaskString uri;
  BOOL gesture = FALSE;
  if (SUCCEEDED(args->get_Uri(uri.put())) && SUCCEEDED(args->get_IsUserInitiated(&gesture)) &&
      new_window_opens_in_browser(uri.utf8(), gesture == TRUE))
    (void)parts_.shell->open_target(uri.utf8());
  return S_OK;
}

HRESULT WebViewHost::on_permission(ICoreWebView2PermissionRequestedEventArgs* args) {
  TaskString uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  bool own = SUCCEEDED(args->get_Uri(uri.put())) && is_on_origin(uri.utf8(), PAGE_PREFIX);
  // An unreadable kind is denied, and an unreadable address counts as not the page's own. State is
  // set either way, so the webview does not fall back to asking the user.
  bool allow = SUCCEEDED(args->get_PermissionKind(&kind)) && permission_granted(permission_kind(kind), own);
  args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  return S_OK;
}

// alert and confirm of the page's own document become native message boxes; prompts and
// dialogs of anything else are dismissed.
HRESULT WebViewHost::on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  TaskString uri, message;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT;
  // Returning without Accept or a deferral dismisses the dialog: the page's confirm gives false
  // and its prompt null.
  if (FAILED(args->get_Uri(uri.put())) || !is_on_origin(uri.utf8(), PAGE_PREFIX) ||
      FAILED(args->get_Kind(&kind)) || FAILED(args->get_Message(message.put())))
    return S_OK;
  if (kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT && kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM)
    return S_OK;
  Com<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put()))) return S_OK;
  // The answer may arrive after this handler has returned: the deferral keeps the dialog pending,
  // and held keeps args alive for Accept.
  Com<ICoreWebView2ScriptDialogOpeningEventArgs> held =
      Com<ICoreWebView2ScriptDialogOpeningEventArgs>::share(args);
  parts_.window->message_box(message.utf8(), kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM,
                             Resolver([held, deferral](bool ok, const json& value) {
                               // Accept makes the page's confirm return true. Complete has to
                               // follow on every outcome, since the page's script stays blocked
                               // until then.
                               if (ok && value == true) held->Accept();
                               deferral->Complete();
                             }));
  return S_OK;
}

}  // namespace tolvane::webview2
