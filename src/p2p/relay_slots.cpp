/*
 * Queues offered relays and moves the oldest waiting ones into the learned set as slots free up.
 */
#include "p2p/relay_slots.h"

#include <algorithm>

namespace qb::p2p {

void RelaySlots::Offer(const PeerId& relay, bool held) {
  if (!learn_ || held || named_.contains(relay) || learned_.contains(relay) || refused_.contains(relay)) return;
  if (std::find(candidates_.begin(), candidates_.end(), relay) != candidates_.end()) return;
  if (candidates_.size() >= kMaxCandidates) candidates_.pop_front();
  candidates_.push_back(relay);
}

std::vector<PeerId> RelaySlots::Take() {
  std::vector<PeerId> out;
  // Named relays take slots whether or not they hold a reservation: with max_ 4, two named and one
  // learned, one candidate is taken.
  while (named_.size() + learned_.size() < max_ && !candidates_.empty()) {
    learned_.insert(candidates_.front());
    out.push_back(candidates_.front());
    candidates_.pop_front();
  }
  return out;
}

void RelaySlots::Refused(const PeerId& relay) {
  learned_.erase(relay);
  refused_.insert(relay);
}

void RelaySlots::Lost(const PeerId& relay) { learned_.erase(relay); }

}  // namespace qb::p2p
