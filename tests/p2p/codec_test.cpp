/*
 * Encodes values to bytes and decodes them again at each layer of the wire format: varints,
 * multiaddresses, protobuf fields, identify messages and yamux headers. Fixed byte strings are
 * compared where possible, because a round trip alone would also pass if encoder and decoder
 * shared a mistake. Malformed input must come back as an error or a status. The identify part
 * builds on the others, as its messages are protobuf fields holding binary addresses.
 */
#include <gtest/gtest.h>

#include "p2p/protocols/identify.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/pb.h"
#include "p2p/codec/varint.h"
#include "p2p/mux/yamux.h"

namespace qb::p2p {
namespace {

TEST(Varint, RoundTripsAndRejectsBadEncodings) {
  struct Case {
    uint64_t v;
    Bytes enc;
  };
  // Seven bits go into each byte, lowest first, with the high bit set on all but the last. 300 is
  // 2 * 128 + 44, so it becomes 44 | 0x80 = 0xac and then 0x02. The last row is the largest value
  // accepted and takes nine bytes.
  const Case cases[] = {{0, {0x00}},
                        {1, {0x01}},
                        {127, {0x7f}},
                        {128, {0x80, 0x01}},
                        {300, {0xac, 0x02}},
                        {16384, {0x80, 0x80, 0x01}},
                        {(uint64_t{1} << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}};
  for (const auto& c : cases) {
    Bytes out;
    AppendUvarint(out, c.v);
    EXPECT_EQ(out, c.enc) << c.v;
    EXPECT_EQ(UvarintLen(c.v), c.enc.size());
    uint64_t v = 0;
    size_t used = 0;
    ASSERT_EQ(DecodeUvarint(c.enc, v, used), VarintStatus::kOk);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(used, c.enc.size());
  }
  uint64_t v = 0;
  size_t used = 0;
  // kShort means that the bytes so far could be the start of a valid number, so a caller may wait
  // for more. kInvalid means that no further bytes can help.
  EXPECT_EQ(DecodeUvarint(Bytes{}, v, used), VarintStatus::kShort);
  EXPECT_EQ(DecodeUvarint(Bytes{0x80}, v, used), VarintStatus::kShort);
  EXPECT_EQ(DecodeUvarint(Bytes{0x80, 0x00}, v, used), VarintStatus::kInvalid);  // not minimal
  EXPECT_EQ(DecodeUvarint(Bytes(10, 0xff), v, used), VarintStatus::kInvalid);    // over 63 bits
}

TEST(Multiaddr, TextAndBinaryRoundTrips) {
  const char* peer = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";
  const std::string cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/tcp/0",
      "/ip6/2001:db8::1/udp/443/quic-v1",
      "/ip4/0.0.0.0/udp/0/quic-v1",
      "/dns/example.test/tcp/80",
      "/dns4/a.test/tcp/1",
      "/dns6/b.test/tcp/65535",
      "/dnsaddr/bootstrap.test",
      std::string("/ip4/1.2.3.4/tcp/5/p2p/") + peer,
      std::string("/ip4/1.2.3.4/tcp/5/p2p/") + peer + "/p2p-circuit/p2p/" + peer,
  };
  // Text is parsed, printed, turned into bytes and read back, so each text here must already be in
  // the form ToString gives.
  for (const auto& text : cases) {
    auto m = Multiaddr::Parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error();
    EXPECT_EQ(m->ToString(), text);
    auto back = Multiaddr::FromBytes(m->ToBytes());
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *m);
  }
  // Known binary form: /ip4/127.0.0.1/tcp/4001
  auto m = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001");
  // The port is stored high byte first: 0x0f * 256 + 0xa1 = 3840 + 161 = 4001.
  EXPECT_EQ(m->ToBytes(), (Bytes{0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1}));
  // The old name of /p2p is read too.
  auto old = Multiaddr::Parse(std::string("/ipfs/") + peer);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ToString(), std::string("/p2p/") + peer);
  auto withp = Multiaddr::Parse(std::string("/ip4/1.2.3.4/tcp/5/p2p/") + peer);
  EXPECT_TRUE(withp->PeerIdBytes().has_value());
  EXPECT_EQ(withp->WithoutPeerId().ToString(), "/ip4/1.2.3.4/tcp/5");
}

TEST(Multiaddr, RejectsInvalidText) {
  // Several entries are one step from valid: 65536 is just over a 16-bit port, 256 just over an
  // address byte, and "/ip4" lacks only its value.
  for (const char* text : {"", "ip4/1.2.3.4", "/", "/ip4", "/ip4/1.2.3", "/ip4/256.1.1.1", "/ip6/1.2.3.4",
                           "/tcp/65536", "/tcp/-1", "/tcp/12a", "/foo/1", "/p2p/notbase58!", "/p2p/Qm",
                           "/dns/", "/ip4/1.2.3.4//tcp/1"}) {
    EXPECT_FALSE(Multiaddr::Parse(text)) << text;
  }
}

