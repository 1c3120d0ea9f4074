/*
 * Places peers in the Kademlia keyspace and keeps the buckets of the routing table. IDs are hashed
 * to 256-bit keys; the XOR of two keys ranks peers by distance, and its leading zero bits pick the
 * bucket. The table stores each key beside its ID, so Nearest ranks entries without hashing them
 * again. Table methods hash before they take the mutex and hand out copies, so no caller holds a
 * pointer into a bucket.
 */
#include "p2p/discovery/kad_routing.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace qb::p2p {

KadKey KadKeyOf(ByteView data) {
  KadKey k{};
  SHA256(data.data(), data.size(), k.data());
  return k;
}

KadKey XorDistance(const KadKey& a, const KadKey& b) {
  KadKey d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

// Each equal byte counts for eight bits and the first unequal one adds the leading zeros of its
// XOR: equal first bytes and an XOR of 0x10 in the second give 8 + 3 = 11.
int CommonPrefixLen(const KadKey& a, const KadKey& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

// Equal distances give false in both directions, which the standard sorts require of their
// comparator.
bool CloserTo(const KadKey& target, const KadKey& a, const KadKey& b) {
  // Big-endian comparison of the XOR distances, byte by byte.
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

void SortByDistance(const KadKey& target, std::vector<PeerId>& peers) {
  std::vector<std::pair<KadKey, PeerId>> keyed;
  keyed.reserve(peers.size());
  // Hashing here costs one digest per peer instead of two per comparison. std::move is only a
  // cast, so KadKeyOf still reads an intact ID whichever argument is evaluated first.
  for (auto& p : peers) keyed.emplace_back(KadKeyOf(p), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& x, const auto& y) { return CloserTo(target, x.first, y.first); });
  peers.clear();
  for (auto& kp : keyed) peers.push_back(std::move(kp.second));
}

RoutingTable::RoutingTable(const PeerId& self, size_t bucket_size)
    : self_(self), self_key_(KadKeyOf(self)), bucket_size_(bucket_size) {}

bool RoutingTable::Add(const PeerId& peer) {
  if (peer.Empty() || peer == self_) return false;
  const KadKey key = KadKeyOf(peer);
  std::lock_guard lock(mu_);
  // The prefix length runs from 0 to 256 and the array has 257 slots, so even a key equal to ours
  // has a bucket.
  auto& bucket = buckets_[static_cast<size_t>(CommonPrefixLen(self_key_, key))];
  // The search precedes the size test so that a known peer is refreshed even in a full bucket:
  // with A seen again, [A, B, C] becomes [B, C, A].
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (it->id == peer) {
      // Most recently seen goes to the back.
      std::rotate(it, it + 1, bucket.end());
      return true;
    }
  }
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back({peer, key});
  return true;
}

void RoutingTable::Remove(const PeerId& peer) {
  const KadKey key = KadKeyOf(peer);
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[static_cast<size_t>(CommonPrefixLen(self_key_, key))];
  std::erase_if(bucket, [&](const Entry& e) { return e.id == peer; });
}

bool RoutingTable::Contains(const PeerId& peer) const {
  const KadKey key = KadKeyOf(peer);
  std::lock_guard lock(mu_);
  const auto& bucket = buckets_[static_cast<size_t>(CommonPrefixLen(self_key_, key))];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<PeerId> RoutingTable::Nearest(const KadKey& target, size_t count) const {
  // These pointers hold only while the lock keeps the buckets unchanged, so the IDs are copied out
  // before it is released.
  std::vector<const Entry*> all;
  std::lock_guard lock(mu_);
  for (const auto& b : buckets_)
    for (const auto& e : b) all.push_back(&e);
  const size_t n = std::min(count, all.size());
  // Only the first n entries need an order; the rest stay unsorted and are not read.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry* x, const Entry* y) { return CloserTo(target, x->key, y->key); });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i]->id);
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

}  // namespace qb::p2p
