// The connection table and dialling: every address of a peer ranked and
// tried concurrently, TCP and QUIC upgrades, and what hole punching asks for.
#include "p2p/host_impl.h"

namespace qb::p2p {

// Keeps the table of live connections and fills it by dialling. NewStreamTask asks OpenStreamTask
// for a stream, which has ConnectTask reuse a connection or race one DialAttempt per address; the
// winner enters the table through AddConn, as do hole-punched connections through AddDirect. A TCP
// dial must pass through UpgradeOutbound before it counts as a session, while QUIC comes up
// already secured and multiplexed. The coroutines share conns, dials and runs without a lock
// because they run on the io thread, so a check and the change it guards must not have a co_await
// between them.
void Host::Impl::AddConn(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote,
                         bool outbound, bool limited) {
  if (!outbound) {
    // Connections we dial are ours to bound; the ones that arrive are not.
    size_t of_peer = 0;
    // Both counts include connections we dialled, though only an arriving one is turned away: with
    // the default of 3, two dialled and one accepted make the next arrival fail.
    if (auto it = conns.find(peer); it != conns.end()) of_peer = it->second.size();
    if (conn_count >= opts.limits.max_conns || of_peer >= opts.limits.max_conns_per_peer) {
      session->Close("connection limit");
      std::lock_guard lock(mu);
      ++refused;
      return;
    }
  }
  ++conn_count;
  conns[peer].push_back(Conn{session, remote, outbound, limited});
  // Only an address we reached directly is worth dialling again; an inbound connection usually
  // shows the peer's temporary source port.
  if (outbound && !limited) peers->AddAddrs(peer, {remote}, kConnectedAddrTtl);
  // Used only to recognise the session when it closes. Capturing the shared_ptr in the session's
  // own callback could keep the session alive for good.
  MuxedSession* raw = session.get();
  session->Start(
      [this, peer](std::shared_ptr<MuxedStream> st) {
        asio::co_spawn(io, InboundStream(peer, std::move(st)), asio::detached);
      },
      [this, peer, raw](const Error& why) {
        auto it = conns.find(peer);
        if (it == conns.end()) return;
        // Subtracts what was really removed, so a session no longer in the table cannot push
        // conn_count below the truth.
        conn_count -= std::erase_if(it->second, [&](const Conn& c) { return c.session.get() == raw; });
        if (it->second.empty()) {
          conns.erase(it);
          strikes.erase(peer);
        }
        relay->ConnectionClosed(peer);
        const bool ordinary = why.code == ErrorCode::kEndOfStream || why.code == ErrorCode::kClosed;
        if (!io_closed && !ordinary) Logf("p2p: connection to {} closed: {}", peer.ToString(), why.text);
      });
  asio::co_spawn(io, identify.Request(peer, session, limited), asio::detached);
}

// Uses the first listener that matches the family and can reach the target: one bound to loopback
// serves only loopback targets, one bound to a specific outside address only the others, and an
// unspecified one both.
bool Host::Impl::BindToListenPort(tcp::socket& sock, const tcp::endpoint& ep) {
  if (!opts.hole_punching) return false;
  for (const auto& acc : acceptors) {
    asio::error_code ec;
    const auto local = acc->local_endpoint(ec);
    if (ec || local.address().is_v6() != ep.address().is_v6()) continue;
    if (local.address().is_loopback() != ep.address().is_loopback() && !local.address().is_unspecified()) continue;
    sock.open(ep.protocol(), ec);
    // Both options have to be set before bind, since the listener already holds this port.
    if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) sock.set_option(ReusePort(true), ec);
    if (!ec) sock.bind(local, ec);
    if (!ec) return true;
    // A closed socket lets async_connect open it afresh on a port the system picks.
    sock.close(ec);
    break;
  }
  return false;
}

