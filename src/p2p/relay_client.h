// The circuit relay v2 client as a service of the host: it holds and renews
// reservations on relays (the named ones always, learned ones while slots
// are free, see RelaySlots), knows our circuit addresses through them,
// dials peers through a relay, and takes the circuits relays hand to us
// (the stop protocol). Which connections exist is the host's business.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/host.h"
#include "p2p/mux/muxed.h"
#include "p2p/protocols/relay_msg.h"
#include "p2p/relay_slots.h"
#include "p2p/transport/async_io.h"
#include "p2p/transport/deadline.h"

namespace qb::p2p {

// What the relay client needs from the host. Called on the host's I/O
// thread.
class RelayClientHost {
 public:
  virtual ~RelayClientHost() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual bool Closing() = 0;
  // Opens a stream of `protocol` to `peer`, connecting first (to `addrs`,
  // or the peer store's addresses when empty).
  virtual Task<Result<std::shared_ptr<MuxedStream>>> OpenStreamTo(PeerId peer, std::vector<Multiaddr> addrs,
                                                                  std::string_view protocol, Deadline& dl) = 0;
  // Secures and multiplexes a circuit; `initiator` is our handshake role.
  virtual Task<Result<std::shared_ptr<MuxedSession>>> UpgradeCircuit(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                     Deadline& dl, bool initiator) = 0;
  // Keeps a circuit a relay handed us (a limited connection; the host may
  // try to upgrade it by hole punching); `remote` is its circuit address.
  virtual void AddCircuit(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote) = 0;
  // The address of our connection that carries `st`, and the one we dialled
  // `peer` on directly (empty when none).
  virtual Multiaddr RemoteOfStream(MuxedStream& st) = 0;
  virtual Multiaddr DialledAddr(const PeerId& peer) = 0;
};

class RelayClient {
 public:
  // `named` relays (".../p2p/RELAY") are reserved on from Start on; up to
  // `max_relays` in all when `learn` lets learned ones in.
  RelayClient(RelayClientHost& host, PeerId self, std::vector<Multiaddr> named, bool enabled, bool learn,
              size_t max_relays);

  // Starts reserving on the named relays (each keeps retrying).
  void Start();

  // A reservation made now, kept and renewed afterwards.
  Task<Result<RelayReservation>> Reserve(PeerId relay, Multiaddr relay_addr, Deadline& dl);
  // A peer whose identify offers the relay hop protocol.
  void Consider(const PeerId& peer);
  // Our connection to `peer` closed: a reservation with it is renewed now.
  void ConnectionClosed(const PeerId& peer);

  Task<Result<std::shared_ptr<MuxedSession>>> DialCircuit(PeerId peer, CircuitAddr c, Deadline& dl);
  // The relay `relay` hands us a circuit from another peer; the host keeps it.
  Task<void> ServeStop(PeerId relay, std::shared_ptr<MuxedStream> st);

  // Our circuit addresses, all of them, and the first through each relay.
  // Any thread.
  std::vector<Multiaddr> CircuitAddrs() const;
  std::vector<Multiaddr> OnePerRelay() const;

  static Multiaddr CircuitRemote(const Multiaddr& relay_addr, const PeerId& relay, const PeerId& peer) {
    return relay_addr.With({Proto::kP2p, relay.Raw()}).With({Proto::kP2pCircuit, {}}).With({Proto::kP2p, peer.Raw()});
  }

 private:
  struct ReservationState {
    explicit ReservationState(const asio::any_io_executor& ex) : wake(ex) {}
    Multiaddr addr;  // the relay's address, without /p2p
    Signal wake;     // the relay connection closed
  };

  Task<void> RefreshLoop(PeerId relay, std::shared_ptr<ReservationState> state, int64_t expire);
  Task<void> FirstReservation(Multiaddr relay_addr);
  void ReserveLearned();
  Task<void> LearnedReservation(PeerId relay);
  static Task<void> WakeAfter(std::shared_ptr<asio::steady_timer> t, std::shared_ptr<ReservationState> state);

  RelayClientHost& host_;
  const PeerId self_;
  const bool enabled_;
  const std::vector<Multiaddr> named_;
  // I/O thread only
  std::unordered_map<PeerId, std::shared_ptr<ReservationState>> reservations_;
  RelaySlots slots_;
  // guarded by mu_: read from any thread
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> circuits_;
};

}  // namespace qb::p2p
