// The libp2p host: an Ed25519 identity, TCP listeners (IPv4 and IPv6) whose
// connections are upgraded with multistream-select, Noise and Yamux, and
// QUIC v1 listeners (the libp2p TLS handshake; QUIC's own streams, each
// negotiated with multistream-select). One connection per peer is reused
// for all its streams. It answers identify and ping, and hands every other
// negotiated stream to the handler registered for its protocol id, run by a
// small pool of threads that takes the peers in turn. What any peer can make
// the host hold is bounded (ResourceLimits): connections, streams being
// negotiated or served, streams waiting for the pool; a stream over a bound
// is reset, and a peer that keeps hitting them is disconnected.
//
// Optionally (HostOptions) it reaches peers behind NATs: circuit relay v2
// (dialling "/p2p-circuit" addresses, accepting relayed connections, holding
// reservations with relays), DCUtR hole punching that replaces a relayed
// connection with a direct one, and port mapping of the listen ports at the
// gateway (PCP, NAT-PMP or UPnP IGD).
// Relayed connections are limited: they carry streams, but a direct
// connection to the same peer is always preferred for new streams.
//
// All public calls are thread-safe and block the caller; they must not be
// made from the host's own io thread (that is, not from inside asio
// callbacks of the host), but handler threads may call them freely. Every
// time limit cancels the work it bounds. Close() must not be called from a
// stream handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/peerstore.h"
#include "p2p/nat/portmap.h"

namespace qb::p2p {

using Duration = std::chrono::steady_clock::duration;

// Bounds that hold whoever the remote is. Each Yamux stream buffers at most
// its receive window: 256 KiB, grown up to 512 KiB only while our reader
// drains it, and by 4 MiB at most over all the streams of one connection
// (YamuxOptions). So what one peer can make the host buffer is about
// (max_inbound_per_conn * max_conns_per_peer + max_queued_per_peer) * 256 KiB
// plus max_conns_per_peer * 4 MiB.
struct ResourceLimits {
  size_t max_conns = 128;            // inbound connections, all peers
  size_t max_conns_per_peer = 3;     // inbound connections of one peer
  size_t max_streams_per_conn = 256; // open streams of one Yamux connection, both ways
  size_t max_inbound_per_conn = 16;  // inbound streams negotiating or served by the host at once
  size_t handler_threads = 8;        // the pool running registered protocol handlers
  size_t max_queued = 64;            // streams waiting for the pool, all peers
  size_t max_queued_per_peer = 8;    // streams of one peer waiting for or in the pool
  size_t max_running_per_peer = 2;   // pool threads one peer's streams may hold at once
  size_t strikes = 32;               // streams refused before the peer is disconnected
  // Peers the owner vouches for (Host::SetTrustedPeers, e.g. paired devices)
  // keep more streams going at once: a large transfer runs one message per
  // stream. Their refused streams are counted but never cut them off. Every
  // other peer meets the bounds above.
  size_t trusted_inbound_per_conn = 64;
  size_t trusted_queued_per_peer = 48;
  size_t trusted_running_per_peer = 6;
};

// Counters for tests and the soak report.
struct ResourceStats {
  size_t conns = 0;           // open connections
  size_t handler_threads = 0; // pool threads alive
  size_t queued = 0;          // streams waiting for the pool
  size_t refused = 0;         // connections and streams refused for a limit
  size_t disconnects = 0;     // peers disconnected for hitting limits
};

struct HostOptions {
  // Multiaddrs to listen on ("/ip4/0.0.0.0/tcp/0", "/ip6/::/udp/0/quic-v1").
  std::vector<std::string> listen_addrs;
  std::string agent_version = "quillbay";
  const Clock* clock = nullptr;  // for address lifetimes; the system clock when null

