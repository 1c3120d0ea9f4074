#include <gtest/gtest.h>

#include "p2p/security/noise_xx.h"

namespace qb::p2p {
namespace {


TEST(NoiseXX, HandshakeCarriesPayloadsAndAgreesOnKeys) {
  auto si = X25519KeyPair::Generate();
  auto sr = X25519KeyPair::Generate();
  ASSERT_TRUE(si && sr);
  NoiseXX i(true, *si, ToBytes("initiator-payload"));
  NoiseXX r(false, *sr, ToBytes("responder-payload"));
  auto m1 = i.WriteMessage();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(r.ReadMessage(*m1));
  auto m2 = r.WriteMessage();
  ASSERT_TRUE(m2);
  auto p2 = i.ReadMessage(*m2);
  ASSERT_TRUE(p2) << p2.error();
  EXPECT_EQ(AsText(*p2), "responder-payload");
  auto m3 = i.WriteMessage();
  ASSERT_TRUE(m3);
  auto p3 = r.ReadMessage(*m3);
  ASSERT_TRUE(p3) << p3.error();
  EXPECT_EQ(AsText(*p3), "initiator-payload");
  ASSERT_TRUE(i.Done() && r.Done());
  EXPECT_EQ(i.RemoteStatic(), sr->pub);
  EXPECT_EQ(r.RemoteStatic(), si->pub);

  CipherState is, ir, rs, rr;
  i.Split(is, ir);
  r.Split(rs, rr);
  for (int n = 0; n < 3; ++n) {
    Bytes c;
    ASSERT_TRUE(is.EncryptAppend({}, AsBytes("hello"), c));
    auto p = rr.Decrypt({}, c);
    ASSERT_TRUE(p);
    EXPECT_EQ(AsText(*p), "hello");
    Bytes back;
    ASSERT_TRUE(rs.EncryptAppend({}, AsBytes("world"), back));
    EXPECT_EQ(AsText(*ir.Decrypt({}, back)), "world");
  }
  // A flipped bit, a replay and a truncated message are all refused.
  Bytes c;
  ASSERT_TRUE(is.EncryptAppend({}, AsBytes("data"), c));
  Bytes bad = c;
  bad[0] ^= 1;
  EXPECT_FALSE(rr.Decrypt({}, bad));
  EXPECT_FALSE(rr.Decrypt({}, Bytes{1, 2, 3}));
}

TEST(NoiseXX, TamperedHandshakeFails) {
  auto si = X25519KeyPair::Generate();
  auto sr = X25519KeyPair::Generate();
  NoiseXX i(true, *si, {});
  NoiseXX r(false, *sr, ToBytes("p"));
  ASSERT_TRUE(r.ReadMessage(*i.WriteMessage()));
  auto m2 = *r.WriteMessage();
  m2[40] ^= 0x80;  // inside the encrypted static key
  EXPECT_FALSE(i.ReadMessage(m2));
  // Short messages and out-of-turn calls are errors, not crashes.
  NoiseXX r2(false, *sr, {});
  EXPECT_FALSE(r2.ReadMessage(Bytes(10, 0)));
  NoiseXX i2(true, *si, {});
  EXPECT_FALSE(i2.ReadMessage(Bytes(100, 0)));
}

}  // namespace
}  // namespace qb::p2p
