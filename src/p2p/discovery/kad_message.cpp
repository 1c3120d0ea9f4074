/*
 * Translates between KadMessage values and the length-prefixed protobuf bytes that a stream
 * carries. Outgoing data passes through EncodeKadMessage, which nests each peer as its own
 * submessage, and FrameKadMessage then puts the length in front. Incoming bytes take the reverse
 * path: SplitKadFrame finds a whole frame at the front of the receive buffer, and DecodeKadMessage
 * parses its body. The functions keep no state between calls, so the caller holds the unread bytes
 * and tries again with more of them after kShort.
 */
#include "p2p/discovery/kad_message.h"

#include "p2p/codec/pb.h"
#include "p2p/codec/varint.h"

namespace qb::p2p {
namespace {

// Field numbers of Message and Message.Peer.
constexpr uint32_t kFieldType = 1;
constexpr uint32_t kFieldKey = 2;
constexpr uint32_t kFieldRecord = 3;
constexpr uint32_t kFieldCloser = 8;
constexpr uint32_t kFieldProviders = 9;
constexpr uint32_t kFieldClusterLevel = 10;
constexpr uint32_t kPeerId = 1;
constexpr uint32_t kPeerAddrs = 2;
constexpr uint32_t kPeerConnection = 3;

Bytes EncodePeer(const KadPeer& p) {
  PbWriter w;
  w.Bytes(kPeerId, p.id);
  for (const auto& a : p.addrs) w.Bytes(kPeerAddrs, a);
  if (p.connection != 0) w.Varint(kPeerConnection, p.connection);
  return w.Take();
}

// Lengths and counts are tested before the bytes are copied. A known field with the wrong wire
// type is passed over here, while DecodeKadMessage refuses it for most of its fields. A peer sent
// without an ID decodes to an empty `id`.
Result<KadPeer> DecodePeer(ByteView data) {
  KadPeer p;
  PbReader r(data);
  PbField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Fail("kad message: peer: " + more.error());
    if (!*more) break;
    if (f.number == kPeerId && f.wire_type == 2) {
      if (f.bytes.size() > kKadMaxKeySize) return Fail("kad message: peer id too long");
      p.id.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == kPeerAddrs && f.wire_type == 2) {
      if (p.addrs.size() >= kKadMaxAddrsPerPeer) return Fail("kad message: too many addresses");
      if (f.bytes.size() > kKadMaxAddrSize) return Fail("kad message: address too long");
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else if (f.number == kPeerConnection && f.wire_type == 0) {
      p.connection = static_cast<uint32_t>(f.varint);
    }
  }
  return p;
}

}  // namespace

Bytes EncodeKadMessage(const KadMessage& m) {
  PbWriter w;
  w.Varint(kFieldType, static_cast<uint32_t>(m.type));
  if (!m.key.empty()) w.Bytes(kFieldKey, m.key);
  if (!m.record.empty()) w.Bytes(kFieldRecord, m.record);
  for (const auto& p : m.closer_peers) w.Bytes(kFieldCloser, EncodePeer(p));
  for (const auto& p : m.provider_peers) w.Bytes(kFieldProviders, EncodePeer(p));
  // Unused by every implementation; only a positive level is ever written.
  if (m.cluster_level > 0) w.Varint(kFieldClusterLevel, static_cast<uint64_t>(m.cluster_level));
  return w.Take();
}

// The first error drops the whole message. A repeated single field keeps its last value, as each
// assignment replaces the one before, while the two peer lists grow.
Result<KadMessage> DecodeKadMessage(ByteView data) {
  if (data.size() > kKadMaxMessageSize) return Fail("kad message: too large");
  KadMessage m;
  bool have_type = false;
  PbReader r(data);
  PbField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Fail("kad message: " + more.error());
    if (!*more) break;
    switch (f.number) {
      case kFieldType:
        if (f.wire_type != 0) return Fail("kad message: bad type field");
        // Checked before the cast so that `type` can only hold a named value: 5 passes, 6 fails.
        if (f.varint > static_cast<uint64_t>(KadMessageType::kPing)) return Fail("kad message: unknown type");
        m.type = static_cast<KadMessageType>(f.varint);
        have_type = true;
        break;
      case kFieldKey:
        if (f.wire_type != 2) return Fail("kad message: bad key field");
        if (f.bytes.size() > kKadMaxKeySize) return Fail("kad message: key too long");
        m.key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case kFieldRecord:
        if (f.wire_type != 2) return Fail("kad message: bad record field");
        m.record.assign(f.bytes.begin(), f.bytes.end());
        break;
      case kFieldCloser:
      case kFieldProviders: {
        if (f.wire_type != 2) return Fail("kad message: bad peer field");
        auto& list = f.number == kFieldCloser ? m.closer_peers : m.provider_peers;
        // Each list has its own limit, tested before the peer is decoded: the 256th is taken, the
        // 257th fails the message.
        if (list.size() >= kKadMaxPeersPerMessage) return Fail("kad message: too many peers");
        auto p = DecodePeer(f.bytes);
        if (!p) return std::unexpected(p.error());
        list.push_back(std::move(*p));
        break;
      }
      case kFieldClusterLevel:
        // Protobuf sends a negative int32 sign-extended to 64 bits; keeping the low 32 bits
        // restores it, so 0xFFFFFFFFFFFFFFFF becomes -1.
        if (f.wire_type == 0) m.cluster_level = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
        break;
      default:
        break;  // unknown fields are skipped
    }
  }
  // proto3 leaves a zero type (PUT_VALUE) off the wire, so a missing type is PUT_VALUE.
  if (!have_type) m.type = KadMessageType::kPutValue;
  return m;
}

Bytes FrameKadMessage(ByteView msg) {
  Bytes out;
  out.reserve(msg.size() + kMaxUvarintLen);
  AppendUvarint(out, msg.size());
  Append(out, msg);
  return out;
}

FrameStatus SplitKadFrame(ByteView in, size_t limit, ByteView& body, size_t& used) {
  uint64_t len = 0;
  size_t n = 0;
  switch (DecodeUvarint(in, len, n)) {
    case VarintStatus::kShort:
      return FrameStatus::kShort;
    case VarintStatus::kInvalid:
      return FrameStatus::kInvalid;
    case VarintStatus::kOk:
      break;
  }
  // Comes before the length test so that an oversized frame is refused from its prefix alone,
  // instead of making the caller buffer a body that will be rejected.
  if (len > limit) return FrameStatus::kInvalid;
  // Subtracting avoids the overflow that n + len could run into. The prefix 0xAC 0x02 gives n = 2
  // and len = 300, so the frame is complete once `in` holds 302 bytes.
  if (in.size() - n < len) return FrameStatus::kShort;
  body = in.subspan(n, static_cast<size_t>(len));
  used = n + static_cast<size_t>(len);
  return FrameStatus::kOk;
}

}  // namespace qb::p2p
