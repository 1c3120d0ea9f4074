// Which relays the host reserves on: those named in its options always, and
// relays learned at run time (peers whose identify lists the circuit relay
// hop protocol) while fewer than `max` relays are held in all. Bookkeeping
// only; the host makes the reservations and reports how each one went.
// Not thread-safe: the host uses it from its io thread.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>
#include <vector>

#include "p2p/codec/peer_id.h"

namespace qb::p2p {

class RelaySlots {
 public:
  RelaySlots(std::unordered_set<PeerId> named, bool learn, size_t max) : named_(std::move(named)), learn_(learn), max_(max) {}

  bool Named(const PeerId& relay) const { return named_.contains(relay); }
  bool Learned(const PeerId& relay) const { return learned_.contains(relay); }

  // A connected peer offered the hop protocol. `held` says the host already
  // has a reservation there (made by a direct Reserve call, say).
  void Offer(const PeerId& relay, bool held);
  // Candidates to reserve on now, each counted as taken from this call on.
  std::vector<PeerId> Take();
  // A learned relay refused us: never tried again.
  void Refused(const PeerId& relay);
  // A learned relay was lost (its renewal failed): its slot is free, and a
  // later offer may bring it back.
  void Lost(const PeerId& relay);

 private:
  // Candidates kept waiting for a free slot; the newest are enough.
  static constexpr size_t kMaxCandidates = 16;
  std::unordered_set<PeerId> named_;
  bool learn_;
  size_t max_;
  std::unordered_set<PeerId> learned_;  // being reserved on or held
  std::deque<PeerId> candidates_;
  std::unordered_set<PeerId> refused_;
};

}  // namespace qb::p2p
