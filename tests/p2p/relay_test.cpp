// Circuit relay v2 and DCUtR: the message codecs, circuit addresses, and our
// hosts reserving with, dialling through and being reached through a small
// relay built here on the host's stream API (on 127.0.0.1), then upgrading
// the relayed connection to a direct one by hole punching.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "p2p/protocols/dcutr.h"
#include "p2p/host.h"
#include "p2p/protocols/relay_msg.h"
#include "p2p/relay_slots.h"
#include "p2p/codec/varint.h"
#include "p2p_test_util.h"
#include "support/js_child.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::EchoHandler;
using testing::Eventually;
using testing::KeyFromByte;
using testing::Pattern;

// Protocol id under which the tests register EchoHandler and open their exchanges, kept apart from
// the relay's own hop and stop protocols.
constexpr const char* kSync = "/quillbay/sync/1.0.0";

// A text that doesn't parse records a test failure naming it and yields an empty address. The
// check is EXPECT, since a fatal assertion can't be used in a function that returns a value, so
// the calling test carries on.
Multiaddr Ma(const std::string& text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

// The same seed gives the same id each time, so a test can name a peer by its seed without
// starting a host for it.
PeerId IdOf(uint8_t seed) { return PeerId::FromPublicKey(KeyFromByte(seed).Public()); }

// ---- codecs ----

TEST(RelayMsg, HopRoundTrip) {
  HopMessage m;
  m.type = HopType::kStatus;
  m.status = RelayStatus::kOk;
  m.reservation = RelayReservationInfo{1700000000, {Ma("/ip4/1.2.3.4/tcp/4001/p2p/" + IdOf(9).ToString())}, {1, 2}};
  m.limit = RelayLimit{120, 1 << 17};
  m.peer = RelayPeer{IdOf(3).Raw(), {Ma("/ip4/5.6.7.8/tcp/1").ToBytes()}};
  auto d = DecodeHop(EncodeHop(m));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->type, HopType::kStatus);
  EXPECT_EQ(d->status, RelayStatus::kOk);
  ASSERT_TRUE(d->reservation);
  EXPECT_EQ(d->reservation->expire, 1700000000u);
  EXPECT_EQ(d->reservation->addrs, m.reservation->addrs);
  EXPECT_EQ(d->reservation->voucher, (Bytes{1, 2}));
  ASSERT_TRUE(d->limit);
  EXPECT_EQ(d->limit->duration, 120u);
  EXPECT_EQ(d->limit->data, uint64_t{1} << 17);
  ASSERT_TRUE(d->peer);
  EXPECT_EQ(d->peer->id, IdOf(3).Raw());
  // Only the count is compared here: the peer's addresses are put in as raw bytes, unlike the
  // reservation's, which are Multiaddr values and are compared in full above.
  EXPECT_EQ(d->peer->addrs.size(), 1u);
}

TEST(RelayMsg, StopRoundTrip) {
  StopMessage m;
  m.type = StopType::kConnect;
  m.peer = RelayPeer{IdOf(4).Raw(), {}};
  // The missing duration, and the status that is never set, must come back as absent and not as
  // zero, or a reader could not tell "no limit given" from a limit of 0.
  m.limit = RelayLimit{std::nullopt, 4096};
  auto d = DecodeStop(EncodeStop(m));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->type, StopType::kConnect);
  EXPECT_EQ(d->peer->id, IdOf(4).Raw());
  EXPECT_FALSE(d->limit->duration);
  EXPECT_EQ(d->limit->data, 4096u);
  EXPECT_FALSE(d->status);
}

TEST(RelayMsg, DecodeRejects) {
  struct Case {
    const char* name;
    Bytes hop;
  };
  const std::vector<Case> cases = {
      {"empty: no type", {}},
      {"unknown type", {0x08, 0x07}},
      {"truncated field", {0x08, 0x02, 0x12, 0x05, 0x01}},
      {"peer without id", {0x08, 0x01, 0x12, 0x00}},
  };
  // EXPECT rather than ASSERT, so that one wrongly accepted message doesn't hide the cases after
  // it; the name tells which one failed.
  for (const auto& c : cases) EXPECT_FALSE(DecodeHop(c.hop)) << c.name;
  EXPECT_FALSE(DecodeStop(Bytes{0x08, 0x05})) << "stop type 5";
}

