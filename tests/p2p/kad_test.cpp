// The Kademlia DHT client: message and frame codec, keyspace and routing
// table, CIDs, /dnsaddr resolution against a DNS responder on 127.0.0.1,
// lookups against small DHT servers built on our own hosts, and (InteropKad*)
// rendezvous through a js-libp2p DHT server (tests/interop/dht_server.mjs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/json.h"
#include "p2p/codec/cid.h"
#include "p2p/discovery/dnsaddr.h"
#include "p2p/discovery/kad.h"
#include "p2p/discovery/kad_message.h"
#include "p2p/discovery/kad_routing.h"
#include "p2p/codec/varint.h"
#include "p2p_test_util.h"
#include "support/js_dht_server.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::KeyFromByte;
using testing::MakeHost;
using testing::InteropDir;
using testing::JsDhtServer;

// The same seed gives the same peer ID each time, so a test can name a peer again without keeping
// its key.
PeerId IdOf(uint8_t seed) { return PeerId::FromPublicKey(KeyFromByte(seed).Public()); }

// Takes two digits at a time, so a trailing odd digit is dropped; std::stoi throws on a pair that
// does not start with a hex digit.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Multiaddr Ma(std::string_view text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : Multiaddr();
}

// ---- messages and frames ----

KadPeer PeerWith(uint8_t seed, std::vector<std::string_view> addrs) {
  // IDs and addresses are carried as raw bytes, in the form the message holds them, and connection
  // keeps its default.
  KadPeer p;
  p.id = IdOf(seed).Raw();
  for (auto a : addrs) p.addrs.push_back(Ma(a).ToBytes());
  return p;
}

