/* The floor of the window's first paint: the least a WebKitGTK 4.1 program can do to show a
 * page. One GTK window of the app's size, one web view with the default context, a one-line
 * page, nothing else. bench/window_bench.py times it beside corvina-window in the same run.
 *
 * The first paint is reported the way corvina-window reports its own: once the page's first
 * frame is on screen (a requestAnimationFrame callback runs just before a frame is drawn; a
 * task queued from it runs after), the page posts a script message, and the program writes
 * the CLOCK_MONOTONIC time at which it arrives to standard error as
 *     first paint: monotonic NANOSECONDS ns
 * The launcher reads the same clock just before it starts the program. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<!doctype html><html lang=\"en\"><title>Floor</title><p>What file are you trying to find?</p>";

/* Posted once the document's first frame has been drawn. */
static const char kReportScript[] =
    "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => "
    "setTimeout(() => window.webkit.messageHandlers.firstPaint.postMessage(null))));";

static gboolean reported = FALSE;

static void on_first_paint(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                           gpointer data) {
  (void)content;
  (void)result;
  (void)data;
  if (reported) return;
  reported = TRUE;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "first paint: monotonic %lld ns\n",
          (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stderr);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
  g_signal_connect(content, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), NULL);
  WebKitUserScript* script =
      webkit_user_script_new(kReportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
