// The Kademlia keyspace and routing table. Keys are SHA-256 digests of peer
// IDs (or of any DHT key), distance is their XOR, and the table holds up to
// k peers per bucket, a bucket being the peers sharing the same number of
// leading bits with our own key. A full bucket keeps its older peers, as
// Kademlia prefers long-lived contacts. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/codec/bytes.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

constexpr size_t kKadBucketSize = 20;  // k
constexpr size_t kKadAlpha = 3;        // lookup concurrency

using KadKey = std::array<uint8_t, 32>;

KadKey KadKeyOf(ByteView data);
inline KadKey KadKeyOf(const PeerId& p) { return KadKeyOf(p.Raw()); }
KadKey XorDistance(const KadKey& a, const KadKey& b);
// Number of leading bits `a` and `b` share (256 when equal).
int CommonPrefixLen(const KadKey& a, const KadKey& b);
// Whether `a` is strictly closer to `target` than `b`.
bool CloserTo(const KadKey& target, const KadKey& a, const KadKey& b);
// `peers` sorted by distance to `target`, nearest first.
void SortByDistance(const KadKey& target, std::vector<PeerId>& peers);

class RoutingTable {
 public:
  explicit RoutingTable(const PeerId& self, size_t bucket_size = kKadBucketSize);

  // Adds `peer` (or refreshes it); false when its bucket is full or it is us.
  bool Add(const PeerId& peer);
  void Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;
  // Up to `count` peers nearest to `target`, nearest first.
  std::vector<PeerId> Nearest(const KadKey& target, size_t count) const;
  size_t Size() const;

 private:
  struct Entry {
    PeerId id;
    KadKey key;
  };
  const PeerId self_;
  const KadKey self_key_;
  const size_t bucket_size_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 257> buckets_;  // by common prefix length
};

}  // namespace qb::p2p
