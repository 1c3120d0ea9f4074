// The protobuf reader and what is decoded with it: identify messages and the
// libp2p key encodings carried in identify and the Noise handshake payload.
// Fields must lie inside the message, and whatever decodes must encode and
// decode back to the same value.
#include <cstdlib>

#include "p2p/protocols/identify.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/pb.h"

using namespace qb::p2p;

namespace {

void ReadAllFields(ByteView in) {
  PbReader r(in);
  PbField f;
  for (size_t fields = 0;; ++fields) {
    auto more = r.Next(f);
    if (!more || !*more) break;
    // Every field takes at least two bytes (tag and value).
    if (fields > in.size()) std::abort();
    if (f.wire_type == 2 && !f.bytes.empty() &&
        (f.bytes.data() < in.data() || f.bytes.data() + f.bytes.size() > in.data() + in.size()))
      std::abort();
  }
}

void CheckIdentify(ByteView in) {
  auto m = DecodeIdentify(in);
  if (!m) return;
  auto again = DecodeIdentify(EncodeIdentify(*m));
  if (!again) std::abort();
  if (again->protocol_version != m->protocol_version || again->agent_version != m->agent_version ||
      again->public_key != m->public_key || again->listen_addrs != m->listen_addrs ||
      again->observed_addr != m->observed_addr || again->protocols != m->protocols)
    std::abort();
}

void CheckKeys(ByteView in) {
  if (auto pub = UnmarshalPublicKey(in)) {
    auto again = UnmarshalPublicKey(pub->Marshal());
    if (!again || *again != *pub || pub->Raw().size() != kEd25519KeySize) std::abort();
  }
  if (auto priv = UnmarshalPrivateKey(in)) {
    auto again = UnmarshalPrivateKey(priv->Marshal());
    if (!again || again->Seed() != priv->Seed() || again->Public() != priv->Public()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  ReadAllFields(in);
  CheckIdentify(in);
  CheckKeys(in);
  return 0;
}