TEST(Multiaddr, RejectsInvalidBinary) {
  const Bytes cases[] = {
      {},                                  // empty
      {0x04, 127, 0},                      // truncated ip4
      {0x06, 0x01},                        // truncated port
      {0x99, 0x01},                        // unknown code
      {0x35, 0x05, 'a', 'b'},              // dns length beyond the end
      {0x35, 0x01, '/'},                   // slash in a name
      {0xa5, 0x03, 0x02, 0x00, 0x05, 0x01},  // p2p: bad multihash
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // endless varint
  };
  for (const auto& b : cases) EXPECT_FALSE(Multiaddr::FromBytes(b)) << b.size();
}

TEST(Protobuf, ReadsFieldsAndRefusesMalformed) {
  PbWriter w;
  w.Varint(1, 150);
  w.String(2, "hi");
  w.Varint(9, 7);  // unknown to readers; skipped
  PbReader r(w.data());
  PbField f;
  // Next has two layers: the Result says whether the bytes were well formed, and the bool inside
  // whether a field was read. At a clean end it succeeds with false, as the fourth call shows.
  ASSERT_TRUE(*r.Next(f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.varint, 150u);
  ASSERT_TRUE(*r.Next(f));
  EXPECT_EQ(AsText(f.bytes), "hi");
  ASSERT_TRUE(*r.Next(f));
  EXPECT_FALSE(*r.Next(f));

  const Bytes bad[] = {
      {0x12, 0x05, 'a'},  // length beyond the end
      {0x0b},             // group wire type
      {0x08},             // varint missing
      {0x00, 0x01},       // field number 0
      {0x0d, 0x01},       // truncated fixed32
  };
  for (const auto& b : bad) {
    PbReader rb(b);
    PbField g;
    // Starts as true only to enter the loop, which runs until a clean end or an error. A Result
    // holding false still converts to true, so the check below passes for an error alone.
    Result<bool> res = true;
    while (res && *res) res = rb.Next(g);
    EXPECT_FALSE(res) << b.size();
  }
}

TEST(Identify, EncodesAndDecodes) {
  IdentifyMessage m;
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "quillbay";
  m.public_key = {1, 2, 3};
  m.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"), *Multiaddr::Parse("/ip6/::1/tcp/2")};
  m.observed_addr = *Multiaddr::Parse("/ip4/10.0.0.1/tcp/3");
  m.protocols = {"/ipfs/id/1.0.0", "/quillbay/sync/1.0.0"};
  auto d = DecodeIdentify(EncodeIdentify(m));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->protocol_version, m.protocol_version);
  EXPECT_EQ(d->agent_version, m.agent_version);
  EXPECT_EQ(d->public_key, m.public_key);
  EXPECT_EQ(d->listen_addrs, m.listen_addrs);
  EXPECT_EQ(d->observed_addr, m.observed_addr);
  EXPECT_EQ(d->protocols, m.protocols);
  // A bad address inside is skipped; a broken message is an error.
  PbWriter w;
  // Both bytes have the high bit set, so the address's leading varint never ends. The protobuf
  // around it is well formed, and so the message decodes with that address dropped.
  w.Bytes(2, Bytes{0x99, 0x99});
  w.String(3, "/p");
  auto skip = DecodeIdentify(w.data());
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip->listen_addrs.empty());
  EXPECT_EQ(skip->protocols.size(), 1u);
  // The field claims 0x10 = 16 bytes but one follows. Here the message itself is broken, so
  // nothing is decoded.
  EXPECT_FALSE(DecodeIdentify(Bytes{0x0a, 0x10, 0x01}));
}

TEST(YamuxHeader, EncodesBigEndian) {
  Bytes out;
  // The twelve bytes are the version, the type, two for the flags, four for the stream id and four
  // for the length. kSyn | kAck gives 0, 3, and 0x00040000 gives 0, 4, 0, 0.
  AppendYamuxHeader(out, {0, YamuxType::kWindowUpdate, kSyn | kAck, 0x01020304, 0x00040000});
  const Bytes want = {0, 1, 0, 3, 1, 2, 3, 4, 0, 4, 0, 0};
  ASSERT_EQ(out, want);
  uint8_t raw[kYamuxHeaderLen];
  std::copy(out.begin(), out.end(), raw);
  const auto h = DecodeYamuxHeader(raw);
  EXPECT_EQ(h.type, YamuxType::kWindowUpdate);
  EXPECT_EQ(h.flags, kSyn | kAck);
  EXPECT_EQ(h.stream_id, 0x01020304u);
  EXPECT_EQ(h.length, 0x40000u);
}

}  // namespace
}  // namespace qb::p2p