  // Circuit relay v2 transport: dial ".../p2p/RELAY/p2p-circuit/p2p/PEER"
  // addresses and accept connections relayed to us (the stop protocol).
  bool relay_transport = false;
  // Relays ("/ip4/R/tcp/P/p2p/RELAY") to hold reservations with from the
  // start, kept refreshed; needs relay_transport.
  std::vector<std::string> static_relays;
  // Relays learned at run time: a connected peer whose identify lists the
  // circuit relay hop protocol is a candidate, and candidates are reserved
  // on while fewer than `max_relays` relays (static ones included) are held.
  // A candidate that refuses or cannot be reached is dropped for the next.
  // Needs relay_transport.
  bool learn_relays = false;
  size_t max_relays = 2;
  // DCUtR over relayed connections. Outbound TCP dials then leave from the
  // listen port (SO_REUSEPORT), so a NAT maps the port peers learn of.
  bool hole_punching = false;
  // Mapping of the IPv4 TCP and QUIC listen ports at the gateway (PCP, then
  // NAT-PMP, then UPnP IGD); the mapped addresses join Addrs(). Never leaves
  // loopback under QUILLBAY_SANDBOX=1 unless `portmap` names a gateway or an
  // IGD description URL.
  bool port_mapping = false;
  PortMapOptions portmap;
  ResourceLimits limits;
};

// One connection to a peer, as Connections() reports it.
struct ConnectionInfo {
  Multiaddr remote;
  bool outbound = false;
  bool limited = false;  // relayed through a circuit relay
};

// A reservation slot held with a relay.
struct RelayReservation {
  PeerId relay;
  std::vector<Multiaddr> addrs;  // our ".../p2p/RELAY/p2p-circuit" addresses
  int64_t expire = 0;            // Unix seconds
};

// One negotiated stream. Blocking and thread-safe; a stream dropped without
// Close() or Reset() is reset.
class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // Reads at least one byte; 0 means the remote closed its writing half.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads to the remote's end; more than `limit` bytes is the error
  // "read limit exceeded" (and the stream is reset). A positive `timeout`
  // bounds the whole read ("read timeout", the stream reset).
  Result<Bytes> ReadAll(size_t limit, Duration timeout = Duration::zero());
  // ReadAll into `out` (emptied first), whose room is used again: a caller
  // that keeps one buffer for messages of megabytes neither grows nor
  // faults in a new one each time. On an error `out` holds what came.
  Status ReadAllInto(Bytes& out, size_t limit, Duration timeout = Duration::zero());
  Status Write(ByteView data);
  // Half-close: tells the remote we are done writing.
  Status CloseWrite();
  // Half-closes and lets go of the stream; the remote may still finish.
  Status Close();
  // Close without waiting for the io thread: the half-close is queued there
  // (in order after this stream's earlier writes) and the caller goes on.
  // For a handler that is done with a stream and has nothing to learn from
  // the close.
  void CloseNoWait();
  void Reset();

  const PeerId& RemotePeer() const;
  const std::string& Protocol() const;

  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

using StreamHandler = std::function<void(Stream)>;

enum class Connectedness { kNotConnected, kConnected };

class Host {
 public:
  static Result<std::unique_ptr<Host>> Create(PrivateKey key, HostOptions opts);
  ~Host();

  const PeerId& Id() const;
  // The addresses we listen on, with the ports bound; unspecified addresses
  // (0.0.0.0, ::) are expanded to this machine's interface addresses. Then
  // the NAT-mapped external addresses and our relay circuit addresses.
  std::vector<Multiaddr> Addrs() const;

  // Connects unless already connected, dialling `addrs` and the peer store's
  // addresses for the peer concurrently, staggered in the order of
  // RankDials (dial_rank.h); the first connection up wins and the other
  // dials are cancelled. Each address has its own limit (5 s direct, 10 s
  // relayed) within `timeout`. The remote must prove it is `peer`. A failure
  // names each address with its reason ("timeout (...)" when `timeout` ran out).
  Status Connect(const PeerId& peer, const std::vector<Multiaddr>& addrs, Duration timeout);
  // Opens a stream for `protocol`, connecting first if needed.
  Result<Stream> NewStream(const PeerId& peer, const std::string& protocol, Duration timeout);
  // Opens a stream for `protocol` (connecting first if needed), writes
  // `data`, half-closes, and waits until the remote closes its side too,
  // dropping whatever it writes; all of it at once on the io thread. A
  // stream the remote reset is the error "stream reset": the remote may not
  // have taken the message (a host refuses a stream over its limits that
  // way). `open_timeout` bounds the opening, `drain_timeout` the rest.
  Status SendMessage(const PeerId& peer, const std::string& protocol, ByteView data, Duration open_timeout,
                     Duration drain_timeout);
  // The peers served with the trusted bounds of ResourceLimits, replacing
  // the ones set before.
  void SetTrustedPeers(const std::vector<PeerId>& peers);
  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  ResourceStats Resources();
  void RemoveStreamHandler(const std::string& protocol);
  Connectedness ConnectednessTo(const PeerId& peer);
  std::vector<PeerId> ConnectedPeers();
  // Closes every connection to the peer.
  void ClosePeer(const PeerId& peer);
  // The open connections to the peer, relayed ones marked limited. (Connect
  // and ConnectednessTo count a relayed connection as a connection.)
  std::vector<ConnectionInfo> Connections(const PeerId& peer);
  // Reserves a slot with the relay at `relay_addr` (ending in /p2p/RELAY),
  // connecting to it first, and keeps it refreshed until Close(); its
  // circuit addresses join Addrs(). Needs relay_transport.
  Result<RelayReservation> Reserve(const Multiaddr& relay_addr, Duration timeout);
  // The relays we hold a reservation with now, each as its circuit address
  // (".../p2p/RELAY/p2p-circuit"), static and learned ones alike.
  std::vector<Multiaddr> RelayCircuits() const;
  // Round trip of one /ipfs/ping/1.0.0 exchange.
  Result<Duration> Ping(const PeerId& peer, Duration timeout);
  PeerStore& Peers();

  // Stops listening, says go-away on every connection, closes them, and
  // waits for the stream handler threads to return. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qb::p2p
