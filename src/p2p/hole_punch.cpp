/*
 * Runs both ends of the exchange that turns a relayed connection into a direct one. Initiate
 * measures the round trip and delays its dial by half of it, Serve dials as soon as SYNC arrives,
 * and both pass the addresses they received to DialRace. The coroutines share their state without
 * locks because they run on the host's I/O thread. A round's deadline covers only its messages and
 * is cleared before dialling, where each address has its own limit.
 */
#include "p2p/hole_punch.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/log.h"
#include "p2p/mux/multistream.h"
#include "p2p/protocols/dcutr.h"
#include "p2p/transport/delimited.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

// Each address has its own clock and the dials run side by side, so more addresses do not lengthen
// a race.
constexpr auto kHolePunchDialLimit = 5s;
constexpr auto kDcutrRoundLimit = 15s;

}  // namespace

// Dials every address at once; the first connection upgraded wins and
// later ones are closed. `initiator` is our handshake role.
Task<Result<std::pair<std::shared_ptr<MuxedSession>, Multiaddr>>> HolePuncher::DialRace(PeerId peer,
                                                                                    std::vector<Multiaddr> targets,
                                                                                    bool initiator) {
  // Held by shared_ptr because DialRace returns at the first winner while slower dials are still
  // running and will write here.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : done(ex) {}
    Signal done;
    size_t pending = 0;
    std::shared_ptr<MuxedSession> winner;
    Multiaddr addr;
    std::string last = "no addresses";
  };
  auto race = std::make_shared<Race>(host_.Executor());
  // The full count is set before any dial starts, so an early failure cannot bring it to zero
  // while others are still to be launched.
  race->pending = targets.size();
  for (const auto& a : targets) {
    // The lambda captures nothing: parameters are copied into the coroutine frame, while captures
    // would die with the lambda at the end of this loop pass.
    auto one = [](HolePuncher* self, std::shared_ptr<Race> race, PeerId peer, Multiaddr a, bool initiator) -> Task<void> {
      Deadline dl(self->host_.Executor(), kHolePunchDialLimit);
      auto r = co_await self->host_.DialDirect(peer, a, dl, initiator);
      dl.Clear();
      // Nothing suspends between this test and the assignment, so only one dial can become the
      // winner.
      if (r && !race->winner) {
        race->winner = *r;
        race->addr = a;
      } else if (r) {
        (*r)->Close("duplicate connection");
      } else {
        race->last = a.ToString() + ": " + r.error();
      }
      --race->pending;
      race->done.Notify();
    };
    asio::co_spawn(host_.Executor(), one(this, race, peer, a, initiator), asio::detached);
  }
  while (!race->winner && race->pending > 0) co_await race->done.Wait();
  // With three targets, two failures take pending from 3 to 1, and a success then ends the wait.
  // Without a winner, only the failure that came last is reported.
  if (!race->winner) co_return Fail(race->last);
  co_return std::make_pair(race->winner, race->addr);
}


