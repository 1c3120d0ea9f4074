// The desktop window: a GTK 3 window holding a WebKitGTK web view that shows
// the embedded front end from the app:// scheme. Implements the App's Shell:
// bound-method calls arrive through the "quillbay" script message handler and
// run on a worker pool; results, rejections and events go back to the page on
// the main thread. Everything GTK happens on the main thread.
// One window per user session: the window runs inside a GtkApplication, so a
// second start hands over to the running program, which shows its window
// (even when hidden for running in the background) and the second exits.
//
// Start-up: the page is asked for first, right after GTK starts and before
// the application registers or the window is built (the web process takes
// longest to start); once the application is active the start hook runs
// on a thread of its own (it reads state files), which then computes the
// page's first data (boot.js), mostly before the page asks for it.
// Bound-method calls wait on a worker until the hook is done, never on the
// main thread. The hook does local work only: whatever waits on the network
// (discovery, port mapping, the team server, the update check) runs in the
// background.
//
// What the GTK main thread may wait on: the short locks that guard a queue
// (the worker pools' and GLib's own), held only to add or take one item, and
// the calls into GTK and WebKit themselves. Never a lock held across work, a
// file, a socket or a thread's end, until the main loop has ended. Bound
// methods, page messages' parsing and the before-close hook (which reads the
// settings) run on workers; methods that may wait long (app::MayWaitLong)
// run on a pool of their own, so they never hold up the page's local loads.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

  // Registers the application. In the first instance: starts loading the
  // page, builds and shows the window around the web view, starts the start hook
  // on its own thread (every bound-method call of the page is answered after
  // it) and runs the main loop until the window is gone; then waits for the
  // start hook and runs the shutdown hook. In a later instance:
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
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);

  void StartPage();  // the web view, loading the page
  void ServeBoot(std::function<void(std::string)> answer);  // boot.js, once computed
  void InjectBoot();  // the first data as a script at the page's start, if ready (main thread)
  void Build(GtkApplication* gapp);  // the window, around the view
  void Present();
  void HandleMessage(std::string text);  // on the main thread
  void CallMethod(const std::string& text);  // on a worker
  void Close();  // on a worker: the before-close hook, then close or keep
  void RunScript(std::string script);  // on the main thread, later
  void BeginDrag();

  app::App& app_;
  const app::MethodTable& table_;
  WindowOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<WorkerPool> pool_;       // page messages, local work
  std::unique_ptr<WorkerPool> long_pool_;  // methods that may wait long
  std::thread warm_thread_;                // reads the files while GTK starts
  std::thread start_thread_;               // runs the start hook
  std::promise<void> hook_promise_;
  std::shared_future<void> hook_done_ = hook_promise_.get_future().share();
  struct Boot {
    std::string js;  // boot.js
    size_t skills = 0;
  };
  // The page is up (its first call) or the window is going: the start
  // thread brings up the subsystems only then, leaving the cores to the
  // web process while it starts.
  void PageUp();
  std::mutex page_mu_;
  std::condition_variable page_cv_;
  bool page_up_ = false;
  std::promise<Boot> boot_promise_;  // set by the start thread
  std::shared_future<Boot> boot_ = boot_promise_.get_future().share();
  bool boot_served_ = false;  // the first page had boot_ (main thread)
  WebKitUserContentManager* ucm_ = nullptr;  // the view's
  WebKitUserScript* boot_script_ = nullptr;  // boot_ at the first page's start, until it commits
  bool boot_injected_ = false;               // the first page gets boot_ that way (main thread)
  std::atomic<bool> closed_{false};
  bool started_ = false;  // the start hook was started: this is the primary instance
  bool debug_bridge_ = false;
};

}  // namespace qb::shell