TEST(RelayMsg, CircuitAddrs) {
  const std::string r = IdOf(1).ToString(), t = IdOf(2).ToString();
  // The full form has two peer ids: the one before /p2p-circuit names the relay, the one after it
  // the target. The relay's id is split off, so relay_addr ends at /tcp/4001.
  auto full = ParseCircuitAddr(Ma("/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->relay, IdOf(1));
  EXPECT_EQ(full->relay_addr, Ma("/ip4/10.0.0.1/tcp/4001"));
  EXPECT_EQ(full->target, IdOf(2));
  // Without a target the address is still valid and target stays empty. This is the form a
  // reservation yields, to which CircuitTo() adds the peer to dial.
  auto open = ParseCircuitAddr(Ma("/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->target);
  for (const std::string& bad : std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + t,  // no relay peer
                                "/ip4/10.0.0.1/tcp/4001/p2p/" + r,              // no circuit
                                "/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/ip4/1.1.1.1"}) {
    EXPECT_FALSE(ParseCircuitAddr(Ma(bad))) << bad;
  }
  // The circuit component alone decides; no IP or port is needed in front of it.
  EXPECT_TRUE(IsCircuitAddr(Ma("/p2p/" + r + "/p2p-circuit")));
  EXPECT_FALSE(IsCircuitAddr(Ma("/ip4/1.2.3.4/tcp/1")));
}

TEST(Dcutr, HolePunchRoundTripKeepsDirectTcpOnly) {
  const std::string r = IdOf(1).ToString();
  HolePunchMessage m{HolePunchType::kConnect,
                     {Ma("/ip4/203.0.113.5/tcp/4001"), Ma("/ip4/203.0.113.5/tcp/4001/p2p/" + IdOf(2).ToString()),
                      Ma("/ip4/1.2.3.4/tcp/1/p2p/" + r + "/p2p-circuit"), Ma("/ip4/1.2.3.4/udp/1/quic-v1"),
                      Ma("/ip6/2001:db8::9/tcp/9")}};
  auto d = DecodeHolePunch(EncodeHolePunch(m));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->type, HolePunchType::kConnect);
  // Five addresses go in and two come out. The second is the first with a peer id added, so the
  // two count as one; the circuit address and the QUIC one are dropped; the IPv6 TCP address
  // stays.
  EXPECT_EQ(d->obs_addrs, (std::vector<Multiaddr>{Ma("/ip4/203.0.113.5/tcp/4001"), Ma("/ip6/2001:db8::9/tcp/9")}));
  // Loopback addresses go only when there is nothing else; lists are capped.
  EXPECT_EQ(HolePunchCandidates({Ma("/ip4/127.0.0.1/tcp/5"), Ma("/ip4/10.0.0.2/tcp/5"), Ma("/ip6/::1/tcp/5")}),
            (std::vector<Multiaddr>{Ma("/ip4/10.0.0.2/tcp/5")}));
  EXPECT_EQ(HolePunchCandidates({Ma("/ip4/127.0.0.1/tcp/5"), Ma("/ip6/::1/tcp/5")}).size(), 2u);
  std::vector<Multiaddr> many;
  for (int i = 1; i <= 20; ++i) many.push_back(Ma("/ip4/192.0.2." + std::to_string(i) + "/tcp/4001"));
  EXPECT_EQ(HolePunchCandidates(many).size(), kMaxHolePunchAddrs);
  auto sync = DecodeHolePunch(EncodeHolePunch({HolePunchType::kSync, {}}));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, HolePunchType::kSync);
  EXPECT_FALSE(DecodeHolePunch(Bytes{0x08, 0x01}));
  EXPECT_FALSE(DecodeHolePunch(Bytes{}));
}

// ---- a relay on the host's stream API ----

Result<Bytes> ReadMsg(Stream& s) {
  // The length prefix is read one byte at a time, because on a circuit the raw relayed bytes
  // follow the message on the same stream. Reading ahead would swallow some of them, and Pump()
  // would never see them.
  Bytes prefix;
  uint64_t len = 0;
  for (;;) {
    uint8_t b;
    auto n = s.Read(std::span<uint8_t>(&b, 1));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("EOF");
    prefix.push_back(b);
    size_t used = 0;
    // The whole prefix is decoded again after each byte. For a body of 300 bytes the prefix is AC
    // 02: the first byte alone is incomplete and the loop goes round, the second gives kOk with
    // len 300.
    const auto st = DecodeUvarint(prefix, len, used);
    if (st == VarintStatus::kOk) break;
    // This comes after the kOk test, so a prefix that completes on its fifth byte is still
    // accepted; one that is unfinished by then is given up.
    if (st == VarintStatus::kInvalid || prefix.size() > 4) return Fail("bad prefix");
  }
  Bytes out(len);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the body is full. A
  // stream that ends early is an error and no short message is returned.
  while (got < len) {
    auto n = s.Read(std::span<uint8_t>(out.data() + got, len - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("EOF");
    got += *n;
  }
  return out;
}

// Prefix and body are joined first and go out in one Write. This is the framing that ReadMsg()
// takes apart.
Status WriteMsg(Stream& s, const Bytes& body) {
  Bytes out;
  AppendUvarint(out, body.size());
  Append(out, body);
  return s.Write(out);
}

// Copies one direction of a circuit until its end.
void Pump(Stream& from, Stream& to) {
  uint8_t buf[16384];
  for (;;) {
    auto n = from.Read(buf);
    // An error and a clean end both leave the loop, as does a failed write. The write side of the
    // target is then closed, so its reader sees the end of this direction while the other
    // direction can go on.
    if (!n || *n == 0) break;
    if (!to.Write(ByteView(buf, *n))) break;
  }
  (void)to.CloseWrite();
}

// A minimal relay: hosts that sent RESERVE are remembered in reserved_, and a CONNECT is bridged
// only to one of those. The public fields steer its behaviour. Those that aren't atomic are read
// by the stream handler without a lock, so a test sets them before any host connects.
class TestRelay {
 public:
  explicit TestRelay(uint8_t seed) : host_(testing::MakeHost(seed)) {
    host_->SetStreamHandler(std::string(kRelayHopProtocol), [this](Stream s) { Serve(std::move(s)); });
  }
  // The handler captured `this` and uses mu_ and reserved_. host_ is declared before them and so
  // is destroyed after them; closing it here ends its work while they still exist.
  ~TestRelay() { host_->Close(); }

  Host& host() { return *host_; }
  // The peer id is part of the address because a circuit address or a static relay entry that
  // doesn't name its relay is rejected.
  std::string Addr() const { return host_->Addrs()[0].ToString() + "/p2p/" + host_->Id().ToString(); }

  // Both counters are raised by the stream handler and polled by the test's own thread, hence
  // atomic.
  std::atomic<int> reservations{0};
  std::atomic<int> refused{0};
  // Lifetime in seconds, added to the current time in each reservation reply. The default is long
  // enough that no renewal falls within a test.
  int64_t ttl = 3600;
  std::optional<PeerId> claimed_initiator;  // lie about who dials, when set
  bool refuse = false;                      // refuse every reservation

 private:
  // Handles one hop stream, which carries one request. A reservation, granted or not, is answered
  // and the stream closed; a successful connect keeps the stream, which then becomes one end of
  // the circuit until both directions have finished. A request that can't be read or decoded gets
  // no reply.
  void Serve(Stream s) {
    auto in = ReadMsg(s);
    if (!in) return;
    auto m = DecodeHop(*in);
    if (!m) return;
    HopMessage reply;
    reply.type = HopType::kStatus;
    if (m->type == HopType::kReserve && refuse) {
      ++refused;
      reply.status = RelayStatus::kReservationRefused;
      (void)WriteMsg(s, EncodeHop(reply));
      (void)s.Close();
      return;
    }
    if (m->type == HopType::kReserve) {
      {
        // The peer is recorded before the OK goes out, so a host that has its answer can be
        // dialled at once. A renewal adds the same id again, which is harmless because the lookup
        // needs only one match. The lock is held just for the list, not during stream I/O.
        std::lock_guard lock(mu_);
        reserved_.push_back(s.RemotePeer());
      }
      ++reservations;
      reply.status = RelayStatus::kOk;
      // The address is sent bare, with neither the relay's id nor /p2p-circuit. The reserving host
      // adds both, as ReserveDialAndStreamsBothWays checks.
      reply.reservation = RelayReservationInfo{static_cast<uint64_t>(UnixNow() + ttl), {host_->Addrs()[0]}, {}};
      (void)WriteMsg(s, EncodeHop(reply));
      (void)s.Close();
      return;
    }
    // Whatever isn't a reservation is handled as a connect. If there is no usable peer id, target
    // is empty; the && below then keeps it from being dereferenced, and the dialler is told
    // kNoReservation.
    auto target = PeerId::FromBytes(m->peer ? m->peer->id : Bytes{});
    bool known = false;
    {
      std::lock_guard lock(mu_);
      known = target && std::find(reserved_.begin(), reserved_.end(), *target) != reserved_.end();
    }
    if (!known) {
      reply.status = RelayStatus::kNoReservation;
      (void)WriteMsg(s, EncodeHop(reply));
      (void)s.Close();
      return;
    }
    auto stop = host_->NewStream(*target, std::string(kRelayStopProtocol), 10s);
    StopMessage sm;
    sm.type = StopType::kConnect;
    sm.peer = RelayPeer{claimed_initiator.value_or(s.RemotePeer()).Raw(), {}};
    // It starts out as a failure, so a stop stream that didn't open, a failed write and a failed
    // read all end in the same kConnectionFailed reply below.
    Result<Bytes> answer = Fail("no stop stream");
    if (stop && WriteMsg(*stop, EncodeStop(sm))) answer = ReadMsg(*stop);
    auto decoded = answer ? DecodeStop(*answer) : Result<StopMessage>(Fail(answer.error()));
    // An answer that carries no status compares unequal to kOk and so counts as a refusal too.
    if (!decoded || decoded->status != RelayStatus::kOk) {
      reply.status = RelayStatus::kConnectionFailed;
      (void)WriteMsg(s, EncodeHop(reply));
      (void)s.Close();
      return;
    }
    reply.status = RelayStatus::kOk;
    // The OK has to be on the stream before any relayed byte, because the dialler reads it as a
    // framed message and takes what follows as the other peer's data.
    if (!WriteMsg(s, EncodeHop(reply))) return;
    // Each direction needs its own blocking loop: one runs on a new thread, the other on this one.
    // The lambda holds references to the locals stop and s, so the join must come before they go
    // out of scope.
    std::thread back([&] { Pump(*stop, s); });
    Pump(s, *stop);
    back.join();
  }

  std::unique_ptr<Host> host_;
  std::mutex mu_;
  std::vector<PeerId> reserved_;
};

// Nothing here blocks direct connections, as all hosts listen on loopback. A test gets a relayed
// connection by giving the dialler only a circuit address. Port 0 lets the system choose a free
// port. On failure the result is null, which callers must check.
std::unique_ptr<Host> MakeNatHost(uint8_t seed, bool hole_punching) {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  o.agent_version = "quillbay-test";
  o.relay_transport = true;
  o.hole_punching = hole_punching;
  auto h = Host::Create(KeyFromByte(seed), o);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
  return h ? std::move(*h) : nullptr;
}

// A connection through a relay is marked limited, a direct one is not. A peer can have both at
// once during hole punching, so the caller asks for one kind, and false for one says nothing about
// the other.
bool HasConn(Host& h, const PeerId& peer, bool limited) {
  for (const auto& c : h.Connections(peer))
    if (c.limited == limited) return true;
  return false;
}

// Expects an address that ends in /p2p-circuit, as a reservation returns it.
Multiaddr CircuitTo(const Multiaddr& relay_circuit, const PeerId& target) {
  return relay_circuit.With({Proto::kP2p, target.Raw()});
}

TEST(RelayTest, ReserveDialAndStreamsBothWays) {
  TestRelay relay(10);
  auto a = MakeNatHost(11, false), b = MakeNatHost(12, false);
  ASSERT_TRUE(a && b);
  a->SetStreamHandler(kSync, EchoHandler);
  b->SetStreamHandler(kSync, EchoHandler);
  auto res = b->Reserve(Ma(relay.Addr()), 10s);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->relay, relay.host().Id());
  ASSERT_EQ(res->addrs.size(), 1u);
  const Multiaddr circuit = res->addrs[0];
  EXPECT_EQ(circuit.ToString(), relay.host().Addrs()[0].ToString() + "/p2p/" + relay.host().Id().ToString() + "/p2p-circuit");
  const auto baddrs = b->Addrs();
  EXPECT_NE(std::find(baddrs.begin(), baddrs.end(), circuit), baddrs.end());

  ASSERT_TRUE(a->Connect(b->Id(), {CircuitTo(circuit, b->Id())}, 10s));
  EXPECT_TRUE(HasConn(*a, b->Id(), true));
  EXPECT_FALSE(HasConn(*a, b->Id(), false));
  // 300 KiB is 307200 bytes, more than 18 times the 16384-byte buffer in Pump(), so the data
  // crosses the relay in many pieces and must still arrive whole.
  auto there = testing::Exchange(*a, b->Id(), kSync, Pattern(300 * 1024));
  ASSERT_TRUE(there) << there.error();
  EXPECT_TRUE(*there == Pattern(300 * 1024));
  // The dialler's Connect() can return before the other side has registered the connection, so
  // this is polled. The exchange after it goes from b to a, whose address b was never given, and
  // so uses the connection that a opened.
  ASSERT_TRUE(Eventually([&] { return HasConn(*b, a->Id(), true); }));
  auto back = testing::Exchange(*b, a->Id(), kSync, Pattern(1000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(1000));
  EXPECT_EQ(relay.reservations.load(), 1);
}

TEST(RelayTest, DialWithoutReservationFails) {
  TestRelay relay(20);
  auto a = MakeNatHost(21, false), b = MakeNatHost(22, false);
  ASSERT_TRUE(a && b);
  // With no reservation there is no address from the host to use, so the circuit address is put
  // together by hand.
  const Multiaddr addr = Ma(relay.Addr() + "/p2p-circuit/p2p/" + b->Id().ToString());
  auto st = a->Connect(b->Id(), {addr}, 10s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("relay connect refused: NO_RESERVATION"), std::string::npos) << st.error();
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);
}

TEST(RelayTest, RelayLyingAboutInitiatorIsRefused) {
  TestRelay relay(30);
  // b will be told that peer 99 is calling while the host that really dials is a, so neither id
  // may end up with a connection on b.
  relay.claimed_initiator = IdOf(99);
  auto a = MakeNatHost(31, false), b = MakeNatHost(32, false);
  ASSERT_TRUE(a && b);
  auto res = b->Reserve(Ma(relay.Addr()), 10s);
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(a->Connect(b->Id(), {CircuitTo(res->addrs[0], b->Id())}, 5s));
  EXPECT_FALSE(HasConn(*b, a->Id(), true));
  EXPECT_FALSE(HasConn(*b, IdOf(99), true));
}

TEST(RelayTest, ReservationIsRefreshedBeforeExpiry) {
  TestRelay relay(40);
  relay.ttl = 2;  // renewed after a second
  auto b = MakeNatHost(41, false);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Reserve(Ma(relay.Addr()), 10s));
  // At least two, not exactly two: with so short a lifetime further renewals may come in before
  // the count is read.
  EXPECT_TRUE(Eventually([&] { return relay.reservations.load() >= 2; }));
}

TEST(RelayTest, ReservationIsRenewedWhenTheRelayConnectionDrops) {
  TestRelay relay(45);
  auto b = MakeNatHost(46, false);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Reserve(Ma(relay.Addr()), 10s));
  ASSERT_EQ(relay.reservations.load(), 1);
  b->ClosePeer(relay.host().Id());  // the reservation dies with the connection
  EXPECT_TRUE(Eventually([&] { return relay.reservations.load() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return b->ConnectednessTo(relay.host().Id()) == Connectedness::kConnected; }));
}

