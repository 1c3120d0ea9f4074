#include "sync/node.h"

#include <chrono>

#include "core/endpoints.h"
#include "core/log.h"
#include "sync/identity.h"
#include "sync/message.h"

namespace qb::sync {

namespace {

using namespace std::chrono_literals;
constexpr auto kConnectTimeout = 15s;
constexpr auto kStreamOpenTimeout = 30s;

const std::vector<std::string> kDefaultListen = {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                                 "/ip6/::/udp/0/quic-v1"};

}  // namespace

std::string FormatDetails(const EventDetails& details) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : details) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

Result<std::unique_ptr<Node>> Node::NewNode(NodeOptions options) {
  auto key = options.data_dir.empty() ? LoadOrCreateIdentity() : LoadOrCreateIdentity(options.data_dir);
  if (!key) return Wrap("load identity", key.error());
  p2p::HostOptions ho;
  ho.listen_addrs = options.listen_addrs.empty() ? endpoints::ListenAddrs(kDefaultListen) : options.listen_addrs;
  auto host = p2p::Host::Create(std::move(*key), ho);
  if (!host) return Wrap("create libp2p host", host.error());
  std::unique_ptr<Node> node(new Node(std::move(*host), std::move(options)));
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
  auto data = stream.ReadAll(kMaxMessageSize);
  if (!data) {
    Logf("[node] error reading stream from {}: {}", remote.ToString(), data.error());
    stream.Reset();
    return;
  }
  if (engine_)
    engine_->HandleIncoming(remote, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  (void)stream.Close();
}

Status Node::StartDiscovery() {
  // The Kademlia client and mDNS are not part of this build; peers are
  // reached by the addresses the host already knows.
  return Fail("start DHT: create DHT: no Kademlia client in this build");
}

Status Node::SendToPeer(const p2p::PeerId& peer, const std::string& bytes) {
  auto s = host_->NewStream(peer, std::string(kSyncProtocolId), kStreamOpenTimeout);
  if (!s) return Wrap("open stream to " + peer.ToString(), s.error());
  auto w = s->Write(p2p::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!w) {
    (void)s->Close();
    return Wrap("write to " + peer.ToString(), w.error());
  }
  (void)s->Close();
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

void Node::EmitEvent(const std::string& name, const EventDetails& details) {
  Json payload = Json::object();
  for (const auto& [k, v] : details) payload[k] = v;
  if (options_.emit) options_.emit(name, payload);
  Logf("[node] event {}: {}", name, FormatDetails(details));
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
    if (auto r = host_->Connect(peer, {}, kConnectTimeout); r) {
      Logf("[node] connected to peer {} (direct)", id);
    } else {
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
  host_->Close();
  Logf("[node] stopped");
  return {};
}

}  // namespace qb::sync
