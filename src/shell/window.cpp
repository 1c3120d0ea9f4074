#include "shell/window.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "app/method_lanes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "shell/asset_scheme.h"
#include "shell/bench_hook.h"
#include "shell/boot_script.h"
#include "shell/main_thread.h"

namespace qb::shell {

namespace {

constexpr size_t kWorkers = 4;
constexpr size_t kLongWorkers = 4;
// The subsystems start once the page is up, or after this long at most.
constexpr auto kSubsystemsLatest = std::chrono::seconds(3);

// The one message the drag script sends; handled on the main thread as is.
constexpr std::string_view kDragMessage = R"({"drag":true})";

// Starts a window drag when the page's title bar (any element marked
// data-drag-region, except its controls) is pressed.
constexpr const char* kDragScript = R"JS(
document.addEventListener('mousedown', function (e) {
  if (e.button !== 0 || !e.target || !e.target.closest) return;
  if (!e.target.closest('[data-drag-region]')) return;
  if (e.target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
  window.webkit.messageHandlers.quillbay.postMessage('{"drag":true}');
}, true);
)JS";

bool IsAppURI(const char* uri) {
  return uri && std::string(uri).rfind(std::string(kOrigin) + "/", 0) == 0;
}

std::string JsString(std::string_view s) { return DumpJson(Json(std::string(s))); }

// The chooser waiting for an answer; the main thread resolves it.
struct PendingChooser {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Result<std::string>> answer;
  bool done = false;

  void Finish(Result<std::string> r) {
    if (done) return;
    done = true;
    answer.set_value(std::move(r));
  }
};

std::vector<std::shared_ptr<PendingChooser>> g_choosers;  // main thread only

}  // namespace

Window::Window(app::App& app, const app::MethodTable& table, WindowOptions opts)
    : app_(app), table_(table), opts_(std::move(opts)) {
  const char* dbg = std::getenv("QUILLBAY_DEBUG_BRIDGE");
  debug_bridge_ = dbg && *dbg && std::string(dbg) != "0";
}

Window::~Window() {
  if (warm_thread_.joinable()) warm_thread_.join();
  if (start_thread_.joinable()) start_thread_.join();
  pool_.reset();
  long_pool_.reset();
}

Status Window::Run() {
  BenchStage("run");
  // GTK's start keeps this thread busy and leaves the other cores idle: the
  // files of the first list are read meanwhile.
  warm_thread_ = std::thread([this] {
    app_.WarmScanCache();
    BenchStage("scan-warmed");
  });
  // Before GTK starts: the program name becomes the X11 class and the
  // startup-notification id, which the desktop matches to quillbay.desktop.
  g_set_prgname(opts_.desktop_id.c_str());
  g_set_application_name(opts_.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    warm_thread_.join();
    return Fail("cannot open display");
  }
  BenchStage("gtk-init");
  gtk_window_set_default_icon_name(opts_.desktop_id.c_str());

  GtkApplication* gapp = gtk_application_new(opts_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gapp, "activate", G_CALLBACK(OnActivate), this);
  // The web process takes longest to start: the page is asked for before
  // the application registers (a round trip to the session bus) and before
  // the window is built. Should another instance be running, this one only
  // hands over to it, and the view goes unused.
  StartPage();
  // Without a session bus GApplication runs on its own, as a single process.
  int rc = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  g_object_unref(gapp);
  if (!started_) {
    warm_thread_.join();
    // Never activated here: nothing will compute the first data, so whatever
    // waits for it is let go, and the view that never got a window goes.
    hook_promise_.set_value();
    Boot none;
    none.js = "window.__quillbayBoot = null;\n";
    boot_promise_.set_value(std::move(none));
    if (view_) {
      g_object_ref_sink(view_);
      gtk_widget_destroy(GTK_WIDGET(view_));
      g_object_unref(view_);
      view_ = nullptr;
    }
    pool_.reset();
    long_pool_.reset();
    return rc == 0 ? Status{} : Fail("cannot register the application");
  }

  closed_ = true;
  view_ = nullptr;
  window_ = nullptr;
  ucm_ = nullptr;
  if (boot_script_) webkit_user_script_unref(boot_script_);
  boot_script_ = nullptr;
  for (auto& c : g_choosers) c->Finish(std::string());
  g_choosers.clear();
  // The main loop is over: from here on waiting is fine.
  PageUp();
  if (start_thread_.joinable()) start_thread_.join();
  app_.Shutdown();
  pool_.reset();
  long_pool_.reset();
  return {};
}

void Window::OnActivate(GApplication* gapp, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // A later start of the program lands here in the running one.
  if (w->started_) {
    w->Present();
    return;
  }
  w->Build(GTK_APPLICATION(gapp));
}

void Window::Present() {
  if (closed_ || !window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::StartPage() {
  pool_ = std::make_unique<WorkerPool>(kWorkers);
  long_pool_ = std::make_unique<WorkerPool>(kLongWorkers);

  WebKitWebContext* context = webkit_web_context_get_default();
  // The page's first data is computed while the web process starts, and
  // served before the page's script runs (the first frame shows the list).
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  ucm_ = ucm;
  RegisterAssetScheme(
      context, {{"/boot.js", [this](std::function<void(std::string)> answer) { ServeBoot(std::move(answer)); }}},
      [this] { InjectBoot(); });
  g_signal_connect(ucm, "script-message-received::quillbay", G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm, "quillbay");
  WebKitUserScript* drag = webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, drag);
  webkit_user_script_unref(drag);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Software rendering: the same pixels for a page like ours, and a much
  // smaller web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);

  // Inert unless the benchmark variable is set: then it ends the program.
  ArmBenchHook(view_, [this] {
    if (window_) gtk_widget_destroy(window_);
  });
  webkit_web_view_load_uri(view_, kStartURL);
  BenchStage("load-asked");
}

// When the first data is ready before the page is, it goes to the web
// process ahead of the document, as a script run at its start: one message,
// where boot.js would come in 8 KiB pieces, a main-loop turn each, while
// the page's parser waits for it (a large home's list is megabytes).
void Window::InjectBoot() {
  if (boot_served_ || boot_injected_ ||
      boot_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return;
  boot_script_ = webkit_user_script_new(boot_.get().js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, boot_script_);
  boot_injected_ = true;
  if (debug_bridge_) Logf("bridge: boot data served ({} skills) at the page's start", boot_.get().skills);
}

void Window::OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // The document that ran it is there: a later load (a reload) must get
  // fresh data from boot.js, not this.
  if (ev != WEBKIT_LOAD_COMMITTED || !w->boot_script_) return;
  webkit_user_content_manager_remove_script(w->ucm_, w->boot_script_);
  webkit_user_script_unref(w->boot_script_);
  w->boot_script_ = nullptr;
}

void Window::ServeBoot(std::function<void(std::string)> answer) {
  auto serve = [this](const Boot& boot, const std::function<void(std::string)>& answer) {
    if (debug_bridge_) Logf("bridge: boot data served ({} skills)", boot.skills);
    answer(boot.js);
  };
  // The first page gets what the start thread computed; it is mostly ready
  // by the time the page asks, and then goes out at once. A later load of
  // the page (a reload) gets fresh data.
  if (!boot_served_) {
    boot_served_ = true;
    // The page already has it, from the script run at its start.
    if (boot_injected_) {
      answer(std::string());
      return;
    }
    if (boot_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      serve(boot_.get(), answer);
      return;
    }
    pool_->Post([this, serve, answer = std::move(answer)] {
      boot_.wait();
      RunOnMain([this, serve, answer] { serve(boot_.get(), answer); });
    });
    return;
  }
  pool_->Post([this, serve, answer = std::move(answer)] {
    hook_done_.wait();
    auto boot = std::make_shared<Boot>();
    boot->js = BootScript(table_, &boot->skills);
    RunOnMain([serve, answer, boot] { serve(*boot, answer); });
  });
}

void Window::Build(GtkApplication* gapp) {
  BenchStage("activate");
  window_ = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window_), opts_.desktop_id.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.min_width;
  hints.min_height = opts_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  // The application runs while it has a window, hidden or not: destroying
  // the window ends the main loop. Nothing reaches the view after that.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     w->view_ = nullptr;
                     w->window_ = nullptr;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);

