// Benchmark hook of the window, inert unless QUILLBAY_BENCH_ROUNDTRIPS=N is
// set. Then, once the page has loaded, it waits for the first rendered skill
// list (a tool group or skill row in the sidebar) and the next painted frame,
// prints the page's own moments as stages ("bench: stage page-NAME at-ms T":
// its "qb-" User Timing marks, the navigation timing and paint entries),
// then "bench: first-skill-list-at-ms T" (T: wall-clock epoch milliseconds)
// to standard error, makes N round trips of the trivial bound method
// GetVersion through the page's own message handler, prints
// "bench: roundtrips N median-us M p99-us P mean-us A" (WebKit rounds its
// timer to whole milliseconds: the mean over the run is the precise figure),
// then, with QUILLBAY_BENCH_SCROLL=1, scrolls the sidebar's tree through a
// step a frame and prints "bench: scroll frames N median-ms M p95-ms P
// max-ms X rows R height H", and with QUILLBAY_BENCH_OPEN_EDITOR=1 opens the
// first skill and prints "bench: editor-open-at-ms T" once the editor has
// painted; prints "bench: settled", waits QUILLBAY_BENCH_HOLD_MS
// (default 2000) so that memory can be measured, prints "bench: done" and
// calls `quit`. Nothing of this runs in normal use.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace qb::shell {

// Returns whether the hook is armed (the variable is set to a count >= 0).
bool ArmBenchHook(WebKitWebView* view, std::function<void()> quit);

// When the variable is set: prints "bench: stage NAME at-ms T", the moments
// the window's start passes through, to see where its time goes. Any thread.
void BenchStage(const char* name);

}  // namespace qb::shell
