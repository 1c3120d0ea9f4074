// Hole punching (DCUtR) over a relayed connection, as a service of the
// host. The side the relay reached opens the stream: CONNECT both ways
// timing the round trip, SYNC, then after half the round trip it dials as
// the handshake initiator while the other side, on SYNC, dials at once as
// the responder. Every address is dialled at once; the first connection
// upgraded goes to the host, later ones are closed.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/mux/muxed.h"
#include "p2p/transport/async_io.h"
#include "p2p/transport/deadline.h"

namespace qb::p2p {

// What hole punching needs from the host. Called on the host's I/O thread.
class HolePunchHost {
 public:
  virtual ~HolePunchHost() = default;
  virtual asio::any_io_executor Executor() = 0;
  // The host is shutting down: no new rounds.
  virtual bool Closing() = 0;
  virtual bool HasDirectConn(const PeerId& peer) = 0;
  // Our addresses worth punching to: observed, mapped and listening ones.
  virtual std::vector<Multiaddr> HolePunchAddrs() = 0;
  // Dials `addr` over TCP from our listening port and upgrades it with the
  // given handshake role.
  virtual Task<Result<std::shared_ptr<MuxedSession>>> DialDirect(PeerId peer, Multiaddr addr, Deadline& dl,
                                                                 bool initiator) = 0;
  // Keeps a punched connection (closes it when the host is closing).
  virtual void AddDirect(const PeerId& peer, std::shared_ptr<MuxedSession> s, const Multiaddr& addr) = 0;
};

class HolePuncher {
 public:
  explicit HolePuncher(HolePunchHost& host) : host_(host) {}
  // On a relayed connection that reached us.
  Task<void> Initiate(PeerId peer, std::shared_ptr<MuxedSession> relayed);
  // The DCUtR stream the other side opened on a relayed connection we dialled.
  Task<void> Serve(PeerId peer, std::shared_ptr<MuxedStream> st);

 private:
  Task<Result<std::pair<std::shared_ptr<MuxedSession>, Multiaddr>>> DialRace(PeerId peer,
                                                                             std::vector<Multiaddr> targets,
                                                                             bool initiator);
  HolePunchHost& host_;
};

}  // namespace qb::p2p
