/*
 * Holds reservations on relays so that peers can reach this host through them, and dials and
 * accepts the relayed connections. Named relays are tried from Start until Reserve succeeds;
 * others come in through Consider, and slots_ decides which of them to try. The first successful
 * Reserve for a relay starts its RefreshLoop, which renews by calling Reserve again. In both
 * directions a circuit is a stream to the relay, wrapped as a byte stream and upgraded to a
 * session by the host. mu_ guards circuits_; reservations_ and slots_ are used without it.
 */
#include "p2p/relay_client.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/log.h"
#include "p2p/protocols/relay_stream.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

constexpr auto kReserveLimit = 30s;
constexpr auto kRelayedUpgradeLimit = 15s;

// Any peer ID on the address is stripped first so that the relay's ID appears once: address A,
// with or without one, becomes A/p2p/R/p2p-circuit for relay R.
Multiaddr CircuitVia(const Multiaddr& relay_addr, const PeerId& relay) {
  return relay_addr.WithoutPeerId().With({Proto::kP2p, relay.Raw()}).With({Proto::kP2pCircuit, {}});
}

}  // namespace

namespace {

// Addresses without a readable peer ID are skipped, and several addresses of one relay yield a
// single ID.
std::unordered_set<PeerId> IdsOf(const std::vector<Multiaddr>& relays) {
  std::unordered_set<PeerId> ids;
  for (const auto& r : relays)
    if (auto pid = r.PeerIdBytes())
      if (auto id = PeerId::FromBytes(*pid)) ids.insert(*id);
  return ids;
}

}  // namespace

// slots_ is computed from the member named_, since the parameter has been moved from by then;
// named_ therefore has to be declared before slots_. Learning needs both `learn` and `enabled`.
RelayClient::RelayClient(RelayClientHost& host, PeerId self, std::vector<Multiaddr> named, bool enabled, bool learn,
                         size_t max_relays)
    : host_(host),
      self_(std::move(self)),
      enabled_(enabled),
      named_(std::move(named)),
      slots_(IdsOf(named_), learn && enabled, max_relays) {}

void RelayClient::Start() {
  // Reservations are made in the background; each keeps retrying.
  for (const auto& r : named_) asio::co_spawn(host_.Executor(), FirstReservation(r), asio::detached);
}

Task<Result<std::shared_ptr<MuxedSession>>> RelayClient::DialCircuit(PeerId peer, CircuitAddr c, Deadline& dl) {
  std::vector<Multiaddr> addrs;
  // With no address given, the list stays empty and finding one is left to the host.
  if (!c.relay_addr.empty()) addrs.push_back(c.relay_addr);
  auto hop = co_await host_.OpenStreamTo(c.relay, addrs, kRelayHopProtocol, dl);
  if (!hop) co_return std::unexpected(hop.error());
  auto st = *hop;
  // The handler holds its own reference to the stream, and the reset is meant to end an exchange
  // the relay never answers.
  dl.OnExpire([st] { st->Reset(); });
  auto limit = co_await HopConnect(*st, peer);
  dl.Clear();
  if (!limit) {
    st->Reset();
    co_return std::unexpected(dl.Expired() ? std::string("timeout") : limit.error());
  }
  auto raw = std::make_unique<RelayedByteStream>(host_.Executor(), st);
  // The last argument separates the two ends of a circuit: true here for the dialling side, false
  // in ServeStop.
  co_return co_await host_.UpgradeCircuit(std::move(raw), peer, dl, true);
}

Task<void> RelayClient::ServeStop(PeerId relay, std::shared_ptr<MuxedStream> st) {
  Deadline dl(host_.Executor(), kRelayedUpgradeLimit);
  dl.OnExpire([st] { st->Reset(); });
  auto req = co_await StopAccept(*st);
  dl.Clear();
  if (!req) {
    st->Reset();
    Logf("p2p: relayed connection through {} refused: {}", relay.ToString(), req.error());
    co_return;
  }
  auto raw = std::make_unique<RelayedByteStream>(host_.Executor(), st);
  // The relay names the initiator; the Noise handshake must prove it.
  auto session = co_await host_.UpgradeCircuit(std::move(raw), req->initiator, dl, false);
  if (!session) {
    st->Reset();
    Logf("p2p: relayed connection from {} failed: {}", req->initiator.ToString(), session.error());
    co_return;
  }
  // The host may have begun closing while the upgrade was suspended, so a session finished too
  // late is closed and not added.
  if (host_.Closing()) {
    (*session)->Close("host closed");
    co_return;
  }
  const Multiaddr relay_addr = host_.RemoteOfStream(*st).WithoutPeerId();
  host_.AddCircuit(req->initiator, *session, CircuitRemote(relay_addr, relay, req->initiator));
}

