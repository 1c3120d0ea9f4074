// The circuit relay v2 client: reservations kept and refreshed, circuits
// dialled through relays, and the stop protocol for circuits to us.
#include "p2p/host_impl.h"

namespace qb::p2p {

Task<Result<std::shared_ptr<MuxedStream>>> Host::Impl::RelayStream(const PeerId& relay, const Multiaddr& relay_addr,
                                                                   std::string_view protocol, Deadline& dl) {
  std::vector<Multiaddr> addrs;
  if (!relay_addr.empty()) addrs.push_back(relay_addr);
  if (auto st = co_await ConnectTask(relay, addrs, dl); !st) co_return Wrap("connect to relay", st.error());
  auto session = PickConn(relay);
  if (!session) co_return Fail("connect to relay: no connection");
  auto ys = session->OpenStream();
  if (!ys) co_return std::unexpected(ys.error());
  auto st = *ys;
  dl.OnExpire([st] { st->Reset(); });
  const std::vector<std::string> protos{std::string(protocol)};
  auto sel = co_await SelectProtocol(*st, protos);
  dl.Clear();
  if (!sel) {
    st->Reset();
    co_return Fail(dl.Expired() ? "timeout" : sel.error());
  }
  co_return st;
}

Task<Result<std::shared_ptr<MuxedSession>>> Host::Impl::DialCircuit(PeerId peer, CircuitAddr c, Deadline& dl) {
  auto hop = co_await RelayStream(c.relay, c.relay_addr, kRelayHopProtocol, dl);
  if (!hop) co_return std::unexpected(hop.error());
  auto st = *hop;
  dl.OnExpire([st] { st->Reset(); });
  auto limit = co_await HopConnect(*st, peer);
  dl.Clear();
  if (!limit) {
    st->Reset();
    co_return std::unexpected(dl.Expired() ? std::string("timeout") : limit.error());
  }
  auto raw = std::make_unique<RelayedByteStream>(ex(), st);
  co_return co_await UpgradeOutbound(std::move(raw), peer, dl, true);
}

Task<void> Host::Impl::ServeStop(PeerId relay, std::shared_ptr<MuxedStream> st) {
  Deadline dl(ex(), kRelayedUpgradeLimit);
  dl.OnExpire([st] { st->Reset(); });
  auto req = co_await StopAccept(*st);
  dl.Clear();
  if (!req) {
    st->Reset();
    Logf("p2p: relayed connection through {} refused: {}", relay.ToString(), req.error());
    co_return;
  }
  auto raw = std::make_unique<RelayedByteStream>(ex(), st);
  // The relay names the initiator; the Noise handshake must prove it.
  auto session = co_await UpgradeOutbound(std::move(raw), req->initiator, dl, false);
  if (!session) {
    st->Reset();
    Logf("p2p: relayed connection from {} failed: {}", req->initiator.ToString(), session.error());
    co_return;
  }
  if (io_closed) {
    (*session)->Close("host closed");
    co_return;
  }
  const Multiaddr relay_addr = RemoteOf(st->session()).WithoutPeerId();
  AddConn(req->initiator, *session, CircuitRemote(relay_addr, relay, req->initiator), false, true);
  // We are the side a relayed connection reached: we start the upgrade.
  if (opts.hole_punching && !HasDirectConn(req->initiator))
    asio::co_spawn(io, punch.Initiate(req->initiator, *session), asio::detached);
}

Task<Result<RelayReservation>> Host::Impl::ReserveTask(PeerId relay, Multiaddr relay_addr, Deadline& dl) {
  if (!opts.relay_transport) co_return Fail("relay transport is off");
  if (relay == id) co_return Fail("cannot reserve with self");
  auto hop = co_await RelayStream(relay, relay_addr, kRelayHopProtocol, dl);
  if (!hop) co_return std::unexpected(hop.error());
  auto st = *hop;
  dl.OnExpire([st] { st->Reset(); });
  auto reply = co_await HopReserve(*st);
  dl.Clear();
  if (!reply) {
    st->Reset();
    co_return std::unexpected(dl.Expired() ? std::string("timeout") : reply.error());
  }
  (void)st->CloseWrite();
  RelayReservation out;
  out.relay = relay;
  out.expire = static_cast<int64_t>(reply->reservation.expire);
  for (const auto& a : reply->reservation.addrs) {
    if (IsCircuitAddr(a)) continue;
    if (auto pid = a.PeerIdBytes(); pid && *pid != relay.Raw()) continue;
    Multiaddr m = a.WithoutPeerId().With({Proto::kP2p, relay.Raw()}).With({Proto::kP2pCircuit, {}});
    if (std::find(out.addrs.begin(), out.addrs.end(), m) == out.addrs.end()) out.addrs.push_back(m);
  }
  if (out.addrs.empty()) {
    // The relay named no address: the one we reached it on serves.
    Multiaddr via = relay_addr;
    if (auto it = conns.find(relay); it != conns.end())
      for (auto& c : it->second)
        if (via.empty() && c.outbound) via = c.remote;
    out.addrs.push_back(via.WithoutPeerId().With({Proto::kP2p, relay.Raw()}).With({Proto::kP2pCircuit, {}}));
  }
  {
    std::lock_guard lock(addr_mu);
    relay_addrs[relay] = out.addrs;
  }
  auto& state = reservations[relay];
  if (!state) {
    state = std::make_shared<ReservationState>(ex());
    state->addr = relay_addr.WithoutPeerId();
    asio::co_spawn(io, RefreshLoop(relay, state, out.expire), asio::detached);
  }
  co_return out;
}

Task<void> Host::Impl::RefreshLoop(PeerId relay, std::shared_ptr<ReservationState> state, int64_t expire) {
  asio::steady_timer t(io);
  auto backoff = 5s;
  for (;;) {
    const int64_t left = expire - UnixNow();
    const auto wait =
        left > 240 ? std::chrono::seconds(left - 120) : std::chrono::seconds(std::max<int64_t>(1, left / 2));
    // Renewal time and the relay connection closing race; the first wins.
    auto timer = std::make_shared<asio::steady_timer>(io, wait);
    asio::co_spawn(io, WakeAfter(timer, state), asio::detached);
    co_await state->wake.Wait();
    timer->cancel();
    for (;;) {
      if (io_closed) co_return;
      Deadline dl(ex(), 30s);
      auto r = co_await ReserveTask(relay, state->addr, dl);
      if (r) {
        expire = r->expire;
        backoff = 5s;
        break;
      }
      {
        std::lock_guard lock(addr_mu);
        relay_addrs.erase(relay);
      }
      Logf("p2p: relay reservation with {} failed: {}", relay.ToString(), r.error());
      if (relay_slots->Learned(relay)) {
        // A learned relay is not worth waiting for: its slot goes to the
        // next candidate, and identify may offer it again later.
        if (auto it = reservations.find(relay); it != reservations.end() && it->second == state) reservations.erase(it);
        relay_slots->Lost(relay);
        ReserveLearned();
        co_return;
      }
      t.expires_after(backoff);
      co_await t.async_wait(kNoThrow);
      backoff = std::min<std::chrono::seconds>(backoff * 2, 60s);
    }
  }
}

void Host::Impl::ReserveLearned() {
  if (io_closed) return;
  for (const PeerId& relay : relay_slots->Take()) {
    Logf("p2p: relay {} learned from identify, reserving", relay.ToString());
    asio::co_spawn(io, LearnedReservation(relay), asio::detached);
  }
}

Task<void> Host::Impl::LearnedReservation(PeerId relay) {
  // The address we dialled it on serves for renewals; without one the
  // peer store's addresses do.
  Multiaddr addr;
  if (auto it = conns.find(relay); it != conns.end())
    for (const auto& c : it->second)
      if (addr.empty() && c.outbound && !c.limited) addr = c.remote.WithoutPeerId();
  Deadline dl(ex(), 30s);
  auto r = co_await ReserveTask(relay, addr, dl);
  if (r) {
    Logf("p2p: relay reservation with {} held (learned), {} circuit address(es)", relay.ToString(), r->addrs.size());
    co_return;  // the refresh loop takes over
  }
  Logf("p2p: relay reservation with {} failed: {}", relay.ToString(), r.error());
  relay_slots->Refused(relay);
  ReserveLearned();
}

Task<void> Host::Impl::FirstReservation(Multiaddr relay_addr) {
  auto relay = PeerId::FromBytes(*relay_addr.PeerIdBytes());
  if (!relay) co_return;
  auto backoff = 5s;
  asio::steady_timer t(io);
  while (!io_closed) {
    Deadline dl(ex(), 30s);
    auto r = co_await ReserveTask(*relay, relay_addr.WithoutPeerId(), dl);
    if (r) co_return;  // the refresh loop takes over
    Logf("p2p: relay reservation with {} failed: {}", relay->ToString(), r.error());
    t.expires_after(backoff);
    co_await t.async_wait(kNoThrow);
    backoff = std::min<std::chrono::seconds>(backoff * 2, 60s);
  }
}

}  // namespace qb::p2p
