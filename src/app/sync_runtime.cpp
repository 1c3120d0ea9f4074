#include "app/sync_runtime.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "skills/settings.h"

namespace qb::app {

namespace {

// Every connected paired device is asked for its sync state this often, and
// one that missed an announcement this often, so that an edit made during an
// outage arrives without the user doing anything.
constexpr int kExchangeSeconds = 180;
constexpr int kRetrySeconds = 15;

std::chrono::milliseconds SecondsFromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  double secs = fallback;
  if (v && *v) {
    char* end = nullptr;
    const double parsed = std::strtod(v, &end);
    if (end && *end == '\0' && parsed > 0 && parsed < 86400) secs = parsed;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
}

}  // namespace

void SyncRuntime::Start(EventSink& events) {
  if (node) return;
  const skills::Settings settings = skills::LoadSettings();
  auto n = sync::Node::NewNode(
      sync::NodeOptions{.relays = settings.relays, .learn_relays = !settings.only_named_relays});
  if (!n) {
    Logf("sync: failed to create node: {}", n.error());
    return;
  }
  node = std::move(*n);
  sync::EngineOptions eo;
  eo.watch_files = true;
  eo.exchange_interval = SecondsFromEnv("QUILLBAY_SYNC_EXCHANGE_SECONDS", kExchangeSeconds);
  eo.retry_interval = SecondsFromEnv("QUILLBAY_SYNC_RETRY_SECONDS", kRetrySeconds);
  eo.state_save_interval = std::chrono::milliseconds(200);
  eo.events = &events;
  engine = std::make_unique<sync::Engine>(*node, std::move(eo));
  node->SetEngine(engine.get());
  node->RegisterProtocol();
  node->SetOnDiscovery([&events](const sync::DiscoveryEvent& e) {
    events.Emit("sync-discovery", Json{{"peerId", e.peer_id}, {"humanId", e.human_id}, {"event", e.event}});
  });
  // Discovery waits on the network (bootstrap DNS and connects): it comes
  // up on the node's own thread while the node already takes streams and
  // direct connects, and start-up goes on with local work only.
  node->StartDiscoveryInBackground([](const Status& r) {
    if (!r) Logf("sync: discovery start error: {}", r.error());
  });
  engine->Start();
}

void SyncRuntime::Stop() {
  if (engine) engine->Stop();
  if (node) (void)node->Stop();
  tasks.Wait();
}

}  // namespace qb::app