TEST(RelayTest, StaticRelayIsReservedAtStart) {
  TestRelay relay(50);
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  o.relay_transport = true;
  // No test code calls Reserve() here; the circuit address must turn up in Addrs() from this
  // option alone. Creation doesn't wait for it, hence the polling.
  o.static_relays = {relay.Addr()};
  auto b = Host::Create(KeyFromByte(51), o);
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& a : (*b)->Addrs())
      if (IsCircuitAddr(a)) return true;
    return false;
  }));
  o.static_relays = {"/ip4/127.0.0.1/tcp/1"};
  EXPECT_FALSE(Host::Create(KeyFromByte(52), o)) << "a relay address must name the relay";
}

TEST(RelayTest, HolePunchingReplacesRelayedConnection) {
  TestRelay relay(60);
  auto a = MakeNatHost(61, true), b = MakeNatHost(62, true);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kSync, EchoHandler);
  auto res = b->Reserve(Ma(relay.Addr()), 10s);
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(a->Connect(b->Id(), {CircuitTo(res->addrs[0], b->Id())}, 10s));
  // a was given only the circuit address, so a direct connection can come only from the hole
  // punch. Both ends are awaited, since each registers it in its own time.
  ASSERT_TRUE(Eventually([&] { return HasConn(*a, b->Id(), false) && HasConn(*b, a->Id(), false); }));
  // With the relay gone, new streams still flow: they use the direct connection.
  relay.host().Close();
  // Until the relayed connection has gone from a's list, the exchange below might have used it and
  // would prove nothing about the direct one.
  ASSERT_TRUE(Eventually([&] { return !HasConn(*a, b->Id(), true); }));
  auto back = testing::Exchange(*a, b->Id(), kSync, Pattern(64 * 1024));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(64 * 1024));
}