  // The page is loading: run the start hook meanwhile, off the main thread,
  // which goes on painting. What the first list needs comes first; the
  // subsystems (the libp2p node, the check of every synced file) wait for
  // the page's first call, so that they don't take the cores from the web
  // process as it starts. Workers wait for the whole hook before they
  // answer any bound method.
  started_ = true;
  start_thread_ = std::thread([this] {
    app_.Prepare(this);
    BenchStage("prepared");
    warm_thread_.join();
    // The page's first data, ready before the page asks for it (it asks for
    // the list once more after, for what changed in between).
    Boot boot;
    boot.js = BootScript(table_, &boot.skills);
    BenchStage("boot-ready");
    boot_promise_.set_value(std::move(boot));
    {
      std::unique_lock l(page_mu_);
      page_cv_.wait_for(l, kSubsystemsLatest, [this] { return page_up_; });
    }
    app_.StartSubsystems();
    BenchStage("start-hook-done");
    hook_promise_.set_value();
  });
}

void Window::PageUp() {
  {
    std::lock_guard l(page_mu_);
    page_up_ = true;
  }
  page_cv_.notify_all();
}

void Window::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  char* s = jsc_value_to_string(v);
  std::string text(s);
  g_free(s);
  static_cast<Window*>(self)->HandleMessage(std::move(text));
}

void Window::HandleMessage(std::string text) {
  static std::atomic<bool> first{true};
  if (first.exchange(false)) {
    BenchStage("first-call");
    PageUp();
  }
  if (text == kDragMessage) {
    BeginDrag();
    return;
  }
  pool_->Post([this, text = std::move(text)] { CallMethod(text); });
}

