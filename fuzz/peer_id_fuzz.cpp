// Peer IDs and base58: the text and binary forms a peer or a pairing code
// hands us. Accepted values must come back unchanged through their encoders.
#include <cstdlib>

#include "p2p/codec/base58.h"
#include "p2p/codec/peer_id.h"

using namespace qb::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  const std::string_view text = AsText(in);
  if (auto raw = Base58Decode(text)) {
    if (Base58Encode(*raw) != text) std::abort();
  }
  if (auto id = PeerId::Decode(text)) {
    auto again = PeerId::Decode(id->ToString());
    if (!again || *again != *id) std::abort();
    if (!PeerId::FromBytes(id->Raw())) std::abort();
  }
  if (auto id = PeerId::FromBytes(in)) {
    if (id->Raw() != Bytes(in.begin(), in.end())) std::abort();
    auto again = PeerId::Decode(id->ToString());
    if (!again || *again != *id) std::abort();
    if (auto key = id->ExtractPublicKey()) {
      if (!id->MatchesPublicKey(*key)) std::abort();
    }
  }
  return 0;
}
