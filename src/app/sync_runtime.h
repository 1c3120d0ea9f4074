// Device sync as the App runs it: the node and the engine, created by the
// start hook (after the watcher, before team sync) and stopped at shutdown.
// Until then, and when the node could not be created, both are null and the
// sync methods answer as "not running".
#pragma once

#include <memory>

#include "core/event_sink.h"
#include "sync/engine.h"
#include "sync/node.h"
#include "sync/tasks.h"

namespace qb::app {

struct SyncRuntime {
  std::unique_ptr<sync::Node> node;
  std::unique_ptr<sync::Engine> engine;
  sync::TaskGroup tasks;  // background connects of AddPeerByID

  // Creates the node and engine with their events going to `events`, and
  // starts discovery in the background.
  void Start(EventSink& events);
  void Stop();
};

}  // namespace qb::app
