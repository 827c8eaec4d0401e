// The window backend on GTK 3 and WebKitGTK: one frameless window whose webview shows the embedded
// page from the "tolvane" scheme, page calls through a script-message handler with reply, events
// through script evaluation, and the desktop services (opener, folder picker, message boxes).
#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/messages.hpp"
#include "core/safe_io.hpp"
#include "platform/files.hpp"
#include "shell/app.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/page_script.hpp"
#include "shell/shell.hpp"
#include "shell/shell_request.hpp"
#include "shell/startup.hpp"
#include "shell/window_bridge.hpp"
#include "shell/window_rules.hpp"

namespace tolvane {

namespace embedded_icon {
const EmbeddedTable& table();
}

namespace {

using nlohmann::json;

// The scheme name and the prefix below belong together, and the allow-list in build_view spells
// the same address out once more. Changing one without the others would leave the page without its
// script or its answers.
constexpr const char* PAGE_SCHEME = "tolvane";
constexpr const char* PAGE_PREFIX = "tolvane://localhost/";
constexpr const char* ASSET_SCHEME = "asset";
constexpr const char* ASSET_PREFIX = "asset://localhost/";
// The command channel's local http origin as the policy names it; calls never leave the process.
constexpr const char* COMMAND_ORIGIN = "http://ipc.localhost";
// The signal name connected in build_view contains this word as its detail, so both have to change
// together.
constexpr const char* CHANNEL = "tolvane";

constexpr int WIDTH = 1280, HEIGHT = 720, MIN_WIDTH = 1024, MIN_HEIGHT = 600;
// The same colour as rgb(8, 5, 3) in build_window's style sheet, so the window and the still empty
// view look alike before the page paints.
constexpr GdkRGBA BACKGROUND{8 / 255.0, 5 / 255.0, 3 / 255.0, 1.0};

// Null gives false, which lets callers pass WebKit's address straight in.
bool starts_with(const char* text, const char* prefix) { return text && is_on_origin(text, prefix); }

// Runs fn on the main loop (from any thread), always after the current callback has returned.
void post_to_main(std::function<void()> fn) {
  // The job is owned by the idle source: it runs once, and the destroy function at the end deletes
  // it, even if the source is removed without having run.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A copy of the latest mouse press. The page asks for a drag in a later message, when the GTK
// event is gone, yet starting the drag needs its button, root position and time.
struct ButtonPress {
  bool seen = false;
  int button = 1;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};

// The one window and what it needs; lives for the whole process.
struct Ui {
  AppContext context;
  // Made once per process and never changed. It goes into the page script, is checked on incoming
  // messages and is put into event scripts, which is why emit can read it from other threads.
  std::string token = random_token();
  std::string policy;
  // Window and view are null until build_window runs and again once the window is destroyed; code
  // that runs from posted jobs has to expect that.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ButtonPress last_press;
  int exit_code = 0;
};

// Set first thing in run and never freed.
Ui* ui = nullptr;

bool page_is_own() {
  return ui->view && starts_with(webkit_web_view_get_uri(ui->view), PAGE_PREFIX);
}

class GtkShell final : public ShellHandle {
 public:
  // The script is built on the calling thread, but the address is checked on the main thread at
  // delivery time. Events that arrive before the view exists, after it is gone or while another
  // page shows are dropped.
  void emit(const std::string& event, const json& payload) override {
    std::string script = event_delivery_script(ui->token, event, payload);
    post_to_main([script] {
      if (!page_is_own()) return;
      webkit_web_view_evaluate_javascript(ui->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  Status open_target(const std::string& path_or_url) override {
    // The opener runs on the main thread; callers on other threads (the install task) wait for it.
    if (!g_main_context_is_owner(g_main_context_default())) {
      // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
      // promise can only be moved. The caller blocks until the main loop gets to the job, so the
      // main thread must never be waiting for that caller. On the main thread itself the call goes
      // straight on, as waiting there would never end.
      auto result = std::make_shared<std::promise<Status>>();
      std::future<Status> opened = result->get_future();
      post_to_main([this, path_or_url, result] { result->set_value(open_target(path_or_url)); });
      return opened.get();
    }
    std::string uri = path_or_url;
    if (!path_or_url.empty() && path_or_url[0] == '/') {
      GError* error = nullptr;
      gchar* file_uri = g_filename_to_uri(path_or_url.c_str(), nullptr, &error);
      if (!file_uri) return take_error(error);
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return take_error(error);
    return {};
  }

  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    // Returns before the folder is chosen; done is called on the main thread when the dialog is
    // answered. The lambda is mutable so that done can be moved out of it.
    post_to_main([title, done = std::move(done)]() mutable {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(ui->window),
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      // Belongs to the signal connection, whose notify function deletes it when the dialog is
      // destroyed.
      auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            std::optional<std::string> chosen;
            // Cancelling or closing the dialog leaves chosen empty, and the callback still runs,
            // so the caller hears back either way.
            if (response == GTK_RESPONSE_ACCEPT) {
              if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                chosen = name;
                g_free(name);
              }
            }
            (*cb)(std::move(chosen));
            *cb = nullptr;
            // Destroying the dialog drops the connection and with it the callback, so cb must not
            // be used past this point.
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          callback,
          [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
          GConnectFlags(0));
      gtk_widget_show(dialog);
    });
  }

  std::optional<std::filesystem::path> resource_dir() const override { return platform::program_dir(); }

  // Returns at once; the process ends after the loop has stopped and run has picked up the code.
  void exit_process(int code) override {
    post_to_main([code] {
      ui->exit_code = code;
      gtk_main_quit();
    });
  }

 private:
  // Takes ownership of the error and copies its text before freeing it.
  static Status take_error(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(message);
  }
};

std::shared_ptr<GtkShell> shell;

// ---- answers to the page ----

// One pending script-message reply; answered and released on the main thread.
struct PendingReply {
  // Both members are references of our own, taken in on_script_message and released in send_reply,
  // because the answer usually comes after the message handler has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// Consumes pending, so it may run just once per message; the Resolver's single answer ensures
// that. The string value is made in the context the message came from.
void send_reply(PendingReply* pending, const std::string& text) {
  JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

// A command may answer from a task thread, so the text is built there and the WebKit calls are
// posted to the main thread. A failed command is also sent as a normal reply, with the outcome
// encoded by answer_text. A call dropped unanswered comes through here as well, so its pending
// reply is released too.
Resolver resolver_for(PendingReply* pending) {
  return Resolver([pending](bool ok, const json& value) {
    std::string text = answer_text(ok, value);
    post_to_main([pending, text] { send_reply(pending, text); });
  });
}

void show_message_box(const std::string& text, bool confirm, Resolver resolver) {
  // The text is passed as an argument to "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(ui->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), translate("window.title").c_str());
  struct Box {
    bool confirm;
    Resolver resolver;
  };
  // Lives as long as the signal connection. If the box is destroyed with its parent before a
  // response, deleting this drops the resolver, which then rejects the call unless another copy is
  // left.
  auto* box = new Box{confirm, std::move(resolver)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* b = static_cast<Box*>(data);
        // A question answers true for OK and false for Cancel, Escape or closing the box. A plain
        // notice answers null however it is closed.
        if (b->confirm) b->resolver.resolve(response == GTK_RESPONSE_OK);
        else b->resolver.resolve(nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      box, [](gpointer data, GClosure*) { delete static_cast<Box*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Operations with other names are ignored, and so is a drag request before any mouse press was
// seen. "close" ends in the window's destroy handler, which stops the event loop.
void window_action(const std::string& op) {
  GtkWindow* window = GTK_WINDOW(ui->window);
  if (op == "minimize") gtk_window_iconify(window);
  else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (op == "close") gtk_window_close(window);
  else if (op == "startDragging" && ui->last_press.seen) {
    const ButtonPress& p = ui->last_press;
    gtk_window_begin_move_drag(window, p.button, p.x_root, p.y_root, p.time);
  }
}

class GtkWindowActions final : public WindowActions {
 public:
  // The qualified name calls the free function above; without it the method would call itself.
  void window_action(const std::string& op) override { tolvane::window_action(op); }
  void message_box(const std::string& text, bool confirm, Resolver resolver) override {
    show_message_box(text, confirm, std::move(resolver));
  }
};

// A message from the page: {token, kind, ...}. Only the launcher's own page, in the top frame
// where the shell's script holds the token, is answered.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The address is checked first, then the message's type, and the token last in
  // accept_page_message. A message that fails gets the same "refused" whichever check it was.
  if (!page_is_own() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::optional<json> message = accept_page_message(raw ? raw : "", ui->token);
  g_free(raw);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // The extra references keep the reply and its context alive after this handler returns. From
  // here on pending belongs to the resolver.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkWindowActions actions;
  route_page_message(*message, shell, actions, resolver_for(pending));
  // TRUE tells WebKit the message is taken care of, even when the answer is still to come.
  return TRUE;
}

// ---- the page and asset schemes ----

// Takes the stream.
void finish_with_stream(WebKitURISchemeRequest* request, guint status, const std::string& content_type,
                        GInputStream* stream, gint64 size, const char* policy) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // Drops the parameters: "text/html; charset=utf-8" gives "text/html". The header below keeps the
  // full value, charset included.
  std::string mime = content_type.substr(0, content_type.find(';'));
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers given, WebKit reads the content type from them.
  if (!content_type.empty()) soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // Makes WebKit go by the declared type instead of guessing one from the bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold references of their own by now, so ours can go.
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GBytes* body,
                 const char* policy) {
  // Takes body. The stream keeps its own reference to the bytes, so dropping ours at the end does
  // not cut the answer short.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  finish_with_stream(request, status, content_type, stream, static_cast<gint64>(g_bytes_get_size(body)), policy);
  g_bytes_unref(body);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageResponse page = serve_page_request(ui->context, uri ? uri : "", PAGE_PREFIX);
  // The context lives as long as the process, so its bytes are served in place.
  finish_with(request, static_cast<guint>(page.status), page.content_type,
              g_bytes_new_static(page.body.data(), page.body.size()), page.with_policy ? ui->policy.c_str() : nullptr);
}

// The page gets the same empty 403 for a wrong address and for a file open_asset turns down; the
// reason in the error is not passed on.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!starts_with(uri, ASSET_PREFIX)) {
    finish_with(request, 403, "text/plain", g_bytes_new_static("", 0), ASSET_CONTENT_SECURITY_POLICY);
    return;
  }
  auto asset = open_asset(request_path(uri, ASSET_PREFIX), asset_scope_dir());
  if (!asset) {
    finish_with(request, 403, "text/plain", g_bytes_new_static("", 0), ASSET_CONTENT_SECURITY_POLICY);
    return;
  }
  // Streamed from the open file (the stream closes it): a cache file of any size never sits in
  // memory whole.
  GInputStream* stream = g_unix_input_stream_new(static_cast<int>(asset.value().file.release()), TRUE);
  // Size and type were taken by open_asset from this same open file, and release gave up just the
  // descriptor, so both can still be read here.
  finish_with_stream(request, 200, asset.value().content_type, stream, static_cast<gint64>(asset.value().size),
                     ASSET_CONTENT_SECURITY_POLICY);
}

// ---- navigation, permissions, input ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && navigation_allowed(uri, PAGE_PREFIX)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A new window the page did not hand over itself: a clicked web link still reaches the browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri &&
      new_window_opens_in_browser(uri, webkit_navigation_action_is_user_gesture(action)))
    (void)shell->open_target(uri);
  // Reached by refused navigations and by new-window requests alike, so this view never opens a
  // second window, even when the link was passed to the browser.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  PermissionKind kind = PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Video is asked first, so a request for camera and microphone together is judged as a camera
    // request.
    if (webkit_user_media_permission_is_for_video_device(media)) kind = PermissionKind::camera;
    else if (webkit_user_media_permission_is_for_audio_device(media)) kind = PermissionKind::microphone;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::device_info;
  }
  bool allow = permission_granted(kind, page_is_own());
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  // A double click also sends events of the types for second and third presses, which are not
  // stored. Returning FALSE lets the view handle the click as usual.
  if (event->type == GDK_BUTTON_PRESS)
    ui->last_press = {true, static_cast<int>(event->button), static_cast<int>(event->x_root),
                      static_cast<int>(event->y_root), event->time};
  return FALSE;
}

// ---- building the window ----

// The 32 x 32 image of the embedded icon (an ICO whose entries are PNG files), when there is one.
GdkPixbuf* window_icon() {
  // The result is a reference the caller has to release, or null. An ICO file starts with a 6-byte
  // header whose count sits at offset 4, followed by 16-byte entries with the width in byte 0, the
  // data size at 8 and the data offset at 12.
  const EmbeddedFile* ico = embedded_icon::table().find("icon.ico");
  if (!ico || ico->bytes.size() < 6) return nullptr;
  auto u16 = [&](std::size_t at) {
    // Little-endian, and read as unsigned char so that bytes from 0x80 up do not turn negative:
    // 0x20 then 0x01 gives 0x0120, or 288.
    return static_cast<unsigned>(static_cast<unsigned char>(ico->bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico->bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  unsigned count = u16(4);
  for (unsigned i = 0; i < count; ++i) {
    // Entry 0 starts at byte 6, entry 1 at 22 and entry 2 at 38. A table cut short ends the
    // search.
    std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    if (entry + 16 > ico->bytes.size()) break;
    unsigned width = static_cast<unsigned char>(ico->bytes[entry]);
    std::size_t size = u32(entry + 8), offset = u32(entry + 12);
    // The offset is compared before it is subtracted, so the difference cannot wrap around. In a
    // 1000-byte file, an image of 200 bytes at offset 900 is skipped because just 100 bytes
    // remain.
    if (width != 32 || offset > ico->bytes.size() || size > ico->bytes.size() - offset) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico->bytes.data() + offset), size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the image, so it needs a reference of its own before the loader is
      // released.
      if (pixbuf) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    // The first 32-wide entry that lies within the file decides; if it cannot be decoded, the
    // result is null and the window goes without an icon.
    return pixbuf;
  }
  return nullptr;
}

// Sets up schemes, page script and message handler before the view is made, so they are in place
// when build_window starts the first load. The view comes back with a floating reference that the
// container takes over.
WebKitWebView* build_view() {
  WebKitWebContext* web = webkit_web_context_new();
  if (auto dir = platform::program_dir()) {
    std::string extensions = platform::utf8_of(*dir / "webext");
    webkit_web_context_set_web_extensions_directory(web, extensions.c_str());
  }
  webkit_web_context_register_uri_scheme(web, PAGE_SCHEME, on_page_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web, ASSET_SCHEME, on_asset_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marked as secure so that the page counts as a secure origin and its cached images are not
  // treated as insecure content within it.
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = window_page_script(ui->token);
  // Together with the top-frame setting below, this keeps the token out of embedded frames and out
  // of pages at other addresses. Injecting at document start puts the shell's script ahead of the
  // page's own.
  const char* allow[] = {"tolvane://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tolvane", G_CALLBACK(on_script_message), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without this the page could not ask for a microphone or camera at all; whether it gets one is
  // decided in on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // For diagnosing the page: its console messages on standard output.
  if (std::getenv("TOLVANE_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Built through g_object_new because the web context and content manager can be set just at
  // construction. The view holds its own references, so the three local ones are dropped right
  // after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  webkit_web_view_set_background_color(view, &BACKGROUND);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // Connected on the view because it fills the window and receives the clicks.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  return view;
}

void build_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ui->window = window;
  gtk_window_set_title(GTK_WINDOW(window), translate("window.title").c_str());
  // With no frame from the desktop, the page draws its own title bar and reaches the window
  // through window_action.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(8, 5, 3); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // Closing the only window ends the event loop; there is no close handler.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Cleared before the loop stops, since jobs already posted may still run;
                     // page_is_own then answers false and emit leaves the destroyed view alone.
                     ui->window = nullptr;
                     ui->view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  // Stored before the load begins, because the message and permission handlers look the view up
  // through ui.
  ui->view = build_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(ui->view));
  gtk_widget_show_all(window);
  std::string start = std::string(PAGE_PREFIX) + "index.html";
  // Comes last, when the handlers are connected and the window is shown.
  webkit_web_view_load_uri(ui->view, start.c_str());
}

}  // namespace

// Does not return on this backend: each way out ends the process. The order matters: ui must exist
// before callbacks use it, the policy needs the digests from the context, and the display must be
// open before a message box can be shown.
int run() {
  ui = new Ui{};
  ui->context = build_context_on_own_thread();
  ui->policy = ui->context.content_security_policy(COMMAND_ORIGIN);
  if (!gtk_init_check(nullptr, nullptr)) fail_fast("error while running the launcher: cannot open the display");
  if (auto refused = data_folder_refusal()) {
    // On standard error too: no one may see the box where no desktop is (a test, a service).
    std::fprintf(stderr, "%s\n", refused->c_str());
    std::fflush(stderr);
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            refused->c_str());
    gtk_window_set_title(GTK_WINDOW(box), translate("window.title").c_str());
    // Runs a small loop of its own, as gtk_main has not started. The exit with code 1 follows once
    // the box is closed, before the setup hook has run.
    gtk_dialog_run(GTK_DIALOG(box));
    std::_Exit(1);
  }
  shell = std::make_shared<GtkShell>();
  // The setup hook runs once the loop is up, before the window exists.
  post_to_main([] {
    // In the same job as build_window, so the hook has returned before the page can send its first
    // call.
    setup_main_window(shell);
    build_window();
  });
  // Blocks until the window is destroyed or exit_process asks to stop.
  gtk_main();
  // Running tasks are abandoned where they stand: leave without unwinding anything.
  std::fflush(stdout);
  // _Exit runs no destructors and does not flush the standard streams, so buffered output would be
  // lost without these two calls. The code is 0 unless exit_process set another.
  std::fflush(stderr);
  std::_Exit(ui->exit_code);
}

}  // namespace tolvane
