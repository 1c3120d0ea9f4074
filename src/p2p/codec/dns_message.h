// DNS messages as multicast DNS carries them (RFC 1035 wire format): the
// header, questions and resource records, with PTR, TXT, SRV, A and AAAA
// data decoded and every other type kept raw. Decoding is defensive: at most
// kMaxDnsMessageSize bytes, compressed names only point backwards (so they
// cannot loop) and stay within 255 bytes, and a record or count that runs past
// the end is an error. Encoding writes names uncompressed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
// The largest mDNS message (RFC 6762, section 17).
inline constexpr size_t kMaxDnsMessageSize = 9000;

struct Question {
  std::string name;  // dotted, no trailing dot
  uint16_t type = kTypePtr;
  uint16_t qclass = kClassIn;  // the top (unicast-response) bit is kept
};

struct SrvData {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = kClassIn;  // the top (cache-flush) bit is kept
  uint32_t ttl = 0;
  std::string ptr;                // kTypePtr
  std::vector<std::string> txt;   // kTypeTxt: each character-string
  SrvData srv;                    // kTypeSrv
  Bytes addr;                     // kTypeA (4 bytes), kTypeAaaa (16 bytes)
  Bytes raw;                      // other types: the rdata as received
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

Result<Bytes> Encode(const Message& m);
Result<Message> Decode(ByteView packet);

// Compares names ASCII case-insensitively, ignoring one trailing dot.
bool NameEquals(std::string_view a, std::string_view b);

}  // namespace qb::p2p::dns