TEST(RelayTest, RelayOffByDefault) {
  TestRelay relay(70);
  auto a = testing::MakeHost(71), b = testing::MakeHost(72);
  ASSERT_TRUE(a && b);
  auto res = b->Reserve(Ma(relay.Addr()), 5s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "relay transport is off");
  const Multiaddr addr = Ma(relay.Addr() + "/p2p-circuit/p2p/" + b->Id().ToString());
  auto st = a->Connect(b->Id(), {addr}, 5s);
  ASSERT_FALSE(st);
  // With the transport off the circuit address is discarded before dialling, which leaves an empty
  // list; the error is therefore not one from the relay.
  EXPECT_EQ(st.error(), "no addresses");
}

TEST(RelayTest, PortReuseDialsStillConnect) {
  // With hole punching on, dials leave from the listen port; two hosts
  // dialling each other at once must still both end up connected.
  auto a = MakeNatHost(81, true), b = MakeNatHost(82, true);
  ASSERT_TRUE(a && b);
  a->SetStreamHandler(kSync, EchoHandler);
  b->SetStreamHandler(kSync, EchoHandler);
  Status sa, sb;
  // sa is written on this thread and read only after the join, so it needs no lock.
  std::thread t([&] { sa = a->Connect(b->Id(), b->Addrs(), 10s); });
  sb = b->Connect(a->Id(), a->Addrs(), 10s);
  t.join();
  ASSERT_TRUE(sa) << sa.error();
  ASSERT_TRUE(sb) << sb.error();
  auto x = testing::Exchange(*a, b->Id(), kSync, Pattern(5000));
  auto y = testing::Exchange(*b, a->Id(), kSync, Pattern(6000));
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(*x == Pattern(5000) && *y == Pattern(6000));
}

