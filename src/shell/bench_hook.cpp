/*
 * Measures startup and bridge speed from inside the running app and prints the figures to stderr
 * as "bench:" lines. ArmBenchHook reads the environment and waits for the first finished load;
 * from there each step is an asynchronous script whose callback starts the next: wait for the
 * list, round trips, extras, hold, quit. One heap-allocated Hook is handed along this chain. A
 * failed step prints a message and still leads on to Finish, so a failing script does not keep the
 * app from quitting.
 */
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
// Answers with the page's own moments (epoch ms): its "qb-" marks, the
// navigation timing and paint entries, when this script started, when the
// list was seen.
constexpr const char* kWaitForList = R"JS(
const at = {};
const now = () => performance.timeOrigin + performance.now();
at['hook-start'] = now();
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
at['list-seen'] = now();
await new Promise(r => requestAnimationFrame(() => { at['hook-raf'] = now(); setTimeout(r, 0); }));
at['hook-timeout'] = now();
const t0 = performance.timeOrigin;
for (const m of performance.getEntriesByType('mark'))
  if (m.name.startsWith('qb-')) at[m.name.slice(3)] = t0 + m.startTime;
const nav = performance.getEntriesByType('navigation')[0];
const navNames = { responseEnd: 'response-end', domInteractive: 'dom-interactive',
  domContentLoadedEventEnd: 'dom-content-loaded', loadEventEnd: 'load-event-end' };
if (nav) for (const k in navNames) if (nav[k] > 0) at[navNames[k]] = t0 + nav[k];
for (const p of performance.getEntriesByType('paint')) at[p.name] = t0 + p.startTime;
return JSON.stringify(at);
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

// After the list (and the round trips): with `scrollList`, scrolls the
// sidebar's tree through, 200 px a frame, and times the frames (a large
// home); with `openEditor`, opens the first skill in the editor (its code
// loads, CodeMirror paints), for the memory figure. Returns what it
// measured as JSON.
constexpr const char* kExtras = R"JS(
const out = {};
const frame = () => new Promise(r => requestAnimationFrame(r));
const waitFor = async (sel, ms) => {
  const end = performance.now() + ms;
  for (;;) {
    const e = document.querySelector(sel);
    if (e) return e;
    if (performance.now() > end) throw new Error('no ' + sel);
    await new Promise(r => setTimeout(r, 20));
  }
};
if (scrollList) {
  const tree = document.querySelector('[data-testid="sidebar-tree"]');
  if (!tree) throw new Error('no sidebar tree');
  out.rows = document.querySelectorAll('[data-testid="skill-row"]').length;
  const step = 200;
  const times = [];
  tree.scrollTop = 0;
  await frame();
  let last = await frame();
  for (let i = 0; i < 600 && tree.scrollTop + tree.clientHeight < tree.scrollHeight; i++) {
    tree.scrollTop += step;
    const t = await frame();
    times.push(t - last);
    last = t;
  }
  out.frames = times;
  out.height = tree.scrollHeight;
}
if (openEditor) {
  let row = document.querySelector('[data-testid="skill-row"]');
  if (!row) {
    const hdr = document.querySelector('[data-testid="tool-group-header"][aria-expanded="false"]');
    if (hdr) hdr.click();
    row = await waitFor('[data-testid="skill-row"]', 10000);
  }
  row.click();
  // Markdown opens in the preview; the editor proper is one click further.
  await waitFor('[data-testid="editor-header"]', 30000);
  const edit = document.querySelector('[data-testid="mode-edit"]');
  if (edit && !document.querySelector('[data-testid="editor-host"]')) edit.click();
  await waitFor('[data-testid="editor-host"] .cm-content', 30000);
  await frame();
  await frame();
  out.editor = true;
}
return JSON.stringify(out);
)JS";

// State of one benchmark run, passed as user data from callback to callback. It has one holder at
// a time, and the timer set in Finish deletes it, so no step may touch it after calling Finish.
struct Hook {
  WebKitWebView* view;
  std::function<void()> quit;
  int rounds;
  unsigned hold_ms;
  bool open_editor;
  bool scroll;
  bool started = false;
};

