/*
 * Pins the key and peer ID codecs to fixed byte values, so a change of encoding that would cut
 * this program off from other libp2p peers fails here. Hex literals go through FromHex into the
 * decoders, and results come back through ToHex to be compared as text. One chain links the tests:
 * a seed gives a private key, its public half marshals to 36 bytes, and those bytes behind a
 * multihash prefix are the peer ID. Several refusal tests match error text by substring, so
 * rewording a message can break them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/hex.h"
#include "p2p/codec/base58.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {
namespace {

Bytes FromHex(std::string_view hex) {
  const std::string raw = HexDecode(hex).value();
  return Bytes(raw.begin(), raw.end());
}

std::string ToHex(ByteView b) { return HexEncode(b.data(), b.size()); }

// Key pair and peer ID from the libp2p peer-ids test vectors.
constexpr std::string_view kVectorPriv =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// After the header 08 01 12 20 come the same 32 bytes that end kVectorPriv, whose 64 data bytes
// are the seed followed by the public key.
constexpr std::string_view kVectorPub = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kVectorPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Each leading zero byte becomes one '1', because zeros vanish from the number itself: {0, 0, 1}
// gives "11" plus "2", the digit for 1. 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are '2' and
// 'g'.
TEST(Base58, RoundTripsAndKeepsLeadingZeros) {
  struct Case {
    Bytes raw;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{0x61}, "2g"},
      {ToBytes("hello world"), "StV1DL6CwTryKyV"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.raw), c.text);
    auto back = Base58Decode(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.raw) << c.text;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (std::string_view bad : {"0abc", "abOc", "abIc", "abl", "a b", "ab+"}) {
    auto r = Base58Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("invalid base58"), std::string::npos);
  }
}

TEST(Keys, LibP2pVectorDecodesEncodesAndGivesThePeerId) {
  auto key = UnmarshalPrivateKey(FromHex(kVectorPriv));
  ASSERT_TRUE(key) << key.error();
  // 68 is the 4-byte header plus 64 data bytes.
  EXPECT_EQ(key->Marshal().size(), 68u);
  EXPECT_EQ(ToHex(key->Marshal()), kVectorPriv);
  EXPECT_EQ(ToHex(key->Public().Marshal()), kVectorPub);
  auto pub = UnmarshalPublicKey(FromHex(kVectorPub));
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_EQ(*pub, key->Public());
  const PeerId id = PeerId::FromPublicKey(*pub);
  EXPECT_EQ(id.ToString(), kVectorPeer);
  EXPECT_EQ(id.Raw().size(), 38u);
  // 00 is the identity multihash, 24 its length (36), and 08 01 12 20 the start of the marshalled
  // key, so the ID holds the key itself and not a digest.
  EXPECT_EQ(ToHex(id.Raw()).substr(0, 12), "002408011220");
}

TEST(Keys, Rfc8032SignatureAndVerification) {
  auto key = PrivateKey::FromSeed(FromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key);
  EXPECT_EQ(ToHex(key->Public().Raw()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the signature of the empty message can be compared
  // with a fixed value.
  auto sig = key->Sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(ToHex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(key->Public().Verify({}, *sig));
  Bytes tampered = *sig;
  tampered[10] ^= 1;
  EXPECT_FALSE(key->Public().Verify({}, tampered));
  const Bytes msg = {1, 2, 3};
  EXPECT_FALSE(key->Public().Verify(msg, *sig));
  // A good signature cut to 63 bytes must fail on its length.
  EXPECT_FALSE(key->Public().Verify({}, ByteView(sig->data(), 63)));
}

TEST(Keys, GeneratedKeysDifferAndRoundTrip) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Seed(), b->Seed());
  auto back = UnmarshalPrivateKey(a->Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Seed(), a->Seed());
  const Bytes msg = {'h', 'i'};
  auto sig = a->Sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(back->Public().Verify(msg, *sig));
  EXPECT_FALSE(b->Public().Verify(msg, *sig));
}

TEST(Keys, MalformedEncodingsAreRefused) {
  Bytes wrong_pub = FromHex(kVectorPriv);
  wrong_pub.back() ^= 1;  // stored public half no longer matches the seed
  // The header promises 32 bytes and the resize supplies exactly 32, so the protobuf is well
  // formed and only the key size is wrong.
  Bytes short_data = FromHex("08011220");
  short_data.resize(short_data.size() + 32, 7);  // 32 bytes of data: a seed without its public half
  Bytes rsa = FromHex("08001204deadbeef");
  Bytes truncated = FromHex(kVectorPriv);
  // 40 bytes leave 36 after the header, which still promises 64.
  truncated.resize(40);
  struct Case {
    Bytes in;
    std::string want;
  } cases[] = {
      {{}, "missing"},
      {wrong_pub, "does not match"},
      {short_data, "64 bytes"},
      {rsa, "unsupported key type 0 (RSA)"},
      {truncated, "protobuf"},
      {ToBytes("random bytes that are not a key at all......."), "unmarshal private key"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalPrivateKey(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
  // Here 0x21 promises 33 bytes of data and one follows.
  EXPECT_FALSE(UnmarshalPublicKey(FromHex("0801122101")));
  EXPECT_FALSE(UnmarshalPublicKey(FromHex(kVectorPriv)));  // 64-byte data is no public key
}

TEST(PeerIdText, ParsesBase58AndCidFormsAndRefusesTheRest) {
  auto id = PeerId::Decode(kVectorPeer);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->ToString(), kVectorPeer);
  auto pub = id->ExtractPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(ToHex(pub->Marshal()), kVectorPub);
  EXPECT_TRUE(id->MatchesPublicKey(*pub));

  // A legacy SHA-256 peer ID parses but does not inline its key.
  auto legacy = PeerId::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->Raw().size(), 34u);
  EXPECT_FALSE(legacy->ExtractPublicKey());

  // CIDv1: "b" + base32(version 1, codec libp2p-key, multihash).
  Bytes cid = {0x01, 0x72};
  Append(cid, id->Raw());
  std::string text = "b";
  static const char* alpha = "abcdefghijklmnopqrstuvwxyz234567";
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t c : cid) {
    // Bits already written shift out of the top of buf; at most 4 are pending when a byte arrives.
    // The first two bytes, 01 72, split into 00000 00101 11001 and give "afz" with one bit left
    // over.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) text += alpha[(buf >> (bits -= 5)) & 31];
  }
  // The 40 bytes of this CID are 320 bits, exactly 64 characters, so no padding group is written
  // for them.
  if (bits > 0) text += alpha[(buf << (5 - bits)) & 31];
  auto from_cid = PeerId::Decode(text);
  ASSERT_TRUE(from_cid) << from_cid.error();
  EXPECT_EQ(*from_cid, *id);

  const std::string s(kVectorPeer);
  struct Bad {
    std::string text;
    std::string want;
  } bad[] = {
      {"", "empty"},
      {s.substr(0, s.size() - 1), "length"},
      {s + "x", "length"},
      {"12D3KooW0000", "invalid base58"},
      {"hello", "unsupported encoding"},
      {"zQ3shabc", "unsupported encoding"},
      {"Qm", "multihash"},
      {"1", "multihash"},
      {"bafyfoo!", "base32"},
  };
  for (const auto& b : bad) {
    auto r = PeerId::Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    // The shared prefix and the specific reason are checked apart, so both must be present.
    EXPECT_TRUE(r.error().starts_with("failed to parse peer ID: ")) << r.error();
    EXPECT_NE(r.error().find(b.want), std::string::npos) << b.text << " -> " << r.error();
  }
}

TEST(PeerIdText, OrderingAndHashingFollowTheBytes) {
  auto a = PeerId::FromPublicKey(PrivateKey::Generate()->Public());
  auto b = PeerId::FromPublicKey(PrivateKey::Generate()->Public());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, *PeerId::Decode(a.ToString()));
  EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(*PeerId::Decode(a.ToString())));
  EXPECT_TRUE(PeerId().Empty());
  EXPECT_FALSE(PeerId().MatchesPublicKey(PrivateKey::Generate()->Public()));
}

TEST(PeerIdKey, NonCanonicalInlinedKeyIsRefused) {
  auto k = PrivateKey::FromSeed(Bytes(32, 7));
  ASSERT_TRUE(k);
  const Bytes canonical = k->Public().Marshal();  // 08 01 12 20 <key>
  ASSERT_EQ(canonical.size(), 36u);
  // The same key with an unknown field (4: 0) between type and data.
  // Built from one buffer: inserting into a vector made from a short brace list
  // trips g++ 12's -Warray-bounds at -O2.
  Bytes raw = {0x00, 0x00, 0x08, 0x01, 0x20, 0x00};
  raw.resize(raw.size() + canonical.size() - 2);
  std::copy(canonical.begin() + 2, canonical.end(), raw.begin() + 6);
  // The length is 38, below 128, so it fits the one varint byte reserved at index 1.
  raw[1] = static_cast<uint8_t>(raw.size() - 2);
  auto id = PeerId::FromBytes(raw);
  if (!id) return;  // refusing the ID outright is as good
  EXPECT_FALSE(id->ExtractPublicKey()) << "a second peer ID for one key";
  auto good = PeerId::FromPublicKey(k->Public());
  // The plain ID of the same key does yield it, so the refusal above comes from the extra field
  // and not from the key.
  ASSERT_TRUE(good.ExtractPublicKey());
}

}  // namespace
}  // namespace qb::p2p