// ---- relays learned from identify ----

TEST(RelaySlotsTest, SlotsCandidatesRefusalsAndLosses) {
  const PeerId named = IdOf(1), r1 = IdOf(2), r2 = IdOf(3), r3 = IdOf(4);
  // Two slots in total, of which the named relay uses one, so a single slot is left for r1, r2 and
  // r3 to compete for.
  RelaySlots slots({named}, true, 2);
  slots.Offer(named, false);  // named relays are reserved anyway
  slots.Offer(r1, false);
  slots.Offer(r1, false);     // offered twice, taken once
  slots.Offer(r2, false);
  EXPECT_EQ(slots.Take(), std::vector<PeerId>{r1}) << "one slot left beside the named relay";
  // r2 is still waiting, but r1 holds the slot from the moment Take() returned it until Refused()
  // or Lost() frees it.
  EXPECT_TRUE(slots.Take().empty());
  slots.Refused(r1);
  EXPECT_EQ(slots.Take(), std::vector<PeerId>{r2}) << "a refusal frees the slot for the next";
  slots.Offer(r1, false);
  slots.Lost(r2);
  EXPECT_TRUE(slots.Take().empty()) << "a refusing relay is not offered again; a lost one only when re-offered";
  // The second argument says that the relay is already held by other means. The slot freed by r2
  // therefore stays open, and r2 gets it once offered again.
  slots.Offer(r3, true);
  EXPECT_TRUE(slots.Take().empty()) << "a relay held already takes no learned slot";
  slots.Offer(r2, false);
  EXPECT_EQ(slots.Take(), std::vector<PeerId>{r2});

  RelaySlots off({}, false, 2);
  off.Offer(r1, false);
  EXPECT_TRUE(off.Take().empty());
}

