// Bounded random-input runs over every parser that reads from the wire
// (multiaddr, protobuf and identify, Noise handshake messages, multistream,
// Yamux frames): mutated valid inputs and plain noise must be refused or
// handled cleanly, never crash or hang. Fixed seeds keep runs repeatable;
// the sanitizer build turns any memory fault into a failure.
#include <gtest/gtest.h>

#include <random>

#include "core/log.h"
#include "p2p/protocols/identify.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/mux/multistream.h"
#include "p2p/security/noise_xx.h"
#include "p2p/mux/yamux.h"

namespace qb::p2p {
namespace {

constexpr int kRounds = 1500;

Bytes Mutate(std::mt19937& rng, Bytes b) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:
        b.insert(b.begin() + static_cast<ptrdiff_t>(b.empty() ? 0 : rng() % b.size()), static_cast<uint8_t>(rng()));
        break;
      default:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    }
  }
  return b;
}

Bytes Noise(std::mt19937& rng, size_t max) {
  Bytes b(rng() % max);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Serves fixed bytes in random-sized pieces, then EOF; writes are dropped.
class MemStream : public AsyncByteStream {
 public:
  MemStream(Bytes in, uint32_t seed) : in_(std::move(in)), rng_(seed) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (aborted_) co_return Fail("aborted");
    if (pos_ == in_.size()) co_return size_t{0};
    const size_t n = std::min({buf.size(), in_.size() - pos_, size_t{1} + rng_() % 300});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Status> WriteAll(ByteView) override {
    if (aborted_) co_return Fail("aborted");
    co_return Status{};
  }
  void Abort() override { aborted_ = true; }

 private:
  Bytes in_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  bool aborted_ = false;
};

TEST(FuzzSmoke, MultiaddrAndIdentify) {
  std::mt19937 rng(1);
  const Bytes seeds[] = {
      Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")->ToBytes(),
      Multiaddr::Parse("/ip6/::1/udp/1/quic-v1")->ToBytes(),
      Multiaddr::Parse("/dns4/a.test/tcp/1/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5")->ToBytes(),
  };
  IdentifyMessage m;
  m.agent_version = "a";
  m.public_key = Bytes(36, 1);
  m.listen_addrs = {*Multiaddr::FromBytes(seeds[0])};
  m.protocols = {"/x"};
  const Bytes id = EncodeIdentify(m);
  int parsed = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes b = i % 5 == 0 ? Noise(rng, 64) : Mutate(rng, seeds[i % 3]);
    if (auto ma = Multiaddr::FromBytes(b)) {
      ++parsed;
      // Whatever parses must survive its own round trips.
      auto again = Multiaddr::Parse(ma->ToString());
      ASSERT_TRUE(again) << ma->ToString();
      EXPECT_EQ(again->ToBytes(), ma->ToBytes());
    }
    (void)Multiaddr::Parse(std::string(AsText(b)));
    (void)DecodeIdentify(i % 5 == 0 ? Noise(rng, 200) : Mutate(rng, id));
  }
  EXPECT_GT(parsed, 0);
}

// Found by fuzz/multiaddr_fuzz: a binary address within the 1024-byte cap
// printed to more than 1024 characters, which Parse then refused. Both forms
// now accept the same addresses.
TEST(FuzzSmoke, LongestBinaryMultiaddrsHaveParseableText) {
  const std::string one_circuit = "/p2p-circuit";  // 2 bytes binary, 12 characters
  std::string circuits;
  for (int i = 0; i < 512; ++i) circuits += one_circuit;
  std::string ip6s;
  for (int i = 0; i < 60; ++i) ip6s += "/ip6/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";  // 17 bytes each
  for (const auto& text : {circuits, ip6s}) {
    auto ma = Multiaddr::Parse(text);
    ASSERT_TRUE(ma) << ma.error();
    const Bytes bin = ma->ToBytes();
    EXPECT_LE(bin.size(), 1024u);
    auto from_bin = Multiaddr::FromBytes(bin);
    ASSERT_TRUE(from_bin) << from_bin.error();
    auto again = Multiaddr::Parse(from_bin->ToString());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *ma);
  }
  // Beyond the binary cap both forms are refused.
  EXPECT_EQ(Multiaddr::Parse(circuits + one_circuit).error(), "invalid multiaddr: too long");
  Bytes over = Multiaddr::Parse(circuits)->ToBytes();
  Append(over, Multiaddr::Parse(one_circuit)->ToBytes());
  EXPECT_EQ(Multiaddr::FromBytes(over).error(), "invalid multiaddr: too long");
  EXPECT_EQ(Multiaddr::Parse("/" + std::string(8 * 1024, 'a')).error(), "invalid multiaddr: too long");
}

TEST(FuzzSmoke, NoiseHandshakeMessages) {
  std::mt19937 rng(2);
  auto si = *X25519KeyPair::Generate();
  auto sr = *X25519KeyPair::Generate();
  for (int i = 0; i < 300; ++i) {
    NoiseXX init(true, si, ToBytes("i"));
    NoiseXX resp(false, sr, ToBytes("r"));
    const Bytes m1 = *init.WriteMessage();
    if (i % 3 == 0) {
      (void)resp.ReadMessage(Mutate(rng, m1));
      continue;
    }
    ASSERT_TRUE(resp.ReadMessage(m1));
    const Bytes m2 = *resp.WriteMessage();
    // Any change to message 2 must be caught by its tags (or its length).
    const Bytes bad = Mutate(rng, m2);
    if (bad != m2) {
      EXPECT_FALSE(init.ReadMessage(bad));
    }
  }
}

TEST(FuzzSmoke, MultistreamAndYamuxFromTheWire) {
  SetLogSink([](std::string_view) {});  // one protocol-error line per bad input
  std::mt19937 rng(3);
  // A valid client preamble: two Yamux frames with data.
  Bytes frames;
  AppendYamuxHeader(frames, {0, YamuxType::kWindowUpdate, kSyn, 1, 0});
  AppendYamuxHeader(frames, {0, YamuxType::kData, 0, 1, 5});
  Append(frames, AsBytes("hello"));
  AppendYamuxHeader(frames, {0, YamuxType::kPing, kSyn, 0, 7});
  AppendYamuxHeader(frames, {0, YamuxType::kData, kFin, 1, 0});
  Bytes ms = EncodeMultistreamMessage(kMultistreamProtocol);
  Append(ms, EncodeMultistreamMessage("/yamux/1.0.0"));

  for (int i = 0; i < 400; ++i) {
    asio::io_context io;
    auto in = i % 4 == 0 ? Noise(rng, 400) : Mutate(rng, i % 2 ? frames : ms);
    // multistream
    bool ms_done = false;
    auto mss = std::make_shared<MemStream>(in, static_cast<uint32_t>(i));
    asio::co_spawn(io, [&, mss]() -> Task<void> {
      (void)co_await HandleProtocolSelect(*mss, [](std::string_view) { return true; });
      ms_done = true;
    }, asio::detached);
    // yamux
    auto session = std::make_shared<YamuxSession>(io.get_executor(), std::make_unique<MemStream>(in, i), false);
    session->Start([](std::shared_ptr<YamuxStream> st) { st->Reset(); }, [](const Error&) {});
    for (int k = 0; k < 10000 && !(ms_done && session->IsClosed()); ++k) io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ms_done) << i;
    EXPECT_TRUE(session->IsClosed()) << i;
    session->Close("done");
    io.stop();
  }
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace qb::p2p
