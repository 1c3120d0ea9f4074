// Device sync in the App: the node and the engine come up in the start hook
// (after the watcher, before team sync; discovery then starts in the
// background), watched paths go to the engine, and
// the twelve sync methods answer in a defined way whether or not sync runs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/method_table.h"
#include "app/sync_runtime.h"
#include "core/endpoints.h"
#include "skills/settings.h"
#include "sync/manifest.h"
#include "sync/relay_setting.h"

namespace qb::app {

namespace {

constexpr const char* kNotRunning = "sync not running";

}  // namespace

void BindSync(App& app, MethodTable& t) {
  SyncRuntime* rt = &app.sync();
  app.AddSubsystem({"sync", [rt, &app] { rt->Start(app); }, [rt] { rt->Stop(); }});
  // The program's own writes reach the engine at once; everything else
  // through the engine's watch of the synced files, once complete.
  app.SetLocalChangeHandler([rt](const std::string& path) {
    if (rt->engine) rt->engine->OnLocalFileChange(path);
  });

 // The relay setting is stored whether or not sync runs; it is read at the
  // next sync start.
  t.Bind("GetSyncRelays", [] {
    const skills::Settings s = skills::LoadSettings();
    return Json{{"relays", s.relays},
                {"learn", !s.only_named_relays},
                {"overridden", !endpoints::Relays().empty()},
                {"sandbox", endpoints::Sandbox()}};
  });
  t.Bind("SaveSyncRelays", [](std::vector<std::string> relays, bool learn) -> Status {
    if (auto st = sync::ValidateRelayAddrs(relays); !st) return st;
    skills::Settings s = skills::LoadSettings();
    s.relays = std::move(relays);
    s.only_named_relays = !learn;
    return skills::SaveSettings(s);
  });
  t.Bind("GetSyncStatus", [rt]() -> Json {
    if (!rt->engine) return Json{{"running", false}};
    return rt->engine->GetSyncStatus();
  });
  t.Bind("GetDeviceID", [rt] { return rt->node ? rt->node->HumanID() : std::string(); });
  t.Bind("GetFullPeerID", [rt] { return rt->node ? rt->node->PeerID().ToString() : std::string(); });
  t.Bind("GetPeers", [rt]() -> Json {
    if (!rt->engine) return Json();
    Json arr = Json::array();
    for (sync::PeerInfo p : rt->engine->GetPairedPeers()) {
      if (auto id = p2p::PeerId::Decode(p.id)) p.connected = rt->node->IsConnected(*id);
      arr.push_back(sync::ToJson(p));
    }
    return arr;
  });
  t.Bind("AddPeerByID", [rt](std::string id_text, std::string name) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    auto id = p2p::PeerId::Decode(id_text);
    if (!id) return Wrap("invalid peer ID", id.error());
    if (auto r = rt->engine->AddPeer(*id, name); !r) return r;
    rt->tasks.Spawn([rt, peer = *id] { rt->node->ConnectToPeer(peer); });
    return {};
  });
  t.Bind("RemovePeerByID", [rt](std::string id_text) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    return rt->engine->RemovePeer(id_text);
  });
  t.Bind("GetSyncManifest", [rt] {
    return sync::ToJson(rt->engine ? rt->engine->GetManifest() : sync::LoadManifest());
  });
  t.Bind("AddToSyncManifest", [rt](std::vector<std::string> paths) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    return rt->engine->AddToManifest(paths);
  });
  t.Bind("RemoveFromSyncManifest", [rt](std::vector<std::string> paths) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    return rt->engine->RemoveFromManifest(paths);
  });
  // {"delivered": how many paired devices got the announcement}.
  t.Bind("SyncFiles", [rt](std::vector<std::string> paths) -> Result<Json> {
    if (!rt->engine) return Fail(kNotRunning);
    size_t delivered = 0;
    if (auto r = rt->engine->SyncFiles(paths, &delivered); !r) return std::unexpected(r.error());
    return Json{{"delivered", delivered}};
  });
  t.Bind("GetSyncConflicts", [rt] {
    Json arr = Json::array();
    if (rt->engine)
      for (const auto& c : rt->engine->GetConflicts()) arr.push_back(sync::ToJson(c));
    return arr;
  });
  t.Bind("ResolveSyncConflict", [rt](std::string path, std::string resolution) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    return rt->engine->ResolveConflict(path, resolution);
  });
  // Files paired devices share that this one does not sync yet.
  t.Bind("GetShareOffers", [rt] {
    Json arr = Json::array();
    if (rt->engine)
      for (const auto& o : rt->engine->GetShareOffers())
        arr.push_back(Json{{"peerId", o.peer_id}, {"device", o.device}, {"paths", o.paths}});
    return arr;
  });
  t.Bind("AcceptShareOffer", [rt](std::string peer_id) -> Result<Json> {
    if (!rt->engine) return Fail(kNotRunning);
    auto n = rt->engine->AcceptShareOffer(peer_id);
    if (!n) return std::unexpected(n.error());
    return Json{{"added", *n}};
  });
  t.Bind("DeclineShareOffer", [rt](std::string peer_id) -> Status {
    if (!rt->engine) return Fail(kNotRunning);
    rt->engine->DeclineShareOffer(peer_id);
    return {};
  });
}

}  // namespace qb::app