// Serves first requests and renewals alike. Each success replaces the relay's circuit addresses,
// and the returned expiry tells RefreshLoop when to renew.
Task<Result<RelayReservation>> RelayClient::Reserve(PeerId relay, Multiaddr relay_addr, Deadline& dl) {
  if (!enabled_) co_return Fail("relay transport is off");
  if (relay == self_) co_return Fail("cannot reserve with self");
  std::vector<Multiaddr> addrs;
  if (!relay_addr.empty()) addrs.push_back(relay_addr);
  auto hop = co_await host_.OpenStreamTo(relay, addrs, kRelayHopProtocol, dl);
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
    // Addresses that are circuits themselves or name another peer are dropped; one without a peer
    // ID is taken as the relay's own. The duplicate test works on the finished form, so an address
    // listed with and without the ID counts once.
    if (IsCircuitAddr(a)) continue;
    if (auto pid = a.PeerIdBytes(); pid && *pid != relay.Raw()) continue;
    Multiaddr m = CircuitVia(a, relay);
    if (std::find(out.addrs.begin(), out.addrs.end(), m) == out.addrs.end()) out.addrs.push_back(m);
  }
  if (out.addrs.empty()) {
    // The relay named no address: the one we reached it on serves.
    Multiaddr via = relay_addr;
    if (via.empty()) via = host_.DialledAddr(relay);
    out.addrs.push_back(CircuitVia(via, relay));
  }
  {
    std::lock_guard lock(mu_);
    // Assigning the whole list, instead of adding to it, removes addresses the relay no longer
    // names.
    circuits_[relay] = out.addrs;
  }
  // A relay seen for the first time gets a null entry here, and only then is a refresh loop
  // started. A renewal made by that loop finds the entry set, so one relay does not end up with
  // two loops.
  auto& state = reservations_[relay];
  if (!state) {
    state = std::make_shared<ReservationState>(host_.Executor());
    state->addr = relay_addr.WithoutPeerId();
    asio::co_spawn(host_.Executor(), RefreshLoop(relay, state, out.expire), asio::detached);
  }
  co_return out;
}

void RelayClient::ConnectionClosed(const PeerId& peer) {
  // Waking the loop makes it reserve again at once instead of waiting for the renewal time. Peers
  // without a reservation are ignored.
  if (auto r = reservations_.find(peer); r != reservations_.end()) r->second->wake.Notify();
}

Task<void> RelayClient::WakeAfter(std::shared_ptr<asio::steady_timer> t, std::shared_ptr<ReservationState> state) {
  auto [ec] = co_await t->async_wait(kNoThrow);
  // A cancelled wait completes with an error and notifies nobody, so a timer that lost the race
  // does not wake a later round.
  if (!ec) state->wake.Notify();
}

