#pragma once
// The seam between the front door and a platform's window back end. A back end (GTK +
// WebKitGTK today in window_gtk.cpp; a WKWebView one could sit beside it) provides `run_window`
// and, inside it, the few platform operations the page needs:
//   - open the one window showing the embedded page (shell/page_files.h) with the content
//     policy kPageContentSecurityPolicy on every page response;
//   - the command bridge: the page's global object `window.corvinaShell`, frozen, with
//     `invoke(cmd, args)` -> Promise (the result's JSON, or an Error whose message is exactly
//     the failure text and whose `code` is the failure's code when it has one), every call
//     run through `dispatch` on a CommandPool worker (shell/command_pool.h) and its answer
//     delivered on the window's thread, once, and never after the window is gone;
//     `pickFolder()` -> Promise<string | null> (the picker below); `copyText(text)` ->
//     Promise, the text put on the desktop's clipboard (the page's own clipboard API is not
//     granted to a local page); and `firstPaint()`, which the page calls once its first
//     frame is drawn: until then the window covers the view with the page's background, and
//     only then do the deferred background services (app/long_lived.h) start, so that they
//     never delay the first paint (after kFirstPaintPatienceSeconds they start anyway);
//   - the native folder picker, titled "Choose a folder to scan", any answer but accept being
//     a cancel;
//   - quit: closing the window (or SIGINT/SIGTERM) waits for running commands to finish.
#include <string>

#include "app/application.h"
#include "core/result.h"

namespace corvina {

inline constexpr const char* kApplicationName = "Corvina";
inline constexpr const char* kApplicationId = "com.orrelin.corvina";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 980;
inline constexpr int kWindowMinHeight = 680;
inline constexpr const char* kFolderPickerTitle = "Choose a folder to scan";

struct WindowOptions {
  std::string data_dir_option;  // empty: the per-user data folder
  // Lets a WebDriver session drive the window; off unless asked for on the command line.
  bool allow_automation = false;
};

// Opens the application (data folder, database) and the window, and runs until the window
// closes. A start-up failure is shown (a dialog when possible, standard error always) and
// answers status 101. Implemented by the back end, in the corvina-window program only.
int run_window(const WindowOptions& options);

}  // namespace corvina
