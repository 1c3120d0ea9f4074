// Running work on the GTK main thread from any thread.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace qb::shell {

// Queues `fn` to run on the default main context (the GTK main loop).
inline void RunOnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace qb::shell