Task<Result<std::unique_ptr<TcpByteStream>>> Host::Impl::DialTcp(const tcp::endpoint& ep, Deadline& dl,
                                                                 bool* from_listen_port, bool allow_reuse) {
  // The first pass may leave from the listen port, the second never does. With allow_reuse false
  // the first pass is already unbound and returns, so there is one dial only.
  for (bool reuse : {allow_reuse, false}) {
    auto raw = std::make_unique<TcpByteStream>(tcp::socket(io));
    const bool bound = reuse && BindToListenPort(raw->socket(), ep);
    *from_listen_port = bound;
    TcpByteStream* rawp = raw.get();
    // The action holds a bare pointer, so it must be cleared before raw is destroyed, which
    // happens on the next pass or on a failure.
    dl.OnExpire([rawp] { rawp->Abort(); });
    auto res = co_await raw->socket().async_connect(ep, kNoThrow);
    dl.Clear();
    asio::error_code ec = std::get<0>(res);
    // Tested before ec, because the abort on expiry also surfaces as a connect error and would
    // hide the real reason.
    if (dl.Expired()) co_return Fail("timeout");
    // The 4-tuple from our listen port may be taken (the peer dialled us
    // from its own at the same time): dial again from any port.
    if (bound && (ec == asio::error::address_in_use || ec.value() == EADDRNOTAVAIL)) continue;
    if (ec) co_return Fail(ec.message());
    raw->socket().set_option(tcp::no_delay(true), ec);
    co_return raw;
  }
  co_return Fail("no usable source port");
}

Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::DialAddrSteps(const PeerId& peer, const Multiaddr& addr,
                                                                      Deadline& dl) {
  if (auto qep = QuicEndpointOf(addr)) {
    // UDP sends nothing back when there is no route; connecting a socket
    // asks the kernel at once ("Network is unreachable").
    {
      asio::ip::udp::socket probe(io);
      asio::error_code ec;
      probe.open(qep->protocol(), ec);
      if (!ec) probe.connect(*qep, ec);
      if (ec) co_return Fail(ec.message());
    }
    if (auto t = QuicTls(); !t) co_return std::unexpected(t.error());
    auto c = co_await QuicEndpoint::Dial(ex(), *qep, quic_tls, peer, dl);
    if (!c) co_return std::unexpected(c.error());
    co_return std::shared_ptr<MuxedSession>(*c);
  }
  auto ep = TcpEndpointOf(addr);
  if (!ep) co_return std::unexpected(ep.error());
  bool from_listen_port = false;
  auto raw = co_await DialTcp(*ep, dl, &from_listen_port);
  if (!raw) co_return std::unexpected(raw.error());
  auto session = co_await UpgradeOutbound(std::move(*raw), peer, dl, true);
  // A retry makes sense only if the listen port was used and time is left. It runs under the same
  // deadline, so it gets just the remainder of the attempt's limit.
  if (session || !from_listen_port || dl.Expired()) co_return session;
  // Both sides dialling from their listen ports at once meet in one TCP
  // connection (simultaneous open) where both act as initiator and the
  // handshake fails: dial again from any port.
  raw = co_await DialTcp(*ep, dl, &from_listen_port, false);
  if (!raw) co_return std::unexpected(raw.error());
  co_return co_await UpgradeOutbound(std::move(*raw), peer, dl, true);
}

Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::UpgradeOutbound(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                        Deadline& dl, bool initiator) {
  // Stays valid while ownership moves on into the secure connection, since moving a unique_ptr
  // leaves the object where it is.
  TcpByteStream* rawp = raw.get();
  dl.OnExpire([rawp] { rawp->Abort(); });
  Result<std::shared_ptr<MuxedSession>> r = Fail("not upgraded");
  if (initiator) {
    r = co_await UpgradeAsInitiator(std::move(raw), peer, dl);
  } else {
    r = co_await UpgradeAsResponder(std::move(raw), peer, dl);
  }
  // Without this a deadline running out later would abort a connection that is already in use.
  dl.Clear();
  co_return r;
}

// Mirrors UpgradeAsInitiator step for step: agree on Noise in the clear, run the handshake, then
// agree on Yamux inside the encrypted channel. The two ends must take opposite roles, or both wait
// or both propose.
Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::UpgradeAsResponder(std::unique_ptr<TcpByteStream> raw,
                                                                           PeerId peer, Deadline& dl) {
  auto sel = co_await HandleProtocolSelect(*raw, [](std::string_view p) { return p == kNoiseProtocol; });
  if (!sel) co_return std::unexpected(dl.Expired() ? std::string("timeout") : sel.error());
  auto secure = co_await SecureConn::Handshake(std::move(raw), false, key, peer);
  if (!secure) co_return std::unexpected(dl.Expired() ? std::string("timeout") : secure.error());
  auto mux = co_await HandleProtocolSelect(**secure, [](std::string_view p) { return p == kYamuxProtocol; });
  if (!mux) co_return std::unexpected(dl.Expired() ? std::string("timeout") : mux.error());
  // The deadline may have aborted the socket just as the last step succeeded; such a session must
  // not be handed out.
  if (dl.Expired()) co_return Fail("timeout");
  co_return MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), false, YamuxOpts()));
}

Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::UpgradeAsInitiator(std::unique_ptr<TcpByteStream> raw,
                                                                           PeerId peer, Deadline& dl) {
  const std::vector<std::string> noise{std::string(kNoiseProtocol)};
  auto sel = co_await SelectProtocol(*raw, noise);
  if (!sel) co_return std::unexpected(dl.Expired() ? std::string("timeout") : sel.error());
  auto secure = co_await SecureConn::Handshake(std::move(raw), true, key, peer);
  if (!secure) co_return std::unexpected(dl.Expired() ? std::string("timeout") : secure.error());
  const std::vector<std::string> yamux{std::string(kYamuxProtocol)};
  auto mux = co_await SelectProtocol(**secure, yamux);
  if (!mux) co_return std::unexpected(dl.Expired() ? std::string("timeout") : mux.error());
  if (dl.Expired()) co_return Fail("timeout");
  // The role given to Yamux follows the handshake role, because it decides which stream ids each
  // end may use.
  co_return MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), true, YamuxOpts()));
}

