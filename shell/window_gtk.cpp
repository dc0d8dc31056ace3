// The window back end on GTK 3 + WebKitGTK 4.1 (the seam is shell/window.h). The GTK main
// thread only shows the window and moves messages: commands run on the CommandPool and their
// answers hop back through g_idle_add.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/long_lived.h"
#include "shell/command_pool.h"
#include "shell/open_application.h"
#include "shell/page_files.h"
#include "shell/window.h"

namespace corvina {
namespace {

constexpr int kExitStartup = 101;
constexpr const char* kScheme = "corvina";
constexpr const char* kPageOrigin = "corvina://app/";
constexpr const char* kPageUri = "corvina://app/index.html";
constexpr const char* kBridgeHandler = "corvina";
constexpr const char* kPickerHandler = "corvinaPickFolder";
constexpr const char* kCopyHandler = "corvinaCopyText";
constexpr const char* kFirstPaintHandler = "corvinaFirstPaint";
constexpr std::size_t kCommandWorkers = 4;
// The page's background (ui/src/styles/base.css): what the window shows until the page's first
// frame is drawn, so that it never flashes white or grey.
constexpr GdkRGBA kPageBackground{0xf6 / 255.0, 0xf8 / 255.0, 0xfb / 255.0, 1.0};
// When the page never says it has painted (it failed to load), the window shows what it has
// and the background services start anyway after this long.
constexpr guint kFirstPaintPatienceSeconds = 8;
// Set (to anything) to have the window write the CLOCK_MONOTONIC time of its first paint to
// standard error: bench/window_bench.py times the start-up with it.
constexpr const char* kReportFirstPaintVariable = "CORVINA_REPORT_FIRST_PAINT";

// Defines `window.corvinaShell` for the page; frozen and non-writable so that nothing on the
// page can swap it. Arguments travel as JSON text so that they reach `dispatch` unchanged.
// Every answer comes back as {ok: RESULT} or {failure: MESSAGE, code: CODE|null}; `invoke`
// resolves with the result or rejects with an Error whose message is exactly the failure text
// and whose `code` property is the failure's code when it has one.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.corvina || !handlers.corvinaPickFolder || !handlers.corvinaCopyText ||
      !handlers.corvinaFirstPaint) return;
  const bridge = handlers.corvina;
  const picker = handlers.corvinaPickFolder;
  const copier = handlers.corvinaCopyText;
  const painted = handlers.corvinaFirstPaint;
  const shell = Object.freeze({
    invoke(cmd, args) {
      return bridge
        .postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
        .then((answer) => {
          if ('ok' in answer) return answer.ok;
          const error = new Error(answer.failure);
          if (answer.code) error.code = answer.code;
          throw error;
        });
    },
    pickFolder() {
      return picker.postMessage(null);
    },
    copyText(text) {
      return copier.postMessage(String(text));
    },
    firstPaint() {
      painted.postMessage(null);
    },
  });
  Object.defineProperty(window, 'corvinaShell', { value: shell, writable: false, configurable: false });
})();
)JS";

struct Window {
  Application app;
  CommandPool pool{kCommandWorkers};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool gone = false;  // main thread only: set once the window is destroyed
  // Main thread only. Until the page has drawn its first frame the view's drawing is covered
  // with the page's background, and the services that compete for the processors wait.
  bool painted = false;
  gulong cover_handler = 0;
  guint patience_source = 0;
};

// The page's first frame is drawn (or the page never said so in time): the window shows the
// view as it is, and the in-memory index and the background index start.
void on_page_painted(Window& owner, bool reported_by_page) {
  if (owner.painted || owner.gone) return;
  owner.painted = true;
  if (reported_by_page && g_getenv(kReportFirstPaintVariable) != nullptr) {
    std::fprintf(stderr, "first paint: monotonic %lld ns\n",
                 static_cast<long long>(g_get_monotonic_time()) * 1000LL);
    std::fflush(stderr);
  }
  if (owner.cover_handler != 0) {
    g_signal_handler_disconnect(owner.view, owner.cover_handler);
    owner.cover_handler = 0;
    gtk_widget_queue_draw(GTK_WIDGET(owner.view));
  }
  if (owner.patience_source != 0) {
    g_source_remove(owner.patience_source);
    owner.patience_source = 0;
  }
  start_deferred_long_lived_services(owner.app);
}

