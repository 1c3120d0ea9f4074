#include "shell/bench_hook.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"

namespace qb::shell {

namespace {

// Resolves when the sidebar shows the skill list and the frame that paints
// it is done; fails after a minute. The list is seen the moment it enters
// the document (polling once a frame would add a frame to the figure).
constexpr const char* kWaitForList = R"JS(
const sel = '[data-testid="tool-group"], [data-testid="skill-row"]';
if (!document.querySelector(sel)) {
  await new Promise((resolve, reject) => {
    const seen = new MutationObserver(() => {
      if (!document.querySelector(sel)) return;
      seen.disconnect();
      clearTimeout(timer);
      resolve();
    });
    const timer = setTimeout(() => { seen.disconnect(); reject(new Error('no skill list')); }, 60000);
    seen.observe(document.documentElement, { childList: true, subtree: true });
  });
}
await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
return 1;
)JS";

// N calls of GetVersion, one after another, through the same message
// handler and answer path as the page's calls. Answers to our own ids are
// taken off before the page's receiver sees them.
constexpr const char* kRoundTrips = R"JS(
const q = window.__quillbay;
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillbay;
if (!q || !h) throw new Error('no bridge');
const mine = new Map();
const resolve0 = q.resolve;
q.resolve = function (id, result) {
  const f = mine.get(id);
  if (f) { mine.delete(id); f(result); return; }
  return resolve0.call(q, id, result);
};
const times = [];
const t0 = performance.now();
try {
  for (let i = 0; i < n; i++) {
    const id = 'qb-bench-' + i;
    const t = performance.now();
    await new Promise(r => { mine.set(id, r); h.postMessage(JSON.stringify({ id, method: 'GetVersion', args: [] })); });
    times.push(performance.now() - t);
  }
} finally {
  q.resolve = resolve0;
}
return JSON.stringify({ times, total: performance.now() - t0 });
)JS";

struct Hook {
  WebKitWebView* view;
  std::function<void()> quit;
  int rounds;
  unsigned hold_ms;
  bool started = false;
};

double EpochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Finish(Hook* h) {
  g_timeout_add(h->hold_ms, +[](gpointer p) -> gboolean {
    auto* hk = static_cast<Hook*>(p);
    std::fprintf(stderr, "bench: done\n");
    std::fflush(stderr);
    auto quit = std::move(hk->quit);
    delete hk;
    if (quit) quit();
    return G_SOURCE_REMOVE;
  }, h);
}

void OnRoundTrips(GObject* obj, GAsyncResult* res, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  std::vector<double> us;
  double total_ms = 0;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    Json j = ParseJson(s);
    g_free(s);
    if (j.is_object() && j["times"].is_array())
      for (const Json& x : j["times"])
        if (x.is_number()) us.push_back(x.get<double>() * 1000.0);
    if (j.is_object() && j["total"].is_number()) total_ms = j["total"].get<double>();
  }
  if (v) g_object_unref(v);
  if (us.empty()) {
    std::fprintf(stderr, "bench: roundtrips failed: %s\n", err ? err->message : "no timings");
  } else {
    // WebKit rounds performance.now() to whole milliseconds, so single calls
    // read as 0 or 1000 us; the mean over the whole run is the precise figure.
    std::sort(us.begin(), us.end());
    double median = us.size() % 2 ? us[us.size() / 2] : (us[us.size() / 2 - 1] + us[us.size() / 2]) / 2;
    double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::fprintf(stderr, "bench: roundtrips %zu median-us %.1f p99-us %.1f mean-us %.1f\n", us.size(), median, p99,
                 total_ms * 1000.0 / static_cast<double>(us.size()));
  }
  if (err) g_error_free(err);
  std::fflush(stderr);
  Finish(h);
}

void OnListShown(GObject* obj, GAsyncResult* res, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!v) {
    std::fprintf(stderr, "bench: no skill list: %s\n", err ? err->message : "unknown");
    if (err) g_error_free(err);
    Finish(h);
    return;
  }
  g_object_unref(v);
  std::fprintf(stderr, "bench: first-skill-list-at-ms %.1f\n", EpochMs());
  std::fflush(stderr);
  if (h->rounds == 0) {
    Finish(h);
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "n", g_variant_new_int32(h->rounds));
  webkit_web_view_call_async_javascript_function(h->view, kRoundTrips, -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, OnRoundTrips, h);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  if (ev == WEBKIT_LOAD_COMMITTED) BenchStage("load-committed");
  if (ev != WEBKIT_LOAD_FINISHED || h->started) return;
  BenchStage("load-finished");
  h->started = true;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&OnLoadChanged), p);
  webkit_web_view_call_async_javascript_function(view, kWaitForList, -1, nullptr, nullptr, nullptr, nullptr,
                                                 OnListShown, h);
}

}  // namespace

void BenchStage(const char* name) {
  static const bool on = [] {
    const char* n = std::getenv("QUILLBAY_BENCH_ROUNDTRIPS");
    return n && *n;
  }();
  if (!on) return;
  std::fprintf(stderr, "bench: stage %s at-ms %.1f\n", name, EpochMs());
  std::fflush(stderr);
}

bool ArmBenchHook(WebKitWebView* view, std::function<void()> quit) {
  const char* n = std::getenv("QUILLBAY_BENCH_ROUNDTRIPS");
  if (!n || !*n) return false;
  char* end = nullptr;
  long rounds = std::strtol(n, &end, 10);
  if (*end != '\0' || rounds < 0 || rounds > 1000000) return false;
  unsigned hold = 2000;
  if (const char* s = std::getenv("QUILLBAY_BENCH_HOLD_MS"); s && *s) hold = static_cast<unsigned>(std::atoi(s));
  auto* h = new Hook{view, std::move(quit), static_cast<int>(rounds), hold};
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), h);
  return true;
}

}  // namespace qb::shell