std::unique_ptr<Host> MakeLearningHost(uint8_t seed, bool learn, size_t max_relays,
                                       std::vector<std::string> static_relays = {}) {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  o.relay_transport = true;
  o.learn_relays = learn;
  o.max_relays = max_relays;
  o.static_relays = std::move(static_relays);
  auto h = Host::Create(KeyFromByte(seed), o);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
  return h ? std::move(*h) : nullptr;
}

// The ids of the relays that h holds a circuit address on, one entry per address, sorted so that
// tests can compare lists whatever order the reservations came in.
std::vector<PeerId> HeldRelays(Host& h) {
  std::vector<PeerId> out;
  // ".../p2p/RELAY/p2p-circuit": the relay is the last /p2p component.
  for (const auto& c : h.RelayCircuits()) {
    std::optional<PeerId> relay;
    // Later matches overwrite earlier ones, which leaves the last id. That is the relay only
    // because these addresses end at /p2p-circuit; with a target behind it, the target would be
    // returned.
    for (const auto& part : c.components())
      if (part.proto == Proto::kP2p)
        if (auto id = PeerId::FromBytes(part.value)) relay = *id;
    if (relay) out.push_back(*relay);
  }
  std::sort(out.begin(), out.end(), [](const PeerId& a, const PeerId& b) { return a.Raw() < b.Raw(); });
  return out;
}

// Connects to the relay and waits until its identify (protocols) arrived.
void ConnectAndIdentify(Host& h, TestRelay& r) {
  // A failed ASSERT leaves only this helper; the calling test continues and then fails at its own
  // checks.
  ASSERT_TRUE(h.Connect(r.host().Id(), {r.host().Addrs()[0]}, 10s));
  ASSERT_TRUE(Eventually([&] {
    auto p = h.Peers().Protocols(r.host().Id());
    return std::find(p.begin(), p.end(), kRelayHopProtocol) != p.end();
  }));
}

TEST(LearnedRelayTest, RelayFromIdentifyIsReservedAndAnnounced) {
  TestRelay relay(70);
  auto b = MakeLearningHost(71, true, 2);
  ASSERT_TRUE(b);
  ConnectAndIdentify(*b, relay);
  ASSERT_TRUE(Eventually([&] { return HeldRelays(*b) == std::vector<PeerId>{relay.host().Id()}; }));
  EXPECT_GE(relay.reservations.load(), 1);
  bool announced = false;
  for (const auto& a : b->Addrs()) announced |= IsCircuitAddr(a);
  EXPECT_TRUE(announced) << "the circuit address joins our addresses";
  // A peer reaches b through it.
  auto a = MakeNatHost(72, false);
  ASSERT_TRUE(a);
  b->SetStreamHandler(kSync, EchoHandler);
  // The address comes from RelayCircuits() because no Reserve() call was made that could have
  // returned it.
  ASSERT_TRUE(a->Connect(b->Id(), {CircuitTo(b->RelayCircuits()[0], b->Id())}, 10s));
  auto back = testing::Exchange(*a, b->Id(), kSync, Pattern(5000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(5000));
}

TEST(LearnedRelayTest, LearningOffReservesNothing) {
  TestRelay relay(73);
  auto b = MakeLearningHost(74, false, 2);
  ASSERT_TRUE(b);
  ConnectAndIdentify(*b, relay);
  // Two round trips after identify: a reservation would have been asked for.
  ASSERT_TRUE(b->Ping(relay.host().Id(), 5s));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b->Ping(relay.host().Id(), 5s));
  // Checking that something did not happen needs the wait above; straight after identify the count
  // would be 0 in any case.
  EXPECT_EQ(relay.reservations.load(), 0);
  EXPECT_TRUE(b->RelayCircuits().empty());
}