// The side a relayed connection reached opens the DCUtR stream: CONNECT
// both ways timing the round trip, SYNC, then after half the round trip
// it dials as the handshake initiator while the other side dials at once.
Task<void> HolePuncher::Initiate(PeerId peer, std::shared_ptr<MuxedSession> relayed) {
  auto ys = relayed->OpenStream();
  if (!ys) co_return;
  auto st = *ys;
  Deadline dl(host_.Executor(), kDcutrRoundLimit);
  // The reset makes the pending read or write fail, which is how a timeout gets the coroutine
  // moving again.
  dl.OnExpire([st] { st->Reset(); });
  const std::vector<std::string> protos{std::string(kDcutrProtocol)};
  if (auto sel = co_await SelectProtocol(*st, protos); !sel) {
    dl.Clear();
    st->Reset();
    co_return;
  }
  dl.Clear();
  std::string last;
  for (int attempt = 0; attempt < kDcutrAttempts && !host_.Closing(); ++attempt) {
    // The peer's own dial may have connected us since the last attempt.
    if (host_.HasDirectConn(peer)) break;
    Deadline round(host_.Executor(), kDcutrRoundLimit);
    round.OnExpire([st] { st->Reset(); });
    HolePunchMessage connect{HolePunchType::kConnect, host_.HolePunchAddrs()};
    // Taken before the write, so the measured time spans our CONNECT going out and theirs coming
    // back.
    const auto t0 = std::chrono::steady_clock::now();
    if (auto w = co_await WriteDelimitedMsg(*st, EncodeHolePunch(connect)); !w) {
      last = w.error();
      break;
    }
    auto in = co_await ReadDelimitedMsg(*st, kDcutrMaxMessage);
    const auto rtt = std::chrono::steady_clock::now() - t0;
    if (!in) {
      last = in.error();
      break;
    }
    auto theirs = DecodeHolePunch(*in);
    if (!theirs || theirs->type != HolePunchType::kConnect) {
      last = theirs ? "unexpected message" : theirs.error();
      break;
    }
    if (auto w = co_await WriteDelimitedMsg(*st, EncodeHolePunch({HolePunchType::kSync, {}})); !w) {
      last = w.error();
      break;
    }
    round.Clear();
    asio::steady_timer t(host_.Executor());
    // SYNC needs about half a round trip to arrive: with 80 ms measured we wait 40 ms, and both
    // sides dial at nearly the same time.
    t.expires_after(rtt / 2);
    co_await t.async_wait(kNoThrow);
    if (theirs->obs_addrs.empty()) {
      last = "peer has no direct addresses";
      break;
    }
    auto r = co_await DialRace(peer, theirs->obs_addrs, true);
    // Checked again because another direct connection may have appeared while the race was
    // suspended.
    if (r && !host_.HasDirectConn(peer)) {
      host_.AddDirect(peer, r->first, r->second);
    } else if (r) {
      r->first->Close("duplicate connection");
    }
    if (host_.HasDirectConn(peer)) break;
    last = r ? "" : r.error();
  }
  if (!host_.HasDirectConn(peer) && !host_.Closing()) Logf("p2p: hole punching to {} failed: {}", peer.ToString(), last);
  (void)st->CloseWrite();
}

// The dialling side of a relayed connection answers DCUtR: CONNECT with
// our addresses, and on SYNC it dials at once as the handshake responder.
Task<void> HolePuncher::Serve(PeerId peer, std::shared_ptr<MuxedStream> st) {
  for (int attempt = 0; attempt < kDcutrAttempts && !host_.Closing(); ++attempt) {
    // The clock also covers waiting for the next CONNECT, which the other side sends only after
    // its own race has ended.
    Deadline round(host_.Executor(), kDcutrRoundLimit);
    round.OnExpire([st] { st->Reset(); });
    auto in = co_await ReadDelimitedMsg(*st, kDcutrMaxMessage);
    if (!in) break;  // the other side is done (EOF) or gave up
    auto theirs = DecodeHolePunch(*in);
    if (!theirs || theirs->type != HolePunchType::kConnect) break;
    HolePunchMessage connect{HolePunchType::kConnect, host_.HolePunchAddrs()};
    if (auto w = co_await WriteDelimitedMsg(*st, EncodeHolePunch(connect)); !w) break;
    auto sync = co_await ReadDelimitedMsg(*st, kDcutrMaxMessage);
    if (!sync) break;
    auto sm = DecodeHolePunch(*sync);
    if (!sm || sm->type != HolePunchType::kSync) break;
    // Left running, the deadline could reset the stream during the dial, and the next round needs
    // it.
    round.Clear();
    // The initiator decides whether another round follows, so this goes back to reading; its
    // closing the stream ends the loop.
    if (theirs->obs_addrs.empty() || host_.HasDirectConn(peer)) continue;
    auto r = co_await DialRace(peer, theirs->obs_addrs, false);
    if (r && !host_.HasDirectConn(peer)) {
      host_.AddDirect(peer, r->first, r->second);
    } else if (r) {
      r->first->Close("duplicate connection");
    }
  }
  (void)st->CloseWrite();
}

}  // namespace qb::p2p