// Takes its arguments by value or shared_ptr because it runs detached, beyond the loop pass that
// spawned it.
Task<void> Host::Impl::DialAttempt(std::shared_ptr<DialRun> run, std::shared_ptr<Deadline> adl, PeerId peer,
                                   Multiaddr target, std::optional<CircuitAddr> circuit) {
  Result<std::shared_ptr<MuxedSession>> r = Fail("not dialled");
  if (circuit) {
    r = co_await relay->DialCircuit(peer, *circuit, *adl);
  } else {
    r = co_await DialAddr(peer, target, *adl);
  }
  adl->Clear();
  // Nothing suspends between this test and the assignment, so two attempts finishing together
  // cannot both win; the later one closes its session.
  if (r && !run->winner && !run->cancelled && !io_closed) {
    run->winner = *r;
    run->used = target;
    run->limited = circuit.has_value();
  } else if (r) {
    (*r)->Close("dial cancelled");
  } else if (!run->winner) {
    run->errors.push_back(target.ToString() + ": " + r.error());
  }
  // Comes last, since ConnectTask takes a count of zero to mean that no attempt will touch the run
  // again.
  --run->in_flight;
  run->wake.Notify();
}

Task<Status> Host::Impl::ConnectTask(PeerId peer, std::vector<Multiaddr> given, Deadline& dl) {
  if (peer == id) co_return Fail("cannot dial self");
  if (io_closed) co_return Fail("host closed");
  // Looks again after each wait: if the other dial succeeded its connection is found here, and if
  // it failed its entry is gone and this caller dials with its own addresses.
  for (;;) {
    if (PickConn(peer)) co_return Status{};
    auto it = dials.find(peer);
    if (it == dials.end()) break;
    // Another dial to this peer is under way: wait for it rather than race it.
    auto d = it->second;
    dl.OnExpire([d] { d->done.Notify(); });
    co_await d->done.Wait();
    dl.Clear();
    if (dl.Expired()) co_return Fail("timeout");
  }
  std::vector<Multiaddr> targets;
  std::vector<std::optional<CircuitAddr>> circuits;  // parallel to targets
  std::vector<Multiaddr> known = given;
  for (auto& a : peers->Addrs(peer)) known.push_back(std::move(a));
  for (const auto& a : known) {
    if (IsCircuitAddr(a)) {
      auto c = ParseCircuitAddr(a);
      // Skips circuits that end at another peer, and those whose relay is the peer itself or this
      // host.
      if (!opts.relay_transport || !c || (c->target && *c->target != peer) || c->relay == peer || c->relay == id)
        continue;
      if (std::none_of(circuits.begin(), circuits.end(), [&](const std::optional<CircuitAddr>& o) {
            return o && o->relay == c->relay && o->relay_addr == c->relay_addr;
          })) {
        targets.push_back(RelayClient::CircuitRemote(c->relay_addr, c->relay, peer));
        circuits.push_back(*c);
      }
      continue;
    }
    if (auto pid = a.PeerIdBytes(); pid && *pid != peer.Raw()) continue;  // someone else's address
    // Dropping the peer id makes the same address with and without it one target.
    const Multiaddr plain = a.WithoutPeerId();
    if (!TcpEndpointOf(plain) && !IsQuicAddr(plain)) continue;
    if (std::find(targets.begin(), targets.end(), plain) == targets.end()) {
      targets.push_back(plain);
      // An empty entry keeps both vectors in step, as the plan's index is used for both.
      circuits.emplace_back();
    }
  }
  const auto plan = RankDials(targets);
  if (plan.empty()) co_return Fail("no addresses");
  auto dial = std::make_shared<Dial>(ex());
  // No co_await lies between the lookup above and this line, so a peer has at most one dial under
  // way.
  dials[peer] = dial;
  auto run = std::make_shared<DialRun>(ex());
  runs.push_back(run);
  dl.OnExpire([run] { run->Cancel(); });
  const auto start = std::chrono::steady_clock::now();
  auto timer = std::make_shared<asio::steady_timer>(io);
  size_t next = 0;
  while (!run->winner && !run->cancelled && !io_closed) {
    // Delays count from the start of the run. With delays of 0, 250 and 500 ms and a first failure
    // at 40 ms, the second address starts at 40 ms, and the third still waits for 500 ms unless
    // the second fails too.
    while (next < plan.size() &&
           (run->in_flight == 0 || std::chrono::steady_clock::now() - start >= plan[next].delay)) {
      const auto& p = plan[next++];
      auto adl = std::make_shared<Deadline>(ex(), p.relayed ? kRelayedAttemptLimit : kDirectAttemptLimit);
      run->attempts.push_back(adl);
      ++run->in_flight;
      asio::co_spawn(io, DialAttempt(run, adl, peer, targets[p.index], circuits[p.index]), asio::detached);
    }
    if (run->in_flight == 0) break;  // every address failed
    if (next < plan.size()) {
      timer->expires_at(start + plan[next].delay);
      timer->async_wait([run](const asio::error_code& ec) {
        if (!ec) run->wake.Notify();
      });
    }
    co_await run->wake.Wait();
    timer->cancel();
  }
  dl.Clear();
  const bool won = run->winner && !io_closed;
  // The connection must be in the table before the dial's entry goes and its waiters wake, or they
  // would find neither and dial again.
  if (won) AddConn(peer, run->winner, run->used, true, run->limited);
  dials.erase(peer);
  dial->done.Notify();
  // The losers close their sockets and streams before we return.
  run->Cancel();
  while (run->in_flight > 0) co_await run->wake.Wait();
  std::erase(runs, run);
  if (won) co_return Status{};
  // The host closed with a winner in hand; it never entered the table, so it has to be closed
  // here.
  if (run->winner) run->winner->Close("host closed");
  if (io_closed) co_return Fail("host closed");
  // Addresses from next onwards were never started, yet the error still names them.
  for (size_t k = next; k < plan.size(); ++k) run->errors.push_back(targets[plan[k].index].ToString() + ": not tried");
  std::string all;
  for (const auto& e : run->errors) all += (all.empty() ? "" : "; ") + e;
  co_return Fail(dl.Expired() ? "timeout (" + all + ")" : all);
}

