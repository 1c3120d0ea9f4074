// The desktop window: a GTK 3 window holding a WebKitGTK web view that shows
// the embedded front end from the app:// scheme. Implements the App's Shell:
// bound-method calls arrive through the "quillbay" script message handler and
// run on a worker pool; results, rejections and events go back to the page on
// the main thread. Everything GTK happens on the main thread.
// One window per user session: the window runs inside a GtkApplication, so a
// second start hands over to the running program, which shows its window
// (even when hidden for running in the background) and the second exits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/method_table.h"
#include "app/shell.h"
#include "core/worker_pool.h"

namespace qb::shell {

struct WindowOptions {
  std::string title = "Quill Bay";
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  // The D-Bus name that keeps the program single-instance.
  std::string app_id = "io.quillbay.QuillBay";
  // The desktop entry's id (quillbay.desktop): program name, X11 class and
  // the icon's name in the icon theme.
  std::string desktop_id = "quillbay";
};

class Window final : public app::Shell {
 public:
  Window(app::App& app, const app::MethodTable& table, WindowOptions opts);
  ~Window() override;

  // Registers the application. In the first instance: builds the window and
  // the web view, starts loading the page, runs the start hook (before any
  // bound-method call of the page) and runs the main loop until the window
  // is gone; then the shutdown hook. In a later instance:
  // asks the first to show its window and returns at once, running no hook.
  // Returns an error if the display or the application is unavailable.
  Status Run();

  // Shell (callable from any thread)
  void Emit(std::string_view name, const std::optional<Json>& payload) override;
  void Hide() override;
  void Show() override;
  Result<std::string> ChooseDirectory(std::string_view title) override;
  void OpenURL(const std::string& url) override;

 private:
  static void OnActivate(GApplication*, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  void Build(GtkApplication* gapp);
  void Present();
  void HandleMessage(const std::string& text);
  void RunScript(std::string script);  // on the main thread, later
  void BeginDrag();

  app::App& app_;
  const app::MethodTable& table_;
  WindowOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<WorkerPool> pool_;
  std::atomic<bool> closed_{false};
  bool started_ = false;  // the start hook ran: this is the primary instance
  bool debug_bridge_ = false;
};

}  // namespace qb::shell
