/* The start-up anchor: the smallest WebKitGTK window that loads a static page from a custom
 * scheme and hears the page's first call through a script-message handler. It writes
 * "invoke: first" on standard error at that moment, as the launcher does with
 * TOLVANE_TRACE_INVOKES, and keeps running until it is closed or killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>anchor</title></head>"
    "<body style=\"background:#080503;color:#eee\"><p>anchor</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('first');</script></body></html>";

static void on_page(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof PAGE - 1, "text/html");
  g_object_unref(stream);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  fputs("invoke: first\n", stderr);
  fflush(stderr);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "bench", on_page, NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
  return 0;
}
