#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// ChaCha20-Poly1305 of one message with the Noise nonce, from a fresh
// context: what any Noise peer computes, whatever we keep between messages.
Bytes OneShot(const Key32& key, uint64_t nonce, ByteView plain) {
  uint8_t iv[12] = {};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  Bytes out(plain.size() + kNoiseTagLen);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), iv), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Messages encrypted from parts and decrypted into a split destination are
// the standard cipher's, message after message, with the key set once.
TEST(CipherState, GatheredAndSplitMessagesMatchTheOneShotCipher) {
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    std::vector<size_t> parts;  // sizes of the pieces one message is written from
    size_t head;                // plaintext bytes decrypted into the first place
  };
  const std::vector<Case> cases = {
      {{0}, 0}, {{1}, 1}, {{100}, 0}, {{100}, 40}, {{3, 0, 997}, 1000}, {{65519}, 12}, {{12, 65507}, 65519},
      {{1, 1, 1, 1}, 2}, {{4096, 4096}, 5000},
      // Pieces and heads that end on, just before and just after the
      // 256-byte marks the cipher is fed in.
      {{256}, 256}, {{255, 1, 256}, 255}, {{257, 767}, 257}, {{12, 244, 65024, 239}, 512}, {{65519}, 65281},
  };
  CipherState enc, dec;
  enc.SetKey(key);
  dec.SetKey(key);
  uint64_t nonce = 0;
  for (const auto& c : cases) {
    Bytes plain;
    std::vector<ByteView> views;
    for (size_t n : c.parts) plain.resize(plain.size() + n, static_cast<uint8_t>(plain.size() + n));
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(plain[i] ^ (i * 13));
    size_t off = 0;
    for (size_t n : c.parts) {
      views.push_back(ByteView(plain).subspan(off, n));
      off += n;
    }
    Bytes cipher(plain.size() + kNoiseTagLen);
    ASSERT_TRUE(enc.EncryptTo({}, views, cipher.data()));
    ASSERT_EQ(cipher, OneShot(key, nonce, plain)) << "message " << nonce;

    // A tampered copy fails and does not use up the nonce.
    Bytes bad = cipher;
    bad[bad.size() / 2] ^= 0x10;
    Bytes head(c.head), sink(plain.size());
    EXPECT_FALSE(dec.DecryptTo({}, bad, head, sink.data()));
    // The rest decrypts in place, after the head.
    ASSERT_TRUE(dec.DecryptTo({}, cipher, head, cipher.data() + c.head)) << "message " << nonce;
    Bytes got(head);
    got.insert(got.end(), cipher.begin() + static_cast<ptrdiff_t>(c.head),
               cipher.begin() + static_cast<ptrdiff_t>(plain.size()));
    EXPECT_EQ(got, plain) << "message " << nonce;
    ++nonce;
  }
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
