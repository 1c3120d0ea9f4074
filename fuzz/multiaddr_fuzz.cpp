// Multiaddrs in both forms: anything accepted must survive the round trips
// binary -> text -> binary and text -> binary -> text unchanged.
#include <cstdlib>

#include "p2p/codec/multiaddr.h"

using namespace qb::p2p;

namespace {

void CheckRoundTrips(const Multiaddr& ma) {
  auto from_text = Multiaddr::Parse(ma.ToString());
  if (!from_text || *from_text != ma) std::abort();
  auto from_bytes = Multiaddr::FromBytes(ma.ToBytes());
  if (!from_bytes || *from_bytes != ma) std::abort();
  if (ma.PeerIdBytes() && ma.WithoutPeerId().components().size() + 1 != ma.components().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto ma = Multiaddr::FromBytes(in)) {
    if (ma->ToBytes() != Bytes(in.begin(), in.end())) std::abort();
    CheckRoundTrips(*ma);
  }
  if (auto ma = Multiaddr::Parse(AsText(in))) CheckRoundTrips(*ma);
  return 0;
}