std::vector<Multiaddr> Host::Impl::HolePunchAddrs() {
  std::vector<Multiaddr> all = observed;
  {
    // Only mapped_addrs needs the lock: observed belongs to the io thread and addrs is fixed
    // before that thread starts.
    std::lock_guard lock(addr_mu);
    for (const auto& a : mapped_addrs) all.push_back(a);
  }
  for (const auto& a : addrs) all.push_back(a);
  return HolePunchCandidates(all);
}

Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::DialDirect(PeerId peer, Multiaddr a, Deadline& dl,
                                                                   bool initiator) {
  auto ep = TcpEndpointOf(a);
  if (!ep) co_return std::unexpected(ep.error());
  bool from_listen_port = false;  // hole punching: the roles are set, no retry
  auto raw = co_await DialTcp(*ep, dl, &from_listen_port);
  if (!raw) co_return std::unexpected(raw.error());
  // When both sides dial at once into one TCP connection, the handshake works only if the two
  // callers pass opposite values of initiator.
  co_return co_await UpgradeOutbound(std::move(*raw), peer, dl, initiator);
}

void Host::Impl::AddDirect(const PeerId& peer, std::shared_ptr<MuxedSession> s, const Multiaddr& addr) {
  if (io_closed) {
    s->Close("host closed");
    return;
  }
  // Passing outbound as true exempts the connection from the inbound limits and stores its address
  // for later dials.
  AddConn(peer, std::move(s), addr, true);
  Logf("p2p: direct connection to {} through hole punching at {}", peer.ToString(), addr.ToString());
}

Task<Result<std::shared_ptr<MuxedStream>>> Host::Impl::OpenStreamTask(PeerId peer, Deadline& dl) {
  if (auto st = co_await ConnectTask(peer, {}, dl); !st) co_return std::unexpected(st.error());
  // The new connection may already have closed while ConnectTask waited for the losing attempts to
  // end.
  auto session = PickConn(peer);
  if (!session) co_return Fail("no connection");
  co_return session->OpenStream();
}

Task<Result<std::shared_ptr<MuxedStream>>> Host::Impl::NewStreamTask(PeerId peer, std::string protocol, Deadline& dl) {
  auto ys = co_await OpenStreamTask(peer, dl);
  if (!ys) co_return std::unexpected(ys.error());
  auto stream = *ys;
  // The reset makes a pending negotiation fail, which is how the deadline ends the wait below; it
  // must be cleared before the stream goes to the caller.
  dl.OnExpire([stream] { stream->Reset(); });
  const std::vector<std::string> protos{protocol};
  auto sel = co_await SelectProtocol(*stream, protos);
  dl.Clear();
  if (!sel) {
    stream->Reset();
    co_return Fail(dl.Expired() ? "timeout" : sel.error());
  }
  co_return stream;
}

}  // namespace qb::p2p
