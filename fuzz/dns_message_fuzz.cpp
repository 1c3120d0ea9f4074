// The DNS message decoder behind mDNS discovery, on arbitrary packets: it
// answers a message or an error, and a decoded message encodes again and
// decodes to the same number of records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/codec/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qb::p2p::dns::Decode(qb::p2p::ByteView(data, size));
  if (!m) return 0;
  auto bytes = qb::p2p::dns::Encode(*m);
  if (!bytes || bytes->size() > qb::p2p::dns::kMaxDnsMessageSize) return 0;
  auto again = qb::p2p::dns::Decode(*bytes);
  if (!again || again->questions.size() != m->questions.size() || again->answers.size() != m->answers.size() ||
      again->additionals.size() != m->additionals.size())
    std::abort();
  return 0;
}