// Slots: `max` in total, configured relays counting; the rest stay unused.
TEST(LearnedRelayTest, AtMostMaxRelaysHeld) {
  struct Case {
    const char* name;
    size_t max;
    bool one_static;
    size_t learned_expected;
  };
  const Case cases[] = {
      {"two learned of three", 2, false, 2},
      {"a static relay takes a slot", 2, true, 1},
      {"one slot", 1, false, 1},
  };
  // Each case uses five seeds: 80 for fixed, 81 to 83 for the found relays and 84 for the host,
  // then the next case starts at 85. No two nodes in this test share an id.
  uint8_t seed = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay fixed(seed++);
    // Held by pointer because a TestRelay can't be moved: it has a mutex and atomics, and its
    // stream handler keeps its address.
    std::vector<std::unique_ptr<TestRelay>> found;
    for (int i = 0; i < 3; ++i) found.push_back(std::make_unique<TestRelay>(seed++));
    auto b = MakeLearningHost(seed++, true, c.max, c.one_static ? std::vector<std::string>{fixed.Addr()}
                                                                  : std::vector<std::string>{});
    ASSERT_TRUE(b);
    for (auto& r : found) ConnectAndIdentify(*b, *r);
    // In the static case this is 1 + 1 = 2: the fixed relay takes one of the two slots and the
    // three found relays compete for the other.
    const size_t total = c.learned_expected + (c.one_static ? 1 : 0);
    ASSERT_TRUE(Eventually([&] { return HeldRelays(*b).size() == total; })) << HeldRelays(*b).size();
    // Give any extra reservation time to show up.
    for (auto& r : found) ASSERT_TRUE(b->Ping(r->host().Id(), 5s));
    std::this_thread::sleep_for(300ms);
    int learned = 0;
    // Counts relays that ever granted a reservation, so one taken beyond the limit and dropped
    // again would still show. The check on HeldRelays() covers what is held at the end.
    for (auto& r : found) learned += r->reservations.load() > 0 ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(learned), c.learned_expected);
    EXPECT_EQ(HeldRelays(*b).size(), total);
    if (c.one_static) {
      EXPECT_GE(fixed.reservations.load(), 1);
    }
  }
}

TEST(LearnedRelayTest, RefusingCandidateIsDroppedForTheNext) {
  TestRelay no(90), yes(91);
  no.refuse = true;
  // With a single slot, the second relay can be reserved only if the refusal by the first gave the
  // slot back.
  auto b = MakeLearningHost(92, true, 1);
  ASSERT_TRUE(b);
  ConnectAndIdentify(*b, no);
  ASSERT_TRUE(Eventually([&] { return no.refused.load() >= 1; }));
  ConnectAndIdentify(*b, yes);
  ASSERT_TRUE(Eventually([&] { return HeldRelays(*b) == std::vector<PeerId>{yes.host().Id()}; }));
  // The refusing relay is not asked again when it identifies once more.
  b->ClosePeer(no.host().Id());
  ConnectAndIdentify(*b, no);
  std::this_thread::sleep_for(300ms);  // the new connection's identify
  ASSERT_TRUE(b->Ping(no.host().Id(), 5s));
  EXPECT_EQ(no.refused.load(), 1);
  EXPECT_EQ(HeldRelays(*b), std::vector<PeerId>{yes.host().Id()});
}

// ---- against js-libp2p's relay server and relay client ----

// tests/interop/relay_server.mjs in one of its modes ("relay", "client").
struct JsNode : qb::testing::JsChild {
  bool Start(const std::string& mode, uint8_t seed) {
    // The qualified name is needed: this Start() hides the base one. The seed fixes the node's
    // key, so a test can work out its peer id without asking.
    return JsChild::Start("relay_server.mjs", {mode, qb::testing::SeedHex(seed)});
  }
};

class InteropRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the installed node modules the tests are skipped, not failed.
    if (!std::filesystem::exists(qb::testing::InteropDir() / "node_modules")) GTEST_SKIP() << "tests/interop not installed";
    // Writing to a child that has exited would otherwise raise SIGPIPE and end the whole test
    // process. Ignored, it becomes an ordinary write error. The setting is process-wide and is not
    // undone afterwards.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(relay_.Start("relay", 0x51)) << "js relay did not start";
    ASSERT_FALSE(relay_.addrs.empty());
    relay_addr_ = Ma(relay_.addrs[0]);
  }

  // googletest builds a new fixture for each test, so each gets its own relay process with no
  // reservations left over from another.
  JsNode relay_;
  Multiaddr relay_addr_;
};

TEST_F(InteropRelayTest, OursReachEachOtherThroughJsRelay) {
  auto a = MakeNatHost(91, false), b = MakeNatHost(92, false);
  ASSERT_TRUE(a && b);
  a->SetStreamHandler(kSync, EchoHandler);
  b->SetStreamHandler(kSync, EchoHandler);
  auto res = b->Reserve(relay_addr_, 15s);
  ASSERT_TRUE(res) << res.error();
  ASSERT_FALSE(res->addrs.empty());
  EXPECT_GT(res->expire, UnixNow());
  EXPECT_TRUE(IsCircuitAddr(res->addrs[0]));
  ASSERT_TRUE(a->Connect(b->Id(), {CircuitTo(res->addrs[0], b->Id())}, 15s));
  EXPECT_TRUE(HasConn(*a, b->Id(), true));
  // Size 0 checks that the end of the stream alone gets through the relay in both directions, with
  // no data to carry it.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{300 * 1024}}) {
    auto there = testing::Exchange(*a, b->Id(), kSync, Pattern(size));
    ASSERT_TRUE(there) << size << ": " << there.error();
    EXPECT_TRUE(*there == Pattern(size)) << size;
  }
  ASSERT_TRUE(Eventually([&] { return HasConn(*b, a->Id(), true); }));
  auto back = testing::Exchange(*b, a->Id(), kSync, Pattern(70000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(70000));
}

TEST_F(InteropRelayTest, JsClientReachesUsThroughJsRelay) {
  auto b = MakeNatHost(93, false);
  ASSERT_TRUE(b);
  b->SetStreamHandler(kSync, EchoHandler);
  auto res = b->Reserve(relay_addr_, 15s);
  ASSERT_TRUE(res) << res.error();
  JsNode client;
  ASSERT_TRUE(client.Start("client", 0x52));
  const std::string addr = CircuitTo(res->addrs[0], b->Id()).ToString();
  auto echo = client.Call({{"cmd", "echo"}, {"addr", addr}, {"sizes", Json::array({0, 1000, 100000})}});
  ASSERT_TRUE(echo) << echo.error();
  // The same seed, 0x52, was given to the client above, so this is the id it connects with.
  const PeerId js = PeerId::FromPublicKey(KeyFromByte(0x52).Public());
  EXPECT_TRUE(HasConn(*b, js, true));
  EXPECT_FALSE(HasConn(*b, js, false));
}

TEST_F(InteropRelayTest, JsRelayIsLearnedFromIdentify) {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  o.relay_transport = true;
  o.learn_relays = true;
  auto b = Host::Create(KeyFromByte(96), o);
  ASSERT_TRUE(b) << b.error();
  // The relay's address ends in its peer id, while Connect() is given the id and the bare address
  // separately, so the two are split here.
  const PeerId relay = PeerId::FromBytes(*relay_addr_.PeerIdBytes()).value();
  ASSERT_TRUE((*b)->Connect(relay, {relay_addr_.WithoutPeerId()}, 10s));
  ASSERT_TRUE(Eventually([&] { return HeldRelays(**b) == std::vector<PeerId>{relay}; }));
  // Another host reaches b through the learned relay.
  (*b)->SetStreamHandler(kSync, EchoHandler);
  auto a = MakeNatHost(97, false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Connect((*b)->Id(), {CircuitTo((*b)->RelayCircuits()[0], (*b)->Id())}, 15s));
  auto back = testing::Exchange(*a, (*b)->Id(), kSync, Pattern(1000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(1000));
}

TEST_F(InteropRelayTest, HolePunchThroughJsRelay) {
  auto a = MakeNatHost(94, true), b = MakeNatHost(95, true);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kSync, EchoHandler);
  auto res = b->Reserve(relay_addr_, 15s);
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(a->Connect(b->Id(), {CircuitTo(res->addrs[0], b->Id())}, 15s));
  ASSERT_TRUE(Eventually([&] { return HasConn(*a, b->Id(), false) && HasConn(*b, a->Id(), false); }));
  // 1 MiB, checked byte for byte against the same pattern when it comes back.
  auto back = testing::Exchange(*a, b->Id(), kSync, Pattern(1 << 20));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(1 << 20));
}

}  // namespace
}  // namespace qb::p2p