// Uses the wall clock rather than a steady one so that these stamps share a time base with the
// page's own moments, which are also milliseconds since the epoch.
double EpochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Last step of each path through the chain. The app stays up for hold_ms between the "settled" and
// "done" lines, then the hook is freed and quit runs.
void Finish(Hook* h) {
  std::fprintf(stderr, "bench: settled\n");
  std::fflush(stderr);
  // The unary plus turns the captureless lambda into the plain function pointer that GLib expects.
  g_timeout_add(h->hold_ms, +[](gpointer p) -> gboolean {
    auto* hk = static_cast<Hook*>(p);
    std::fprintf(stderr, "bench: done\n");
    std::fflush(stderr);
    // Moved out so that the hook can be deleted before quit runs; nothing of the hook is needed
    // even if quit tears down the main loop.
    auto quit = std::move(hk->quit);
    delete hk;
    if (quit) quit();
    // Makes the timer fire once; a second run would use the deleted hook.
    return G_SOURCE_REMOVE;
  }, h);
}

// Nearest-rank style lookup without interpolation. The input must be sorted in ascending order and
// not empty, as size() - 1 would wrap around on an empty one. With 40 samples, pct 95 gives index
// 40 * 95 / 100 = 38; the min keeps pct 100 on the last element.
double Percentile(const std::vector<double>& sorted, int pct) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(pct) / 100)];
}

// Reports what kExtras measured. Failure here is not fatal to the run: both outcomes continue to
// Finish.
void OnExtras(GObject* obj, GAsyncResult* res, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  // Stays a non-object when the script threw or returned something other than a string, which
  // selects the failure message below.
  Json j;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    j = ParseJson(s);
    g_free(s);
  }
  if (v) g_object_unref(v);
  if (!j.is_object()) {
    std::fprintf(stderr, "bench: extras failed: %s\n", err ? err->message : "no result");
  } else {
    if (j.contains("frames") && j["frames"].is_array()) {
      std::vector<double> ms;
      for (const Json& x : j["frames"])
        if (x.is_number()) ms.push_back(x.get<double>());
      std::sort(ms.begin(), ms.end());
      // An empty list means the tree already fitted in its viewport, so the script's scroll loop
      // never ran. It must be caught here because Percentile and back() need at least one element.
      if (ms.empty()) std::fprintf(stderr, "bench: scroll failed: nothing to scroll\n");
      else
        std::fprintf(stderr, "bench: scroll frames %zu median-ms %.1f p95-ms %.1f max-ms %.1f rows %d height %d\n",
                     ms.size(), Percentile(ms, 50), Percentile(ms, 95), ms.back(), j.value("rows", 0),
                     j.value("height", 0));
    }
    // Stamped when the answer arrives, so it includes the scroll pass if one was asked for, as the
    // script scrolls before it opens the editor.
    if (j.value("editor", false)) std::fprintf(stderr, "bench: editor-open-at-ms %.1f\n", EpochMs());
  }
  if (err) g_error_free(err);
  std::fflush(stderr);
  Finish(h);
}

// The scroll and the editor, when asked for; then the hold.
void RunExtras(Hook* h) {
  if (!h->open_editor && !h->scroll) {
    Finish(h);
    return;
  }
  // Each key of the dictionary becomes a variable of that name inside the script, so the names
  // must match those used in kExtras. The values go as 1 or 0, which the script tests for truth.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "openEditor", g_variant_new_int32(h->open_editor ? 1 : 0));
  g_variant_builder_add(&b, "{sv}", "scrollList", g_variant_new_int32(h->scroll ? 1 : 0));
  webkit_web_view_call_async_javascript_function(h->view, kExtras, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, OnExtras, h);
}

// Turns the per-call times into microseconds, prints the summary and moves on to the extras, also
// when the round trips failed.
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
  // The statistics below index into the vector and divide by its size, so an empty one takes the
  // failure branch.
  if (us.empty()) {
    std::fprintf(stderr, "bench: roundtrips failed: %s\n", err ? err->message : "no timings");
  } else {
    // WebKit rounds performance.now() to whole milliseconds, so single calls
    // read as 0 or 1000 us; the mean over the whole run is the precise figure.
    std::sort(us.begin(), us.end());
    // An even count averages the two middle values: 0, 0, 1000, 1000 gives 500. An odd count takes
    // the middle one.
    double median = us.size() % 2 ? us[us.size() / 2] : (us[us.size() / 2 - 1] + us[us.size() / 2]) / 2;
    // With 1000 samples this is index 990; with 100 it is index 99, the largest value.
    double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    // The mean comes from the total, not from the summed single times: 1000 calls in 250 ms give
    // 250 us each, even where the single times read as 0 or 1000.
    std::fprintf(stderr, "bench: roundtrips %zu median-us %.1f p99-us %.1f mean-us %.1f\n", us.size(), median, p99,
                 total_ms * 1000.0 / static_cast<double>(us.size()));
  }
  if (err) g_error_free(err);
  std::fflush(stderr);
  RunExtras(h);
}

