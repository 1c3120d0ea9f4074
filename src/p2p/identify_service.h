// Identify as a service of the host: it answers a peer's identify request
// with what the host says about itself, and asks each new connection's peer
// for its record, checking that the record's key is the peer's before the
// host hears of it. What to keep from a record (protocols, addresses, our
// observed address, relays to learn) is the host's business.
#pragma once

#include <memory>

#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/mux/muxed.h"
#include "p2p/protocols/identify.h"
#include "p2p/transport/async_io.h"

namespace qb::p2p {

// What identify needs from the host. Called on the host's I/O thread.
class IdentifyHost {
 public:
  virtual ~IdentifyHost() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Our own record, without the observed address.
  virtual IdentifyMessage OwnRecord() = 0;
  // A peer's record whose key matched the peer; `relayed` when it came over a
  // relayed connection (its observed address then says nothing about us).
  virtual void Identified(const PeerId& peer, const IdentifyMessage& record, bool relayed) = 0;
};

class IdentifyService {
 public:
  explicit IdentifyService(IdentifyHost& host) : host_(host) {}
  // Answers the stream a peer opened; `observed` is how we see the peer.
  Task<void> Serve(std::shared_ptr<MuxedStream> st, Multiaddr observed);
  // Asks the peer of a new connection for its record.
  Task<void> Request(PeerId peer, std::shared_ptr<MuxedSession> session, bool relayed);

 private:
  IdentifyHost& host_;
};

}  // namespace qb::p2p