void Window::CallMethod(const std::string& text) {
  bool too_deep = false;
  Json msg = ParseRequestJson(text, too_deep);
  if (!msg.is_object()) return;
  if (!msg.contains("id") || !msg.contains("method") || !msg["method"].is_string()) return;
  Json id = std::move(msg["id"]);
  if (too_deep) {
    RunScript("window.__quillbay && window.__quillbay.reject(" + DumpJson(id) + ", " + JsString(kTooDeepError) + ")");
    return;
  }
  std::string method = std::move(msg["method"].get_ref<std::string&>());
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::array();
  auto call = [this, id = std::move(id), method, args = std::move(args)]() mutable {
    hook_done_.wait();
    auto r = table_.CallReply(method, std::move(args));
    static std::atomic<bool> first_list{true};
    if (method == "GetSkills" && first_list.exchange(false)) BenchStage("first-skills-answered");
    if (debug_bridge_) Logf("bridge: {} {}", method, r ? "ok" : "error: " + r.error());
    std::string script;
    if (r) {
      // The call is written around the answer (a whole scan, at times),
      // which is not copied.
      std::string head = "window.__quillbay && window.__quillbay.resolve(";
      AppendJson(head, id);
      head += ", ";
      script = std::move(*r).Wrap(head, ")");
    } else {
      script = "window.__quillbay && window.__quillbay.reject(" + DumpJson(id) + ", " + JsString(r.error()) + ")";
    }
    RunScript(std::move(script));
  };
  if (app::MayWaitLong(method))
    long_pool_->Post(std::move(call));
  else
    call();
}

void Window::RunScript(std::string script) {
  RunOnMain([this, script = std::move(script)] {
    if (closed_ || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void Window::Emit(std::string_view name, const std::optional<Json>& payload) {
  std::string script = "window.__quillbay && window.__quillbay.emit(" + JsString(name);
  if (payload) script += ", " + DumpJson(*payload);
  script += ")";
  RunScript(std::move(script));
}

void Window::BeginDrag() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void Window::Hide() {
  RunOnMain([this] {
    if (closed_ || !window_) return;
    // A hidden chooser never answers; release whoever waits for it.
    for (auto& c : g_choosers) {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(c->dialog));
      c->Finish(std::string());
    }
    gtk_widget_hide(window_);
  });
}

void Window::Show() {
  RunOnMain([this] { Present(); });
}

Result<std::string> Window::ChooseDirectory(std::string_view title) {
  auto pending = std::make_shared<PendingChooser>();
  auto fut = pending->answer.get_future();
  std::string t(title);
  RunOnMain([this, pending, t] {
    if (closed_ || !window_) {
      pending->Finish(Fail("window is closed"));
      return;
    }
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(t.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!d) {
      pending->Finish(Fail("cannot open the folder chooser"));
      return;
    }
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), FALSE);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(d), FALSE);
    pending->dialog = d;
    g_choosers.push_back(pending);
    auto* holder = new std::shared_ptr<PendingChooser>(pending);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
          auto& pc = *static_cast<std::shared_ptr<PendingChooser>*>(p);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
              path = f;
              g_free(f);
            }
          }
          pc->Finish(path);
          std::erase(g_choosers, pc);
        }),
        holder, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PendingChooser>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  // The main loop may end while we wait (window closed): then it is a cancel.
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (closed_) return std::string();
  }
  return fut.get();
}

void Window::OpenURL(const std::string& url) {
  if (!IsWebAddress(url)) return;
  RunOnMain([url] {
    // Asynchronous: finding and starting the browser may go over D-Bus.
    GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
    g_app_info_launch_default_for_uri_async(
        url.c_str(), G_APP_LAUNCH_CONTEXT(ctx), nullptr,
        +[](GObject*, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
            Logf("open url: {}", err ? err->message : "failed");
            if (err) g_error_free(err);
          }
        },
        nullptr);
    g_object_unref(ctx);
  });
}

gboolean Window::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // The hook reads the settings file: it answers on a worker, which then
  // closes the window or leaves it hidden.
  auto* w = static_cast<Window*>(self);
  w->pool_->Post([w] { w->Close(); });
  return TRUE;
}

void Window::Close() {
  hook_done_.wait();
  // True keeps the window: the App hid it and keeps running in the background.
  if (app_.BeforeClose()) return;
  RunOnMain([this] {
    if (!closed_ && window_) gtk_widget_destroy(window_);
  });
}

gboolean Window::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppURI(uri)) return FALSE;
  // The view never leaves the app's origin: web links go to the default browser.
  webkit_policy_decision_ignore(decision);
  if (uri && IsWebAddress(uri)) static_cast<Window*>(self)->OpenURL(uri);
  return TRUE;
}

GtkWidget* Window::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && IsWebAddress(uri)) static_cast<Window*>(self)->OpenURL(uri);
  return nullptr;
}

}  // namespace qb::shell