// Prints the page's stages in order of time, then starts the round trips, or goes straight to the
// extras when none are wanted.
void OnListShown(GObject* obj, GAsyncResult* res, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  // Without a list the remaining steps have nothing to work on, so they are skipped and the run
  // ends through the usual hold.
  if (!v) {
    std::fprintf(stderr, "bench: no skill list: %s\n", err ? err->message : "unknown");
    if (err) g_error_free(err);
    Finish(h);
    return;
  }
  // Taken before the parsing and printing below so that their cost stays out of the figure.
  double at = EpochMs();
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    Json page = ParseJson(s);
    g_free(s);
    // The time comes first in the pair so that sorting puts the stages in chronological order,
    // with the name deciding ties.
    std::vector<std::pair<double, std::string>> stages;
    if (page.is_object())
      for (const auto& [name, t] : page.items())
        if (t.is_number()) stages.emplace_back(t.get<double>(), name);
    std::sort(stages.begin(), stages.end());
    for (const auto& [t, name] : stages) std::fprintf(stderr, "bench: stage page-%s at-ms %.1f\n", name.c_str(), t);
  }
  g_object_unref(v);
  std::fprintf(stderr, "bench: first-skill-list-at-ms %.1f\n", at);
  std::fflush(stderr);
  // A count of zero is a valid setting that measures startup alone.
  if (h->rounds == 0) {
    RunExtras(h);
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // Becomes the variable n that bounds the loop in kRoundTrips.
  g_variant_builder_add(&b, "{sv}", "n", g_variant_new_int32(h->rounds));
  webkit_web_view_call_async_javascript_function(h->view, kRoundTrips, -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, OnRoundTrips, h);
}

// Starts the chain on the first finished load. Commits are only logged, and may be logged more
// than once if the view commits again before a load finishes.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
  auto* h = static_cast<Hook*>(p);
  if (ev == WEBKIT_LOAD_COMMITTED) BenchStage("load-committed");
  if (ev != WEBKIT_LOAD_FINISHED || h->started) return;
  BenchStage("load-finished");
  h->started = true;
  // Later loads must not reach this handler, because its user data is the hook, which Finish will
  // have deleted by then.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&OnLoadChanged), p);
  // WebKit runs the text as the body of an async function, which is why the scripts can use await
  // and return at their top level. The length of -1 marks it as null-terminated.
  webkit_web_view_call_async_javascript_function(view, kWaitForList, -1, nullptr, nullptr, nullptr, nullptr,
                                                 OnListShown, h);
}

}  // namespace

void BenchStage(const char* name) {
  // The environment is read once, at the first call; later calls cost only a test of this flag, so
  // stages can be marked in normal runs too.
  static const bool on = [] {
    const char* n = std::getenv("QUILLBAY_BENCH_ROUNDTRIPS");
    return n && *n;
  }();
  if (!on) return;
  std::fprintf(stderr, "bench: stage %s at-ms %.1f\n", name, EpochMs());
  std::fflush(stderr);
}

// Returns false, with nothing connected and quit dropped, when the variable is unset, empty or not
// a whole number from 0 to 1000000.
bool ArmBenchHook(WebKitWebView* view, std::function<void()> quit) {
  const char* n = std::getenv("QUILLBAY_BENCH_ROUNDTRIPS");
  if (!n || !*n) return false;
  char* end = nullptr;
  long rounds = std::strtol(n, &end, 10);
  // Trailing text is refused: "12x" stops the parse at x. The upper bound also catches values
  // strtol had to clamp and keeps the later cast to int in range.
  if (*end != '\0' || rounds < 0 || rounds > 1000000) return false;
  unsigned hold = 2000;
  if (const char* s = std::getenv("QUILLBAY_BENCH_HOLD_MS"); s && *s) hold = static_cast<unsigned>(std::atoi(s));
  // Only the exact text "1" switches an option on; "true" or "01" leaves it off.
  auto flag = [](const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
  };
  // The values follow the order of the fields in Hook, so a new field must be added in the same
  // place here; started keeps its default.
  auto* h = new Hook{view,  std::move(quit), static_cast<int>(rounds), hold, flag("QUILLBAY_BENCH_OPEN_EDITOR"),
                     flag("QUILLBAY_BENCH_SCROLL")};
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), h);
  return true;
}

}  // namespace qb::shell