// Drawn after the view: WebKit still draws (and so keeps rendering) while the cover hides it.
gboolean cover_unpainted_view(GtkWidget*, cairo_t* cr, gpointer) {
  gdk_cairo_set_source_rgba(cr, &kPageBackground);
  cairo_paint(cr);
  return FALSE;
}

gboolean on_first_paint_patience_over(gpointer data) {
  auto* owner = static_cast<Window*>(data);
  owner->patience_source = 0;
  on_page_painted(*owner, false);
  return G_SOURCE_REMOVE;
}

// One command's answer on its way back to the main thread.
struct PendingReply {
  Window* owner;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Coded<std::string> answer;
};

bool from_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, kPageOrigin);
}

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (!pending->owner->gone) {
    // The result's JSON text goes into the envelope as it is, without a second parse.
    std::string envelope;
    if (pending->answer) {
      envelope = "{\"ok\":" + *pending->answer + "}";
    } else {
      const Failure& failure = pending->answer.error();
      envelope = dump_json(Json{{"failure", failure.message()},
                                {"code", failure.code.empty() ? Json(nullptr) : Json(failure.code)}});
    }
    JSCValue* value = jsc_value_new_from_json(pending->context, envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* owner = static_cast<Window*>(data);
  if (owner->gone || !from_app_page(owner->view) || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "The bridge answers the Corvina page only.");
    return TRUE;
  }
  auto pending = std::make_unique<PendingReply>(PendingReply{
      owner, webkit_script_message_reply_ref(reply),
      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), std::string()});
  std::string name = string_property(message, "cmd");
  std::string args = string_property(message, "args");
  PendingReply* raw = pending.release();
  const bool accepted = owner->pool.submit([raw, name = std::move(name), args = std::move(args)] {
    raw->answer = answer_call(raw->owner->app, name, args);
    g_idle_add(deliver_reply, raw);
  });
  if (!accepted) {
    raw->answer = fail(Failure("Corvina is closing."));
    deliver_reply(raw);
  }
  return TRUE;
}

struct PickerRequest {
  Window* owner;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  GtkFileChooserNative* dialog;
};

void on_picker_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<PickerRequest> request(static_cast<PickerRequest*>(data));
  if (!request->owner->gone) {
    JSCValue* value = nullptr;
    char* folder = response == GTK_RESPONSE_ACCEPT
                       ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(request->dialog))
                       : nullptr;
    value = folder != nullptr ? jsc_value_new_string(request->context, folder)
                              : jsc_value_new_null(request->context);
    g_free(folder);
    webkit_script_message_reply_return_value(request->reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(request->reply);
  g_object_unref(request->context);
  g_object_unref(request->dialog);
}