TEST(KadMessage, RoundTrips) {
  KadMessage find;
  find.type = KadMessageType::kFindNode;
  find.key = IdOf(1).Raw();
  KadMessage reply;
  reply.type = KadMessageType::kGetProviders;
  reply.key = Sha256Multihash(AsBytes("x"));
  reply.closer_peers = {PeerWith(2, {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4002"}), PeerWith(3, {})};
  reply.provider_peers = {PeerWith(4, {"/ip4/192.168.1.5/tcp/7"})};
  // Nonzero on purpose: a zero connection is left off the wire, as the bytes in
  // EncodesTheWireFormat show, so only another value proves that the field travels.
  reply.provider_peers[0].connection = 1;
  KadMessage put;  // type 0 is left off the wire and must still come back
  put.type = KadMessageType::kPutValue;
  put.key = ToBytes("/pk/abc");
  put.record = Bytes{0x0a, 0x01, 0x61};
  KadMessage cluster;
  cluster.type = KadMessageType::kPing;
  cluster.cluster_level = 3;
  // The last entry is an untouched message, so the defaults have to survive the trip as well as
  // the filled fields.
  for (const auto& m : {find, reply, put, cluster, KadMessage{}}) {
    auto back = DecodeKadMessage(EncodeKadMessage(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(KadMessage, EncodesTheWireFormat) {
  KadMessage m;
  m.type = KadMessageType::kFindNode;
  m.key = ToBytes("ab");
  // A tag byte is field << 3 | wire type: 0x08 is field 1 as a varint, here type 4, and 0x12 is
  // field 2 as length-prefixed bytes, here two of them.
  EXPECT_EQ(EncodeKadMessage(m), (Bytes{0x08, 0x04, 0x12, 0x02, 'a', 'b'}));
  KadMessage p;
  p.type = KadMessageType::kAddProvider;
  p.provider_peers = {KadPeer{Bytes{0x01}, {Bytes{0x02}}, 0}};
  // type=2, providerPeers (field 9) { id (1) = 01, addrs (2) = 02 }
  EXPECT_EQ(EncodeKadMessage(p), (Bytes{0x08, 0x02, 0x4a, 0x06, 0x0a, 0x01, 0x01, 0x12, 0x01, 0x02}));
  // A decoder skips fields it does not know (here field 15, a varint).
  auto back = DecodeKadMessage(Bytes{0x78, 0x05, 0x08, 0x04, 0x12, 0x01, 'z'});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->type, KadMessageType::kFindNode);
  EXPECT_EQ(back->key, ToBytes("z"));
}

// A FIND_NODE message with n peers in the given field, each one three bytes long: a one-byte ID
// and no addresses. The tag is written as a single byte, so field must stay below 16; field 8
// gives 0x42 and field 9 gives 0x4a.
Bytes ManyPeers(uint32_t field, size_t n) {
  Bytes out{0x08, 0x04};
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<uint8_t>(field << 3 | 2));
    out.insert(out.end(), {0x03, 0x0a, 0x01, 0x00});
  }
  return out;
}

// One closer peer with n addresses of addr_len bytes. The peer is built on its own first because
// its length has to stand in front of it, and both lengths are varints since they can pass 127.
Bytes PeerWithAddrs(size_t n, size_t addr_len) {
  Bytes peer{0x0a, 0x01, 0x00};
  for (size_t i = 0; i < n; ++i) {
    peer.push_back(0x12);
    AppendUvarint(peer, addr_len);
    peer.insert(peer.end(), addr_len, 0x04);
  }
  Bytes out{0x08, 0x04, 0x42};
  AppendUvarint(out, peer.size());
  Append(out, peer);
  return out;
}

TEST(KadMessage, RejectsMalformedAndOversized) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // The length prefix tells the truth about the bytes that follow, so the key can only be refused
  // for its size, not as truncated.
  Bytes long_key{0x12};
  AppendUvarint(long_key, kKadMaxKeySize + 1);
  long_key.insert(long_key.end(), kKadMaxKeySize + 1, 'k');
  Bytes huge(kKadMaxMessageSize + 1, 0);
  // In the short cases, 0x12 0x05 promises five key bytes and one follows, and 0x84 has its
  // continuation bit set with nothing after it. 0x0a, 0x10 and 0x40 are the known fields 1, 2 and
  // 8 with the wrong wire type: that is an error, while an unknown field is skipped. The broken
  // peer is whole on the outside, but its own ID claims five bytes that are not there.
  const std::vector<Case> cases = {
      {"truncated length", {0x08, 0x04, 0x12, 0x05, 'a'}},
      {"truncated varint", {0x08, 0x84}},
      {"type as bytes", {0x0a, 0x01, 0x04}},
      {"unknown type", {0x08, 0x09}},
      {"key as varint", {0x10, 0x01}},
      {"peer as varint", {0x40, 0x01}},
      {"broken peer", {0x42, 0x02, 0x0a, 0x05}},
      {"group wire type", {0x0b}},
      {"too many closer peers", ManyPeers(8, kKadMaxPeersPerMessage + 1)},
      {"too many providers", ManyPeers(9, kKadMaxPeersPerMessage + 1)},
      {"too many addresses", PeerWithAddrs(kKadMaxAddrsPerPeer + 1, 8)},
      {"address too long", PeerWithAddrs(1, kKadMaxAddrSize + 1)},
      {"key too long", long_key},
      {"over the size limit", huge},
  };
  for (const auto& c : cases) {
    auto r = DecodeKadMessage(c.data);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("kad message: ")) << c.name << ": " << r.error();
    }
  }
  // At the limits themselves a message is fine.
  EXPECT_TRUE(DecodeKadMessage(ManyPeers(8, kKadMaxPeersPerMessage)));
  EXPECT_TRUE(DecodeKadMessage(PeerWithAddrs(kKadMaxAddrsPerPeer, kKadMaxAddrSize)));
}

TEST(KadFrame, SplitsFramesAndRejectsBadPrefixes) {
  const Bytes body = ToBytes("hello");
  Bytes two = FrameKadMessage(body);
  Append(two, FrameKadMessage(Bytes(200, 7)));
  ByteView got;
  size_t used = 0;
  ASSERT_EQ(SplitKadFrame(two, 1000, got, used), FrameStatus::kOk);
  EXPECT_EQ(Bytes(got.begin(), got.end()), body);
  // The count covers prefix and body, so skipping that many bytes lands on the next frame: 1 + 5 =
  // 6 here, then 2 + 200 = 202.
  EXPECT_EQ(used, 6u);
  ASSERT_EQ(SplitKadFrame(ByteView(two).subspan(used), 1000, got, used), FrameStatus::kOk);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(used, 202u);  // two-byte prefix

  struct Case {
    const char* name;
    Bytes data;
    size_t limit;
    FrameStatus want;
  };
  // kShort means that more bytes could still complete the frame, kInvalid that none can. 0x81 0x01
  // reads as 1 + 128 = 129, over the limit of 100, and is refused before the body arrives. 0x85
  // 0x00 is 5 spread over two bytes where one would do, and ten 0xff bytes never end the varint.
  const std::vector<Case> cases = {
      {"empty", {}, 100, FrameStatus::kShort},
      {"prefix cut", {0x80}, 1000, FrameStatus::kShort},
      {"body cut", {0x05, 'a', 'b'}, 100, FrameStatus::kShort},
      {"empty body", {0x00}, 100, FrameStatus::kOk},
      {"over the limit", {0x81, 0x01}, 100, FrameStatus::kInvalid},
      {"non-minimal prefix", {0x85, 0x00}, 100, FrameStatus::kInvalid},
      {"prefix too long", Bytes(10, 0xff), SIZE_MAX, FrameStatus::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitKadFrame(c.data, c.limit, got, used), c.want) << c.name;
}

// ---- keyspace and routing table ----

KadKey KeyWithPrefix(std::initializer_list<uint8_t> bytes) {
  // Value initialisation supplies the zeros after the given bytes; the list must not be longer
  // than a key.
  KadKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

TEST(KadKeyspace, XorDistanceAndPrefixes) {
  const KadKey zero{};
  struct Case {
    KadKey other;
    int cpl;
  };
  // Against the zero key the result is the number of leading zero bits: 0x01 has seven, 0x00 0x01
  // has 8 + 7 = 15, and an equal key shares all 256.
  const std::vector<Case> cases = {
      {KeyWithPrefix({0x80}), 0}, {KeyWithPrefix({0x40}), 1}, {KeyWithPrefix({0x01}), 7},
      {KeyWithPrefix({0x00, 0x01}), 15}, {zero, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonPrefixLen(zero, c.other), c.cpl);
    EXPECT_EQ(CommonPrefixLen(c.other, zero), c.cpl);
    EXPECT_EQ(XorDistance(zero, c.other), c.other);
  }
  const KadKey a = KeyWithPrefix({0xf0, 0x0f}), b = KeyWithPrefix({0x0f, 0xf0});
  EXPECT_EQ(XorDistance(a, b), KeyWithPrefix({0xff, 0xff}));
  // Distance compares as a big-endian number: the first differing byte decides.
  const KadKey t = KeyWithPrefix({0x10});
  // The distances from 0x10 are 0x01 and 0x10 0xff, so the first key wins whatever its later bytes
  // are. In the next check they are 0x00 0x01 against 0x01 0x00. Equal distances count as not
  // closer, which std::sort needs from its comparison.
  EXPECT_TRUE(CloserTo(t, KeyWithPrefix({0x11}), KeyWithPrefix({0x00, 0xff})));
  EXPECT_TRUE(CloserTo(t, KeyWithPrefix({0x10, 0x01}), KeyWithPrefix({0x11})));
  EXPECT_FALSE(CloserTo(t, KeyWithPrefix({0x11}), KeyWithPrefix({0x11})));
  // Keys are SHA-256 digests of the bytes.
  const KadKey abc = KadKeyOf(AsBytes("abc"));
  EXPECT_EQ(Bytes(abc.begin(), abc.end()), Sha256(AsBytes("abc")));
}

TEST(KadRoutingTable, NearestMatchesBruteForceOrder) {
  const PeerId self = IdOf(200);
  RoutingTable table(self, 100);  // buckets large enough to hold them all
  std::vector<PeerId> all;
  for (int i = 1; i <= 60; ++i) {
    all.push_back(IdOf(static_cast<uint8_t>(i)));
    EXPECT_TRUE(table.Add(all.back()));
  }
  EXPECT_FALSE(table.Add(self));
  EXPECT_EQ(table.Size(), 60u);
  // The targets are a peer in the table, a peer that is not in it and the table's own ID, which
  // Add has refused.
  for (const PeerId& target_peer : {IdOf(7), IdOf(99), self}) {
    const KadKey target = KadKeyOf(target_peer);
    std::vector<PeerId> want = all;
    // Sorting the full list by CloserTo gives the expected order without using buckets, and both
    // Nearest and SortByDistance are held to it.
    std::sort(want.begin(), want.end(),
              [&](const PeerId& x, const PeerId& y) { return CloserTo(target, KadKeyOf(x), KadKeyOf(y)); });
    want.resize(kKadBucketSize);
    EXPECT_EQ(table.Nearest(target, kKadBucketSize), want);
    std::vector<PeerId> sorted = all;
    SortByDistance(target, sorted);
    sorted.resize(kKadBucketSize);
    EXPECT_EQ(sorted, want);
  }
  table.Remove(all[0]);
  EXPECT_FALSE(table.Contains(all[0]));
  EXPECT_TRUE(table.Contains(all[1]));
  // Asking for more than the table holds returns what is there, 60 - 1 = 59. The target is the
  // removed peer itself, at distance zero, so it would head the list if it were still stored.
  EXPECT_EQ(table.Nearest(KadKeyOf(all[0]), 100).size(), 59u);
}

TEST(KadRoutingTable, FullBucketKeepsItsOlderPeers) {
  const PeerId self = IdOf(200);
  const KadKey self_key = KadKeyOf(self);
  RoutingTable table(self, 2);
  // Peers whose key differs from ours in the first bit share bucket 0.
  std::vector<PeerId> far;
  // Tries seeds until three peers fall into that bucket; the bound ends the search and keeps the
  // seed within a byte. Seed 200 is self, which shares all 256 bits with its own key and so is
  // never picked.
  for (int i = 1; far.size() < 3 && i < 250; ++i) {
    PeerId p = IdOf(static_cast<uint8_t>(i));
    if (CommonPrefixLen(self_key, KadKeyOf(p)) == 0) far.push_back(p);
  }
  ASSERT_EQ(far.size(), 3u);
  EXPECT_TRUE(table.Add(far[0]));
  EXPECT_TRUE(table.Add(far[1]));
  // The bucket holds two, and the newcomer is turned away instead of pushing out an older peer.
  EXPECT_FALSE(table.Add(far[2]));
  // So a true result from Add means that the peer is in the table, not that it was new.
  EXPECT_TRUE(table.Add(far[0]));  // a known peer is refreshed
  EXPECT_FALSE(table.Contains(far[2]));
  table.Remove(far[1]);
  // The earlier refusal is not held against the peer: the same call succeeds once Remove has freed
  // a place.
  EXPECT_TRUE(table.Add(far[2]));
}

// ---- CIDs ----

TEST(KadCid, NamespaceCidMatchesJs) {
  // CID.createV1(0x55, await sha256.digest("quillbay/sync/v1")) in js-multiformats,
  // "bafkreify5ccdbqgg5snmx72nmocmga4us4iuk4ftlfunwjbynmdtyhzqo4".
  const Bytes js = Hex("01551220b8e88430c0c6ec9acbff4d6384c3039497114570b35968db24386b073c1f3077");
  EXPECT_EQ(NamespaceCid("quillbay/sync/v1"), js);
  auto mh = CidMultihash(js);
  ASSERT_TRUE(mh) << mh.error();
  // The version and the codec 0x55 take one byte each, so the multihash begins at offset 2 and
  // runs to the end.
  EXPECT_EQ(*mh, Bytes(js.begin() + 2, js.end()));
  EXPECT_EQ(*mh, Sha256Multihash(AsBytes("quillbay/sync/v1")));
  // A CIDv0 is its own multihash.
  auto v0 = CidMultihash(*mh);
  ASSERT_TRUE(v0);
  EXPECT_EQ(*v0, *mh);
}

TEST(KadCid, RejectsMalformed) {
  const Bytes good = NamespaceCid("x");
  Bytes cut(good.begin(), good.end() - 1);
  Bytes extra = good;
  extra.push_back(0);
  // The length byte agrees with the four digest bytes, so this one is refused because a SHA-256
  // digest has to be 32 bytes, not for being cut off.
  Bytes short_sha = {0x01, 0x55, 0x12, 0x04, 1, 2, 3, 4};
  // Besides those above: nothing at all, a CID that stops after its codec, a version that is
  // neither 0 nor 1, and 0x80, a varint that is never finished.
  for (const Bytes& bad : {Bytes{}, cut, extra, short_sha, Bytes{0x01, 0x55}, Bytes{0x02, 0x55, 0x12}, Bytes{0x80}}) {
    auto r = CidMultihash(bad);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("invalid cid: ")) << r.error();
    }
  }
}

// ---- /dnsaddr ----

// A DNS server on 127.0.0.1 answering TXT questions from a table and
// NXDOMAIN otherwise.
class FakeDns {
 public:
  explicit FakeDns(std::map<std::string, std::vector<std::string>> txt) : txt_(std::move(txt)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and tests can run side by side;
    // getsockname then reads it back for Address.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when fd_ is bound and port_ is set, since Serve uses the socket at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    // Serve has to be finished before the descriptor is closed; otherwise it could poll a closed
    // number, or one that has since been given to another file.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for the loop to see stop_.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Drops errors, where n is -1, as well as packets shorter than a DNS header; Answer copies
      // the first 12 bytes without checking.
      if (n < 12) continue;
      ++queries_;
      const Bytes reply = Answer(ByteView(buf, static_cast<size_t>(n)));
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  // Builds the reply from the query itself: the header is copied, so the query's ID goes back
  // unchanged, then flags and counts are overwritten, the question is repeated, and one TXT record
  // follows for each string in the table. The query must have at least 12 bytes. The name is
  // matched exactly, upper and lower case included.
  Bytes Answer(ByteView q) const {
    size_t pos = 12;
    std::string name;
    // A name is a row of labels, each a length byte and its text, ended by a zero: 4 boot 4 test 0
    // becomes boot.test. The min below keeps a length that points past the packet from reading
    // beyond it.
    while (pos < q.size() && q[pos] != 0) {
      const size_t len = q[pos++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q.data() + pos), std::min(len, q.size() - pos));
      pos += len;
    }
    const size_t qend = std::min(pos + 5, q.size());  // root label, type, class
    auto it = txt_.find(name);
    Bytes out(q.begin(), q.begin() + 12);
    // Sets the response bit and the recursion-desired bit.
    out[2] = 0x81;
    out[3] = it == txt_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN when unknown
    out[4] = 0, out[5] = 1;                   // one question
    const size_t answers = it == txt_.end() ? 0 : it->second.size();
    // Only the low byte of the count is filled, so a name can have at most 255 records.
    out[6] = 0, out[7] = static_cast<uint8_t>(answers);
    // Only the question is copied from the query, so the authority and additional counts must be
    // zero; a count left over from the query would announce records that do not follow.
    for (int i = 8; i < 12; ++i) out[static_cast<size_t>(i)] = 0;
    out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(qend));
    for (size_t i = 0; i < answers; ++i) {
      const std::string& text = it->second[i];
      Bytes rdata;  // character-strings of up to 255 bytes each
      size_t o = 0;
      // The body runs at least once, so an empty text still gives one string of length zero, as a
      // TXT record needs at least one. A text of 300 bytes becomes a string of 255 and one of 45.
      do {
        const size_t n = std::min<size_t>(255, text.size() - o);
        rdata.push_back(static_cast<uint8_t>(n));
        rdata.insert(rdata.end(), text.begin() + static_cast<std::ptrdiff_t>(o),
                     text.begin() + static_cast<std::ptrdiff_t>(o + n));
        o += n;
      } while (o < text.size());
      // 0xc0 0x0c points back to offset 12, where the question's name starts, so the name is not
      // written again. Then come type 16 (TXT), class 1 (IN) and a lifetime of 0x0e10 = 3600
      // seconds; the data length follows, high byte first.
      out.insert(out.end(), {0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01, 0, 0, 0x0e, 0x10});
      out.push_back(static_cast<uint8_t>(rdata.size() >> 8));
      out.push_back(static_cast<uint8_t>(rdata.size() & 0xff));
      Append(out, rdata);
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> txt_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(KadDnsaddr, ResolvesBootstrapListThroughTxtRecords) {
  const std::string a = IdOf(1).ToString(), b = IdOf(2).ToString();
  // The 250-character host pushes the record past 255 bytes, so Answer has to split it and
  // QueryTxt has to put it together again.
  const std::string long_record = "dnsaddr=/dns4/" + std::string(250, 'h') + "/tcp/1/p2p/" + a;
  FakeDns dns({
      {"_dnsaddr.boot.test",
       {"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + a, "dnsaddr=/ip4/127.0.0.1/tcp/4002/p2p/" + b,
        "dnsaddr=/dnsaddr/nested.test/p2p/" + a, "not a dnsaddr record", "dnsaddr=/bogus/1"}},
      {"_dnsaddr.nested.test", {"dnsaddr=/ip6/::1/tcp/4003/p2p/" + a, long_record}},
      {"_dnsaddr.loop.test", {"dnsaddr=/dnsaddr/loop.test"}},
  });
  DnsResolverOptions opts{dns.Address(), 2s};

  auto txt = QueryTxt("_dnsaddr.nested.test", opts);
  ASSERT_TRUE(txt) << txt.error();
  ASSERT_EQ(txt->size(), 2u);
  EXPECT_EQ((*txt)[1], long_record);  // strings of one record are joined

  // Seven entries go in: one leads to a, two are the same address of b, and four are unusable. A
  // bad entry is reported without spoiling the others.
  BootstrapList list = ParseBootstrapPeers(
      {"/dnsaddr/boot.test/p2p/" + a, "/ip4/10.0.0.1/tcp/1/p2p/" + b, "/ip4/10.0.0.1/tcp/1/p2p/" + b, "garbage",
       "/ip4/1.2.3.4/tcp/1", "/dnsaddr/missing.test/p2p/" + a, "/dnsaddr/loop.test"},
      opts);
  ASSERT_EQ(list.peers.size(), 2u);
  EXPECT_EQ(list.peers[0].first, IdOf(1));
  std::vector<std::string> got_a;
  for (const auto& m : list.peers[0].second) got_a.push_back(m.ToString());
  // Addresses keep the order of the records, with the nested name expanded where it stood. The
  // /p2p part is taken off, and the /dns4 host stays a name.
  EXPECT_EQ(got_a, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4003",
                                             "/dns4/" + std::string(250, 'h') + "/tcp/1"}));
  EXPECT_EQ(list.peers[1].first, IdOf(2));
  ASSERT_EQ(list.peers[1].second.size(), 1u);  // the /dnsaddr entry named a, so b's record was not taken
  EXPECT_EQ(list.peers[1].second[0].ToString(), "/ip4/10.0.0.1/tcp/1");
  // One error for each unusable entry, in input order. The two useless TXT records under boot.test
  // are passed over without an error of their own.
  ASSERT_EQ(list.errors.size(), 4u);
  EXPECT_TRUE(list.errors[0].starts_with("garbage: ")) << list.errors[0];
  EXPECT_EQ(list.errors[1], "/ip4/1.2.3.4/tcp/1: no /p2p peer ID");
  EXPECT_EQ(list.errors[2], "/dnsaddr/missing.test/p2p/" + a + ": lookup _dnsaddr.missing.test: no such host");
  EXPECT_EQ(list.errors[3], "/dnsaddr/loop.test: no /p2p peer ID");

  // The only record of this name points back to the name itself, so nothing but the depth limit
  // can end the walk.
  auto loop = ResolveDnsaddr(Ma("/dnsaddr/loop.test"), opts);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "dnsaddr: too many levels of indirection");
}

