#include "sync/node.h"

#include <algorithm>
#include <chrono>

#include "core/endpoints.h"
#include "core/log.h"
#include "sync/dht_discovery.h"
#include "sync/identity.h"
#include "sync/message.h"
#include "sync/relay_setting.h"

namespace qb::sync {

namespace {

using namespace std::chrono_literals;
constexpr auto kConnectTimeout = 15s;
constexpr auto kStreamOpenTimeout = 30s;
constexpr auto kStreamDrainTimeout = 30s;
constexpr auto kDhtTimeout = 30s;
constexpr auto kDhtDiscoveryInterval = 30s;
constexpr int64_t kDiscoveredAddrTtl = 3600;  // seconds
constexpr size_t kUnpairedMessageLimit = 4096;
constexpr auto kUnpairedReadTimeout = 2s;
// A whole message of the largest size, even over a slow relayed connection.
constexpr auto kPairedReadTimeout = 120s;
// Unseen for this long, a peer found again counts as a new appearance.
constexpr auto kGoneAfter = std::chrono::seconds(45);
constexpr const char* kMdnsServiceName = "quillbay-sync";
constexpr const char* kRendezvous = "quillbay/sync/v1";
// Reservations held at once, named and learned relays together: one spare
// so that losing a relay leaves the device reachable.
constexpr size_t kMaxRelays = 2;

const std::vector<std::string> kDefaultListen = {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                                 "/ip6/::/udp/0/quic-v1"};

}  // namespace

Result<std::unique_ptr<Node>> Node::NewNode(NodeOptions options) {
  auto key = options.data_dir.empty() ? LoadOrCreateIdentity() : LoadOrCreateIdentity(options.data_dir);
  if (!key) return Wrap("load identity", key.error());
  p2p::HostOptions ho;
  ho.listen_addrs = options.listen_addrs.empty() ? endpoints::ListenAddrs(kDefaultListen) : options.listen_addrs;
  ho.port_mapping = true;
  ho.portmap.find_gateway = !endpoints::Sandbox();
  ho.hole_punching = true;
  ho.relay_transport = true;
  ho.limits = options.limits;
  // A relay address we cannot use is left out rather than stopping sync.
  std::vector<p2p::Multiaddr> relays;
  const RelayChoice choice = ChooseRelays(options.relays, options.learn_relays);
  ho.learn_relays = choice.learn;
  ho.max_relays = kMaxRelays;
  for (const auto& text : choice.relays) {
    auto ma = p2p::Multiaddr::Parse(text);
    if (!ma || !ma->PeerIdBytes()) {
      Logf("[node] relay {} ignored: {}", text, ma ? "no /p2p component" : ma.error());
      continue;
    }
    relays.push_back(*ma);
    ho.static_relays.push_back(text);
  }
  auto host = p2p::Host::Create(std::move(*key), ho);
  if (!host) return Wrap("create libp2p host", host.error());
  std::unique_ptr<Node> node(new Node(std::move(*host), std::move(options)));
  node->relays_ = std::move(relays);
  std::string id = node->host_->Id().ToString();
  Logf("[node] libp2p host started: {}", id);
  for (const auto& a : node->host_->Addrs()) Logf("[node]   listening on {}/p2p/{}", a.ToString(), id);
  return node;
}

Node::Node(std::unique_ptr<p2p::Host> host, NodeOptions options)
    : host_(std::move(host)), options_(std::move(options)) {}

Node::~Node() { Stop(); }

void Node::RegisterProtocol() {
  host_->SetStreamHandler(std::string(kSyncProtocolId), [this](p2p::Stream s) { HandleStream(std::move(s)); });
}

void Node::HandleStream(p2p::Stream stream) {
  p2p::PeerId remote = stream.RemotePeer();
  if (!engine_) {
    stream.Reset();
    return;
  }
  if (!engine_->IsPairedPeer(remote)) {
    // A stranger gets one small message read, enough to ask for pairing and
    // too little to cost anything, and then the stream is cut. One read
    // whole is closed rather than reset: a sender takes a reset for a
    // message that was refused, and would send it again.
    auto data = stream.ReadAll(kUnpairedMessageLimit, kUnpairedReadTimeout);
    if (!data) {
      stream.Reset();
      return;
    }
    engine_->HandleIncoming(remote, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    (void)stream.Close();
    return;
  }
  p2p::Bytes data;
  {
    std::lock_guard g(spare_mu_);
    data.swap(spare_);
  }
  auto read = stream.ReadAllInto(data, kMaxMessageSize, kPairedReadTimeout);
  if (!read) {
    Logf("[node] error reading stream from {}: {}", remote.ToString(), read.error());
    stream.Reset();
  } else {
    engine_->HandleIncoming(remote, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // The handler thread goes on to the next stream at once; the close that
    // tells the sender its message was handled follows on the io thread.
    stream.CloseNoWait();
  }
  std::lock_guard g(spare_mu_);
  if (data.capacity() > spare_.capacity() && data.capacity() <= kMaxSpareBuffer) spare_.swap(data);
}

Status Node::StartDiscovery() {
  if (loop_.joinable() || stopped_) return {};  // once, and never after Stop
  if (auto r = StartDht(); !r) return Wrap("start DHT", r.error());
  // Stop came while the bootstrap peers were dialled: it closes the DHT.
  if (cancelled_) return {};
  if (auto r = StartMdns(); !r) Logf("[node] mDNS start failed (LAN discovery disabled): {}", r.error());
  loop_ = std::thread([this] { DhtDiscoveryLoop(); });
  return {};
}

void Node::StartDiscoveryInBackground(std::function<void(const Status&)> done) {
  if (starter_.joinable() || stopped_) return;
  starter_ = std::thread([this, done = std::move(done)] {
    Status r = StartDiscovery();
    if (done) done(r);
  });
}

std::shared_ptr<DhtClient> Node::Dht() {
  std::lock_guard g(disc_mu_);
  return dht_;
}

Status Node::StartDht() {
  auto d = StartNodeDht(*host_, kConnectTimeout);
  if (!d) return std::unexpected(d.error());
  std::lock_guard g(disc_mu_);
  dht_ = std::move(d->dht);
  routing_d_ = std::move(d->rendezvous);
  return {};
}

Status Node::StartMdns() {
  if (!endpoints::MdnsEnabled()) return {};
  p2p::MdnsOptions mo;
  mo.service_name = kMdnsServiceName;
  mo.include_loopback = options_.mdns_loopback;
  auto svc = p2p::MdnsService::Start(*host_, std::move(mo),
                                     [this](const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs) {
                                       HandlePeerFound(peer, addrs);
                                     });
  if (!svc) return Wrap("mdns start", svc.error());
  std::lock_guard g(disc_mu_);
  mdns_svc_ = std::move(*svc);
  return {};
}

bool Node::CancelledWithin(std::chrono::steady_clock::duration d) {
  std::unique_lock g(ctx_mu_);
  return ctx_cv_.wait_for(g, d, [this] { return cancelled_.load(); });
}

void Node::DhtDiscoveryLoop() {
  do {
    DhtDiscoverOnce(kRendezvous);
  } while (!CancelledWithin(kDhtDiscoveryInterval));
}

void Node::DhtDiscoverOnce(const std::string& ns) {
  if (!routing_d_ || cancelled_) return;
  // The same error every round (no bootstrap peers, no network) is logged
  // once, and again only after a success or when it changes.
  if (auto r = routing_d_->Advertise(ns, kDhtTimeout); !r) {
    if (r.error() != last_advertise_error_) Logf("[node] DHT advertise error: {}", r.error());
    last_advertise_error_ = r.error();
  } else {
    last_advertise_error_.clear();
  }
  auto peers = routing_d_->FindPeers(ns, kDhtTimeout);
  if (!peers) {
    if (peers.error() != last_find_error_) Logf("[node] DHT find peers error: {}", peers.error());
    last_find_error_ = peers.error();
    return;
  }
  last_find_error_.clear();
  for (const auto& p : *peers) {
    if (cancelled_) return;
    if (p.id == host_->Id() || p.addrs.empty()) continue;
    HandleDiscoveredPeer(p);
  }
}

void Node::HandlePeerFound(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs) {
  HandleDiscoveredPeer(FoundPeer{peer, addrs});
}

bool Node::FirstSightingOf(const p2p::PeerId& peer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(seen_mu_);
  auto [it, fresh] = last_seen_.try_emplace(peer, now);
  const bool again = !fresh && now - it->second > kGoneAfter;
  it->second = now;
  return fresh || again;
}

void Node::HandleDiscoveredPeer(const FoundPeer& peer) {
  if (cancelled_) return;  // stopping: nothing is reported or dialled any more
  // mDNS answers every few seconds: a peer is reported once per appearance
  // (again after it was gone a while), but a paired one is still dialled on
  // every sighting while no connection stands.
  if (FirstSightingOf(peer.id)) EmitDiscovery(peer.id, "discovered");
  if (!engine_ || IsConnected(peer.id)) return;
  const std::string id = peer.id.ToString();
  if (!engine_->IsPairedPeer(peer.id)) {
    // Kept so that a later pairing reaches the peer at once.
    host_->Peers().AddAddrs(peer.id, peer.addrs, kDiscoveredAddrTtl);
    return;
  }
  Status r = host_->Connect(peer.id, peer.addrs, kConnectTimeout);
  if (!r) {
    Logf("[node] failed to connect to paired peer {}: {}", id, r.error());
    return;
  }
  Logf("[node] connected to paired peer {}", id);
  EmitDiscovery(peer.id, "connected");
  tasks_.Spawn([this, p = peer.id, id] {
    std::string msg = EncodeMessage(kSyncRequest, Json::object());
    if (auto s = SendToPeer(p, msg); !s)
      Logf("[node] failed to request sync state from {}: {}", id, s.error());
    else
      Logf("[node] requested full sync state from {}", id);
  });
}

void Node::AddRelayedAddrs(const p2p::PeerId& peer) {
  std::vector<p2p::Multiaddr> via;
  for (const auto& r : relays_)
    via.push_back(r.With({p2p::Proto::kP2pCircuit, {}}).With({p2p::Proto::kP2p, peer.Raw()}));
  // Relays learned on the network, held now: a peer may hold a slot there too.
  for (const auto& c : host_->RelayCircuits()) {
    auto a = c.With({p2p::Proto::kP2p, peer.Raw()});
    if (std::find(via.begin(), via.end(), a) == via.end()) via.push_back(std::move(a));
  }
  if (via.empty()) return;
  host_->Peers().AddAddrs(peer, via, kDiscoveredAddrTtl);
}

Status Node::SendToPeer(const p2p::PeerId& peer, const std::string& bytes) {
  AddRelayedAddrs(peer);
  // Nothing comes back, but waiting for the remote to close its side keeps
  // the stream counted until the message was handled there, so a sender
  // holding a few streams at once really holds no more than those; and a
  // reset instead of that close says the message was refused.
  auto r = host_->SendMessage(peer, std::string(kSyncProtocolId),
                              p2p::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                              kStreamOpenTimeout, kStreamDrainTimeout);
  if (!r) return Wrap("send to " + peer.ToString(), r.error());
  return {};
}

void Node::BroadcastToPairedPeers(const std::string& bytes) {
  if (!engine_) return;
  for (const PeerInfo& p : engine_->GetPairedPeers()) {
    auto id = p2p::PeerId::Decode(p.id);
    if (!id) {
      Logf("[node] invalid peer ID {} in paired list: {}", DumpJson(Json(p.id)), id.error());
      continue;
    }
    if (!IsConnected(*id)) continue;
    if (auto r = SendToPeer(*id, bytes); !r) Logf("[node] broadcast to {} failed: {}", id->ToString(), r.error());
  }
}

bool Node::IsConnected(const p2p::PeerId& peer) {
  return host_->ConnectednessTo(peer) == p2p::Connectedness::kConnected;
}

std::string Node::HumanID() { return HumanReadableID(host_->Id()); }
p2p::PeerId Node::PeerID() { return host_->Id(); }

void Node::EmitDiscovery(const p2p::PeerId& peer, const std::string& event) {
  if (on_disc_) on_disc_(DiscoveryEvent{peer.ToString(), HumanReadableID(peer), event});
}

void Node::ConnectToPeer(const p2p::PeerId& peer) {
  std::string id = peer.ToString();
  if (IsConnected(peer)) {
    Logf("[node] already connected to {}", id);
  } else {
    Logf("[node] attempting to connect to peer {}...", id);
    AddRelayedAddrs(peer);
    bool connected = false;
    if (auto r = host_->Connect(peer, {}, kConnectTimeout); r) {
      const auto conns = host_->Connections(peer);
      const bool relayed = !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.limited; });
      Logf("[node] connected to peer {} ({})", id, relayed ? "through a relay" : "direct");
      connected = true;
    } else if (auto dht = Dht()) {
      Logf("[node] looking up peer {} via DHT...", id);
      auto addrs = dht->FindPeer(peer, kDhtTimeout);
      if (addrs && !addrs->empty() && host_->Connect(peer, *addrs, kConnectTimeout)) {
        Logf("[node] connected to peer {} (via DHT)", id);
        connected = true;
      }
    }
    if (!connected) {
      Logf("[node] could not connect to peer {} \u2014 will retry on discovery", id);
      return;
    }
  }
  EmitDiscovery(peer, "connected");
  RequestFullSync(peer);
}

void Node::RequestFullSync(const p2p::PeerId& peer) {
  std::string msg = EncodeMessage(kSyncRequest, Json::object());
  if (auto r = SendToPeer(peer, msg); !r)
    Logf("[node] failed to request sync from {}: {}", peer.ToString(), r.error());
  else
    Logf("[node] requested full sync from {}", peer.ToString());
}

Status Node::Stop() {
  if (stopped_.exchange(true)) return {};
  {
    std::lock_guard g(ctx_mu_);
    cancelled_ = true;
  }
  ctx_cv_.notify_all();
  // The loop is started by the starter, so it is known once that is done.
  if (starter_.joinable()) starter_.join();
  if (loop_.joinable()) loop_.join();
  Status last;
  if (mdns_svc_) {
    if (auto r = mdns_svc_->Close(); !r) {
      Logf("[node] mDNS close error: {}", r.error());
      last = r;
    }
  }
  if (dht_) {
    if (auto r = dht_->Close(); !r) {
      Logf("[node] DHT close error: {}", r.error());
      last = r;
    }
  }
  host_->Close();
  // Catch-up requests still running fail fast on the closed host.
  tasks_.Wait();
  Logf("[node] stopped");
  return last;
}

}  // namespace qb::sync