gboolean on_picker_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* owner = static_cast<Window*>(data);
  if (owner->gone || !from_app_page(owner->view)) {
    webkit_script_message_reply_return_error_message(reply, "The bridge answers the Corvina page only.");
    return TRUE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      kFolderPickerTitle, GTK_WINDOW(owner->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Start in the home folder: the chooser would otherwise open on recently used files, where
  // no folder can be chosen.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  auto* request = new PickerRequest{owner, webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                    dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// Puts the page's text on the desktop's clipboard (the one Ctrl+V pastes from). The page has
// no clipboard of its own under the corvina scheme, so copying goes through the shell.
gboolean on_copy_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* owner = static_cast<Window*>(data);
  if (owner->gone || !from_app_page(owner->view) || !jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "The bridge answers the Corvina page only.");
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
  g_free(text);
  JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}

// The page reports that its first view is on screen (a frame has been drawn after its first
// render); only the first report counts.
void on_first_paint_message(WebKitUserContentManager*, gpointer, gpointer data) {
  auto* owner = static_cast<Window*>(data);
  if (owner->gone || !from_app_page(owner->view)) return;
  on_page_painted(*owner, true);
}

// The web view's own menu (Back, Reload, Inspect …) never shows: the page has menus of its
// own. Text fields keep the editing entries a person expects there.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, entry);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void finish_with_page(WebKitURISchemeRequest* request) {
  auto page = serve_page_file(webkit_uri_scheme_request_get_path(request));
  if (!page) {
    GError* error = g_error_new_literal(g_quark_from_static_string("corvina"), 1, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = page->body.size();
  GBytes* bytes = g_bytes_new(page->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) { finish_with_page(request); }

// Only the app's own pages load in the window; a link to the outside goes to the system's
// browser, and anything else is refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      g_str_has_prefix(uri, kPageOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (clicked && uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kApplicationName);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* owner = static_cast<Window*>(data);
  owner->gone = true;
  gtk_main_quit();
}

gboolean on_stop_signal(gpointer data) {
  auto* owner = static_cast<Window*>(data);
  if (!owner->gone) gtk_widget_destroy(owner->window);
  return G_SOURCE_CONTINUE;
}

void show_startup_failure(const std::string& message) {
  std::fprintf(stderr, "corvina: could not start: %s\n", message.c_str());
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "Corvina could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kApplicationName);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

WebKitWebView* create_view(Window& owner, bool allow_automation) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // Module scripts are fetched in CORS mode; the page's own scheme must allow that.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &owner);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kPickerHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvina",
                   G_CALLBACK(on_bridge_message), &owner);
  g_signal_connect(content, "script-message-with-reply-received::corvinaPickFolder",
                   G_CALLBACK(on_picker_message), &owner);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCopyHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvinaCopyText",
                   G_CALLBACK(on_copy_message), &owner);
  webkit_user_content_manager_register_script_message_handler(content, kFirstPaintHandler);
  g_signal_connect(content, "script-message-received::corvinaFirstPaint",
                   G_CALLBACK(on_first_paint_message), &owner);
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", allow_automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  webkit_web_view_set_background_color(view, &kPageBackground);
  owner.cover_handler = g_signal_connect_after(view, "draw", G_CALLBACK(cover_unpainted_view), nullptr);
  return view;
}

GtkWidget* create_window() {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, kApplicationName);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  return widget;
}

}  // namespace

int run_window(const WindowOptions& options) {
  g_set_prgname(kApplicationId);
  gdk_set_program_class(kApplicationId);  // both parts of WM_CLASS match the desktop entry
  g_set_application_name(kApplicationName);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "corvina: could not open the window: no display could be opened\n");
    return kExitStartup;
  }

  // The web view first: loading the page starts WebKit's own processes, which then start
  // while this one opens the database. No message of the page is handled before gtk_main
  // (or the failure dialog, after the window is gone), so every command finds the
  // application open.
  auto owner = std::make_unique<Window>();
  owner->window = create_window();
  owner->view = create_view(*owner, options.allow_automation);
  gtk_container_add(GTK_CONTAINER(owner->window), GTK_WIDGET(owner->view));
  webkit_web_view_load_uri(owner->view, kPageUri);
  gtk_widget_show_all(owner->window);
  gtk_widget_grab_focus(GTK_WIDGET(owner->view));

  auto app = open_cli_application(options.data_dir_option);
  if (!app) {
    owner->gone = true;
    gtk_widget_destroy(owner->window);
    show_startup_failure(app.error());
    return kExitStartup;
  }
  owner->app = std::move(*app);
  prepare_deferred_long_lived_services(owner->app);
  owner->patience_source = g_timeout_add_seconds(kFirstPaintPatienceSeconds,
                                                 on_first_paint_patience_over, owner.get());

  g_signal_connect(owner->window, "destroy", G_CALLBACK(on_destroy), owner.get());
  const guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, owner.get());
  const guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, owner.get());
  gtk_main();

  g_source_remove(term_source);
  g_source_remove(int_source);
  if (owner->patience_source != 0) g_source_remove(owner->patience_source);
  // The window is gone; commands already running finish (a move is never cut off), and
  // their answers are dropped.
  owner->pool.shutdown();
  stop_long_lived_services(owner->app);
  return 0;
}

}  // namespace corvina