TEST(KadDnsaddr, NoSystemResolverUnlessAllowed) {
  // The default options never leave the machine: no server, no lookup.
  auto r = QueryTxt("_dnsaddr.bootstrap.libp2p.io", DnsResolverOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lookup _dnsaddr.bootstrap.libp2p.io: DNS disabled in sandbox mode");
  EXPECT_FALSE(QueryTxt("x", DnsResolverOptions{"localhost:53", 1s}));  // server must be an IPv4 address
}

TEST(KadBootstrapList, DefaultsAreWellFormed) {
  // Every default entry names its peer (no lookup here).
  for (auto text : kDefaultBootstrapPeers) {
    auto m = Multiaddr::Parse(text);
    ASSERT_TRUE(m) << text;
    // ParseBootstrapPeers reports an entry without a peer ID as an error, so a default that lacked
    // one would be of no use.
    auto id = m->PeerIdBytes();
    ASSERT_TRUE(id) << text;
    EXPECT_TRUE(PeerId::FromBytes(*id)) << text;
  }
}

// ---- the client against small DHT servers of our own ----

// A DHT server on one of our hosts: answers FIND_NODE and GET_PROVIDERS with
// a fixed list of closer peers plus any exact match it knows, and keeps the
// provider records that ADD_PROVIDER sends for the sender itself. With
// `silent` it reads requests and never answers.
class MiniServer {
 public:
  explicit MiniServer(uint8_t seed, bool silent = false) : host(MakeHost(seed)), silent_(silent) {
    host->SetStreamHandler(std::string(kKadProtocol), [this](Stream s) { Handle(std::move(s)); });
  }
  ~MiniServer() {
    {
      // The flag changes under the mutex so that a silent handler cannot check it, miss the
      // notification and then sleep on. The handlers are released before the host is closed.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    host->Close();
  }

  // With closer set, the peer is named in the reply to every lookup; without it, only when the
  // request's key is exactly its ID. A second call replaces the addresses, but with closer set it
  // would list the ID twice.
  void Know(const PeerId& id, std::vector<Multiaddr> addrs, bool closer) {
    std::lock_guard lock(mu_);
    known_[id] = std::move(addrs);
    if (closer) closer_.push_back(id);
  }
  // Returns a copy, so the caller can look at it after the lock is gone. A key that is not there
  // yet gets an empty entry.
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> Providers(const Bytes& mh) {
    std::lock_guard lock(mu_);
    return providers_[mh];
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  AddrInfo Info() const { return {host->Id(), host->Addrs()}; }

  std::unique_ptr<Host> host;

 private:
  // Call with mu_ held, as it reads known_. The IDs passed in come from closer_ or known_, so they
  // have an entry.
  KadPeer ToPeer(const PeerId& id) {
    KadPeer p;
    p.id = id.Raw();
    for (const auto& a : known_[id]) p.addrs.push_back(a.ToBytes());
    return p;
  }

  // Serves one request per stream: reads a frame, decodes it, then either stores a provider record
  // without replying or writes back one message. A stream that ends early or carries a malformed
  // message is dropped without an answer.
  void Handle(Stream s) {
    Bytes buf;
    Bytes chunk(4096);
    ByteView body;
    size_t used = 0;
    // The first pass sees an empty buffer, which counts as short, and a frame may arrive in
    // several pieces. buf is left alone once the loop ends, because body is only a view.
    while (SplitKadFrame(buf, kKadMaxMessageSize, body, used) == FrameStatus::kShort) {
      auto n = s.Read(chunk);
      if (!n || *n == 0) return;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    auto req = DecodeKadMessage(body);
    if (!req) return;
    std::unique_lock lock(mu_);
    ++requests_;
    if (silent_) {
      // Waiting gives up mu_, so a test can still call Requests while the handler hangs here.
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    KadMessage reply;
    reply.type = req->type;
    reply.key = req->key;
    if (req->type == KadMessageType::kAddProvider) {
      for (const auto& p : req->provider_peers) {
        if (p.id != s.RemotePeer().Raw()) continue;  // only the sender may add itself
        std::vector<Multiaddr> addrs;
        for (const auto& a : p.addrs)
          if (auto m = Multiaddr::FromBytes(a)) addrs.push_back(*m);
        // Appends without looking for an earlier record, so a client that sent its record twice
        // would show up twice.
        providers_[req->key].push_back({s.RemotePeer(), addrs});
      }
      return;
    }
    // The asker is left out of its own answer, here and in the exact match below.
    for (const auto& id : closer_)
      if (id != s.RemotePeer()) reply.closer_peers.push_back(ToPeer(id));
    // FIND_NODE carries the raw peer ID as its key, hence the comparison of raw bytes. A peer that
    // was added without closer is found only through this loop.
    for (const auto& [id, addrs] : known_)
      if (id.Raw() == req->key && id != s.RemotePeer()) reply.closer_peers.push_back(ToPeer(id));
    if (req->type == KadMessageType::kGetProviders)
      for (const auto& [id, addrs] : providers_[req->key]) {
        KadPeer p;
        p.id = id.Raw();
        for (const auto& a : addrs) p.addrs.push_back(a.ToBytes());
        reply.provider_peers.push_back(p);
      }
    // The reply is complete by now; writing with the lock held would let one slow reader block the
    // other requests and the test's own calls.
    lock.unlock();
    if (s.Write(FrameKadMessage(EncodeKadMessage(reply)))) (void)s.Close();
  }

  bool silent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int requests_ = 0;
  std::map<PeerId, std::vector<Multiaddr>> known_;
  std::vector<PeerId> closer_;
  std::map<Bytes, std::vector<std::pair<PeerId, std::vector<Multiaddr>>>> providers_;
};

// The DHT gets the host by reference, so each test declares the host first and the DHT is
// destroyed before it.
std::unique_ptr<KadDht> MakeDht(Host& host, std::vector<AddrInfo> bootstrap) {
  auto d = KadDht::Create(host, KadOptions{std::move(bootstrap)});
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? std::move(*d) : nullptr;
}

TEST(KadDht, LookupsWalkFromServerToServer) {
  // s1 (the only bootstrap peer) knows s2; s2 knows s3 and where the target is.
  MiniServer s1(0x61), s2(0x62), s3(0x63);
  auto target = MakeHost(0x64);
  s1.Know(s2.host->Id(), s2.host->Addrs(), true);
  s2.Know(s3.host->Id(), s3.host->Addrs(), true);
  s2.Know(target->Id(), {Ma("/ip4/192.168.7.7/tcp/9"), target->Addrs()[0]}, false);
  auto client_host = MakeHost(0x65);
  auto dht = MakeDht(*client_host, {s1.Info()});

  ASSERT_TRUE(dht->Bootstrap(10s));
  // s1 comes from the bootstrap list, s2 from s1 and s3 from s2. The target is not among them, as
  // s2 names it only when asked for its exact ID.
  EXPECT_EQ(dht->RoutingTableSize(), 3u);  // every server answered and was added
  auto addrs = dht->FindPeer(target->Id(), 10s);
  ASSERT_TRUE(addrs) << addrs.error();
  // The private address is kept, as the DHT gave it.
  EXPECT_EQ(*addrs, (std::vector<Multiaddr>{Ma("/ip4/192.168.7.7/tcp/9"), target->Addrs()[0]}));
  // The list starts with an address where the target does not listen, so Connect has to get
  // through with the other one.
  ASSERT_TRUE(client_host->Connect(target->Id(), *addrs, 10s));

  // No server knows this ID, so the walk ends with every server asked and no match, which is
  // reported as not found and not as a timeout.
  auto missing = dht->FindPeer(IdOf(0x70), 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "routing: not found");

  // A provider record reaches every server it found, with our addresses.
  const Bytes cid = NamespaceCid("quillbay/sync/v1");
  // Provider records are stored under the multihash, not under the whole CID, so this is the key
  // to look for on the servers.
  const Bytes mh = *CidMultihash(cid);
  ASSERT_TRUE(dht->Provide(cid, 10s));
  for (MiniServer* s : {&s1, &s2, &s3}) {
    // ADD_PROVIDER has no reply: the server may still be storing it.
    ASSERT_TRUE(testing::Eventually([&] { return !s->Providers(mh).empty(); }));
    auto held = s->Providers(mh);
    // Exactly one, which also shows that the record was sent once to each server, since MiniServer
    // does not merge repeats.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, client_host->Id());
    EXPECT_EQ(held[0].second, client_host->Addrs());
  }

  // Another client finds it, through the same single bootstrap peer.
  auto other_host = MakeHost(0x66);
  auto other = MakeDht(*other_host, {s1.Info()});
  // A limit of 0 does not ask for zero results. All three servers hold the record, yet the
  // provider is reported once.
  auto found = other->FindProviders(cid, 10s, 0);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].first, client_host->Id());
  EXPECT_EQ((*found)[0].second, client_host->Addrs());
  auto limited = other->FindProviders(cid, 10s, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  // Finding no provider is a success with an empty list, unlike FindPeer, where finding nothing is
  // an error.
  auto none = other->FindProviders(NamespaceCid("nobody/here"), 10s, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(other->FindProviders(Bytes{1, 2, 3}, 10s, 0));  // not a CID
}

TEST(KadDht, WithoutPeersCallsFailAndBootstrapIsQuiet) {
  auto host = MakeHost(0x67);
  auto empty = MakeDht(*host, {});
  EXPECT_TRUE(empty->Bootstrap(1s));
  auto r = empty->FindPeer(IdOf(1), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to find any peer in table");
  auto p = empty->Provide(NamespaceCid("x"), 1s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "failed to find any peer in table");

  // A bootstrap peer that is not there: Bootstrap still succeeds, lookups fail.
  auto gone = MakeDht(*host, {{IdOf(0x71), {Ma("/ip4/127.0.0.1/tcp/1")}}});
  EXPECT_TRUE(gone->Bootstrap(5s));
  EXPECT_EQ(gone->RoutingTableSize(), 0u);
  // A search that reaches no server ends as an empty result, while Provide below fails, as nobody
  // could take the record.
  auto f = gone->FindProviders(NamespaceCid("x"), 5s, 0);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->empty());
  auto q = gone->Provide(NamespaceCid("x"), 5s);
  EXPECT_FALSE(q);
}

TEST(KadDht, TimeLimitCutsOffASilentPeer) {
  MiniServer silent(0x68, true);
  auto host = MakeHost(0x69);
  auto dht = MakeDht(*host, {silent.Info()});
  // The server accepts the connection and reads the request, so nothing but the time limit can end
  // this call.
  auto r = dht->FindPeer(IdOf(1), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "context deadline exceeded");
  // The request did arrive, and it was not sent a second time.
  EXPECT_EQ(silent.Requests(), 1);
  // The request was cut off by dropping the connection.
  EXPECT_TRUE(testing::Eventually([&] { return host->ConnectednessTo(silent.host->Id()) != Connectedness::kConnected; }));
}

TEST(KadDht, CloseCancelsCallsInFlight) {
  MiniServer silent(0x6a, true);
  auto host = MakeHost(0x6b);
  auto dht = MakeDht(*host, {silent.Info()});
  Result<std::vector<Multiaddr>> r = Fail("not run");
  // With a limit of one hour, the call can only end in time through Close. The thread writes r
  // without a lock, so it must not be read before the join.
  std::thread t([&] { r = dht->FindPeer(IdOf(1), 1h); });
  // Waits until the server holds the request, so that Close really meets a call in flight and not
  // one that has yet to start.
  ASSERT_TRUE(testing::Eventually([&] { return silent.Requests() == 1; }));
  ASSERT_TRUE(dht->Close());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kad dht closed");
  EXPECT_TRUE(dht->Close());  // again: nothing to do
  auto after = dht->FindProviders(NamespaceCid("x"), 1s, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "kad dht closed");
}

// ---- interop with js-libp2p's DHT ----

std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(InteropKad, RendezvousThroughJsDhtServer) {
  if (!std::filesystem::exists(InteropDir() / "node_modules")) GTEST_SKIP() << "tests/interop not installed";
  // Writing to a pipe or socket whose other end is gone then fails with an error instead of ending
  // the whole test process.
  signal(SIGPIPE, SIG_IGN);
  JsDhtServer js;
  ASSERT_TRUE(js.Start()) << "js DHT server did not start";
  auto host_a = MakeHost(0x51), host_b = MakeHost(0x52);
  ASSERT_TRUE(host_a && host_b);
  // Both clients know only the JS server, so whatever B learns about A has to come through it.
  auto dht_a = MakeDht(*host_a, {js.info});
  auto dht_b = MakeDht(*host_b, {js.info});
  ASSERT_TRUE(dht_a->Bootstrap(15s));
  ASSERT_TRUE(dht_b->Bootstrap(15s));
  EXPECT_EQ(dht_a->RoutingTableSize(), 1u);  // the server answered; clients never enter tables

  const Bytes cid = NamespaceCid("quillbay/sync/v1");
  ASSERT_TRUE(dht_a->Provide(cid, 30s));
  // ADD_PROVIDER has no reply: the server may still be storing it.
  Json held;
  // Asks again while the call fails or the list is empty, and keeps the last answer in held so
  // that a failure can print it.
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = js.Call({{"cmd", "providers"}, {"key", ToHex(*CidMultihash(cid))}});
    if (r) held = (*r)["providers"];
    return r && held.is_array() && !held.empty();
  })) << DumpJson(held);
  EXPECT_EQ(held, Json::array({host_a->Id().ToString()}));

  auto found = dht_b->FindProviders(cid, 30s, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].first, host_a->Id());
  const Multiaddr a_addr = host_a->Addrs()[0];
  // The provider may come with several addresses in any order, so the check looks for the one that
  // matters instead of comparing lists.
  EXPECT_NE(std::find((*found)[0].second.begin(), (*found)[0].second.end(), a_addr), (*found)[0].second.end())
      << "A's loopback address must survive the DHT";
  ASSERT_TRUE(host_b->Connect(host_a->Id(), (*found)[0].second, 15s));

  // Drops the connection made just above, so that FindPeer cannot lean on an open link to A.
  host_b->ClosePeer(host_a->Id());
  auto addrs = dht_b->FindPeer(host_a->Id(), 30s);
  ASSERT_TRUE(addrs) << addrs.error();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), a_addr), addrs->end());
}

}  // namespace
}  // namespace qb::p2p
