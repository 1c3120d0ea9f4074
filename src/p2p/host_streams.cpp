// Streams peers open to us (limits, multistream, the handler pool), and the
// identify and ping protocols.
#include "p2p/host_impl.h"

namespace qb::p2p {

// Takes a stream from a peer through the per-connection limit and protocol negotiation, then
// either serves a built-in protocol in this coroutine or queues the stream for a registered
// handler.
Task<void> Host::Impl::InboundStream(PeerId peer, std::shared_ptr<MuxedStream> st) {
  const MuxedSession* sess = &st->session();
  size_t inbound_limit;
  {
    // The lock is held just for the lookup and is gone before the first co_await.
    std::lock_guard lock(mu);
    inbound_limit = trusted.contains(peer) ? opts.limits.trusted_inbound_per_conn : opts.limits.max_inbound_per_conn;
  }
  // Refused before the count goes up, so there is no slot to give back. With a limit of 8, the
  // ninth stream open at once is reset and counts as a strike.
  if (inbound_active[sess] >= inbound_limit) {
    st->Reset();
    Strike(peer);
    co_return;
  }
  ++inbound_active[sess];
  // Gives the slot back on every way out of the coroutine. The entry is erased at zero because the
  // key is a bare session pointer: a later session at the same address must not inherit a count.
  struct Release {
    Impl* i;
    const MuxedSession* s;
    ~Release() {
      if (auto it = i->inbound_active.find(s); it != i->inbound_active.end() && --it->second == 0)
        i->inbound_active.erase(it);
    }
  } release{this, sess};
  std::string proto;
  {
    // Limits negotiation only; the block ends before the chosen protocol is served.
    Deadline dl(ex(), kInboundNegotiateLimit);
    dl.OnExpire([st] { st->Reset(); });
    auto sel = co_await HandleProtocolSelect(*st, [this](std::string_view p) { return Supports(p); });
    dl.Clear();
    if (!sel) {
      st->Reset();
      co_return;
    }
    proto = std::move(*sel);
  }
  // A relay-stop or dcutr stream whose option is off falls through to the handler lookup and is
  // reset there unless a handler is registered for it.
  if (proto == kIdentifyProtocol) {
    co_await identify.Serve(st, RemoteOf(st->session()));
  } else if (proto == kRelayStopProtocol && opts.relay_transport) {
    co_await relay->ServeStop(peer, st);
  } else if (proto == kDcutrProtocol && opts.hole_punching) {
    // Only a relayed connection is worth upgrading; anything else could
    // only make us dial addresses for nothing.
    if (IsLimited(st->session()) && !HasDirectConn(peer)) {
      co_await punch.Serve(peer, st);
    } else {
      st->Reset();
    }
  } else if (proto == kPingProtocol) {
    co_await ServePing(st);
  } else {
    StreamHandler h;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(proto);
      // Copied out so it can be used after the lock is released. Once closing has started h stays
      // empty, and the stream is reset like one with no handler.
      if (it != handlers.end() && !close_started) h = it->second;
    }
    if (!h) {
      st->Reset();
      co_return;
    }
    auto impl = std::make_shared<Stream::Impl>();
    SetupStream(*impl, st, peer, proto);
    Enqueue(peer, std::move(h), Stream(impl));
  }
}

IdentifyMessage Host::Impl::OwnRecord() {
  IdentifyMessage m;
  m.protocol_version = std::string(kProtocolVersion);
  m.agent_version = opts.agent_version;
  m.public_key = key.Public().Marshal();
  m.listen_addrs = AllAddrs();
  m.protocols = AllProtocols();
  return m;
}

// Finds the connection by comparing session addresses. Returns an empty address if the session
// isn't in conns, and IdentifyService::Serve then leaves the observed address out.
Multiaddr Host::Impl::RemoteOf(MuxedSession& s) {
  for (auto& [peer, list] : conns) {
    for (auto& c : list) {
      if (c.session.get() == &s) return c.remote;
    }
  }
  return {};
}

// Echoes whole 32-byte blocks, the size PingTask sends, until a read or write fails. An incomplete
// last block isn't echoed.
Task<void> Host::Impl::ServePing(std::shared_ptr<MuxedStream> st) {
  uint8_t buf[32];
  for (;;) {
    if (auto r = co_await ReadExact(*st, buf); !r) break;
    if (auto w = co_await st->WriteAll(buf); !w) break;
  }
  (void)st->CloseWrite();
}

void Host::Impl::Identified(const PeerId& peer, const IdentifyMessage& m, bool relayed) {
  if (m.observed_addr && !relayed) {
    const Multiaddr& o = *m.observed_addr;
    if (std::find(observed.begin(), observed.end(), o) == observed.end()) {
      // The list is kept in order of first sighting: when full, the front goes. Seeing an address
      // again doesn't move it back.
      if (observed.size() >= kMaxObservedAddrs) observed.erase(observed.begin());
      observed.push_back(o);
    }
  }
  peers->SetProtocols(peer, m.protocols);
  if (opts.learn_relays && !relayed &&
      std::find(m.protocols.begin(), m.protocols.end(), kRelayHopProtocol) != m.protocols.end())
    relay->Consider(peer);
  peers->SetAgentVersion(peer, m.agent_version, m.protocol_version);
  peers->AddAddrs(peer, m.listen_addrs, kConnectedAddrTtl);
}

Task<Result<Duration>> Host::Impl::PingTask(PeerId peer, Deadline& dl) {
  auto ys = co_await NewStreamTask(peer, std::string(kPingProtocol), dl);
  if (!ys) co_return std::unexpected(ys.error());
  auto st = *ys;
  dl.OnExpire([st] { st->Reset(); });
  uint8_t out[32], in[32];
  // Random bytes, so that only a reply to this ping passes the comparison below.
  RAND_bytes(out, sizeof out);
  // Started after the stream is open and its protocol agreed, so the result covers just the echo.
  const auto start = std::chrono::steady_clock::now();
  auto w = co_await st->WriteAll(out);
  // If the write failed, its error is carried into r and the read is skipped; one check below then
  // covers both.
  auto r = w ? co_await ReadExact(*st, in) : w;
  const auto rtt = std::chrono::steady_clock::now() - start;
  dl.Clear();
  if (!r) {
    st->Reset();
    co_return Fail(dl.Expired() ? "timeout" : r.error());
  }
  (void)st->CloseWrite();
  if (std::memcmp(in, out, sizeof in) != 0) {
    st->Reset();
    co_return Fail("ping: wrong reply");
  }
  co_return rtt;
}

}  // namespace qb::p2p