Task<void> RelayClient::RefreshLoop(PeerId relay, std::shared_ptr<ReservationState> state, int64_t expire) {
  asio::steady_timer t(host_.Executor());
  auto backoff = 5s;
  for (;;) {
    // Renewal comes 120 seconds before expiry, or halfway when little time is left: 3600 seconds
    // left wait 3480, 240 wait 120, and 1 or less waits the minimum of 1.
    const int64_t left = expire - UnixNow();
    const auto wait =
        left > 240 ? std::chrono::seconds(left - 120) : std::chrono::seconds(std::max<int64_t>(1, left / 2));
    // Renewal time and the relay connection closing race; the first wins.
    auto timer = std::make_shared<asio::steady_timer>(host_.Executor(), wait);
    asio::co_spawn(host_.Executor(), WakeAfter(timer, state), asio::detached);
    co_await state->wake.Wait();
    timer->cancel();
    // Repeats until a renewal succeeds, the host closes or a learned relay is given up. Every
    // attempt gets a fresh 30-second deadline.
    for (;;) {
      if (host_.Closing()) co_return;
      Deadline dl(host_.Executor(), kReserveLimit);
      auto r = co_await Reserve(relay, state->addr, dl);
      if (r) {
        expire = r->expire;
        backoff = 5s;
        break;
      }
      {
        // With the renewal failed, the relay's circuit addresses are withdrawn so that
        // CircuitAddrs and OnePerRelay stop returning them; a later success puts them back.
        std::lock_guard lock(mu_);
        circuits_.erase(relay);
      }
      Logf("p2p: relay reservation with {} failed: {}", relay.ToString(), r.error());
      if (slots_.Learned(relay)) {
        // A learned relay is not worth waiting for: its slot goes to the
        // next candidate, and identify may offer it again later.
        if (auto it = reservations_.find(relay); it != reservations_.end() && it->second == state)
          reservations_.erase(it);
        // The slot is given back before ReserveLearned runs, so that its Take can already count on
        // the free place.
        slots_.Lost(relay);
        ReserveLearned();
        co_return;
      }
      t.expires_after(backoff);
      co_await t.async_wait(kNoThrow);
      backoff = std::min<std::chrono::seconds>(backoff * 2, 60s);
    }
  }
}

void RelayClient::Consider(const PeerId& peer) {
  if (host_.Closing() || peer == self_) return;
  // slots_ is told whether a reservation entry exists for this peer, since a relay already held
  // needs no second request.
  slots_.Offer(peer, reservations_.contains(peer));
  ReserveLearned();
}

void RelayClient::ReserveLearned() {
  if (host_.Closing()) return;
  for (const PeerId& relay : slots_.Take()) {
    Logf("p2p: relay {} learned from identify, reserving", relay.ToString());
    asio::co_spawn(host_.Executor(), LearnedReservation(relay), asio::detached);
  }
}

Task<void> RelayClient::LearnedReservation(PeerId relay) {
  // The address we dialled it on serves for renewals; without one the
  // peer store's addresses do.
  Deadline dl(host_.Executor(), kReserveLimit);
  auto r = co_await Reserve(relay, host_.DialledAddr(relay), dl);
  if (r) {
    Logf("p2p: relay reservation with {} held (learned), {} circuit address(es)", relay.ToString(), r->addrs.size());
    co_return;  // the refresh loop takes over
  }
  Logf("p2p: relay reservation with {} failed: {}", relay.ToString(), r.error());
  // A learned relay gets one attempt, unlike a named one, which FirstReservation keeps retrying.
  // The refusal is recorded before the next candidate is sought.
  slots_.Refused(relay);
  ReserveLearned();
}

Task<void> RelayClient::FirstReservation(Multiaddr relay_addr) {
  auto relay = PeerId::FromBytes(*relay_addr.PeerIdBytes());
  if (!relay) co_return;
  auto backoff = 5s;
  asio::steady_timer t(host_.Executor());
  // Failed attempts are followed by pauses of 5, 10, 20 and 40 seconds, then 60 each time. Closing
  // is tested after every pause, so shutdown may go unnoticed for up to a minute.
  while (!host_.Closing()) {
    Deadline dl(host_.Executor(), kReserveLimit);
    auto r = co_await Reserve(*relay, relay_addr.WithoutPeerId(), dl);
    if (r) co_return;  // the refresh loop takes over
    Logf("p2p: relay reservation with {} failed: {}", relay->ToString(), r.error());
    t.expires_after(backoff);
    co_await t.async_wait(kNoThrow);
    backoff = std::min<std::chrono::seconds>(backoff * 2, 60s);
  }
}

std::vector<Multiaddr> RelayClient::CircuitAddrs() const {
  std::vector<Multiaddr> out;
  // The addresses are copied out under the lock, so the caller's list is unaffected by later
  // renewals.
  std::lock_guard lock(mu_);
  for (const auto& [relay, list] : circuits_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<Multiaddr> RelayClient::OnePerRelay() const {
  std::vector<Multiaddr> out;
  std::lock_guard lock(mu_);
  for (const auto& [relay, list] : circuits_)
    if (!list.empty()) out.push_back(list.front());
  // Each relay contributes the first address that passed the filter in Reserve, in the order the
  // relay named them.
  return out;
}

}  // namespace qb::p2p
