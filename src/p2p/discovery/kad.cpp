/*
 * Runs the client side of a Kademlia DHT over a Host: finding peers, finding providers and
 * announcing our own provider records. The public methods turn their timeout into a deadline and
 * call Impl::Lookup, which starts a Query thread per candidate; Query sends the request through
 * Call and Exchange and feeds the peers it names back into the shared LookupState. Spawn counts
 * the worker threads, while one watchdog thread cuts off requests past their deadline. Close
 * refuses new work, wakes running lookups, closes the connections in use and waits for the
 * threads, so the Host must stay alive until it returns.
 */
#include "p2p/discovery/kad.h"


#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/paths.h"
#include "p2p/error.h"
#include "p2p/discovery/kad_message.h"
#include "p2p/discovery/kad_routing.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// One request may take this long before its peer is given up on.
constexpr Duration kRpcTimeout = 10s;
// A dial cannot be interrupted from outside, so each is bounded on its own.
constexpr Duration kConnectTimeout = 15s;
// A single call's time limit is capped so that deadlines never overflow.
constexpr Duration kMaxCallTimeout = 24h;
constexpr int64_t kLearnedAddrTtl = 600;  // seconds
// Bounds the memory and sorting work that replies naming many peers can cause in one lookup.
constexpr size_t kMaxCandidates = 512;

constexpr std::string_view kErrClosed = "kad dht closed";
constexpr std::string_view kErrDeadline = "context deadline exceeded";
constexpr std::string_view kErrNoPeers = "failed to find any peer in table";
constexpr std::string_view kErrNotFound = "routing: not found";

TimePoint DeadlineAfter(Duration d) {
  // A negative timeout counts as zero, so the deadline has then already come.
  return SteadyClock::now() + std::clamp(d, Duration::zero(), kMaxCallTimeout);
}

std::vector<Multiaddr> ParseAddrs(const std::vector<Bytes>& raw) {
  std::vector<Multiaddr> out;
  for (const auto& b : raw) {
    // Unreadable addresses are skipped one by one, so the good ones beside them are kept.
    auto ma = Multiaddr::FromBytes(b);
    if (!ma) continue;
    Multiaddr bare = ma->WithoutPeerId();
    if (!bare.empty() && std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

void MergeAddrs(std::vector<Multiaddr>& into, const std::vector<Multiaddr>& more) {
  for (const auto& a : more)
    if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
}

// The state of one iterative lookup, shared with its request threads, which
// may outlive the call that started it.
struct LookupState {
  // A candidate goes from kNew to kWaiting when its request starts, then to kDone or kFailed when
  // Query ends; it never goes back, so a peer is asked at most once per lookup.
  enum class State { kNew, kWaiting, kDone, kFailed };
  struct Candidate {
    PeerId id;
    KadKey key;
    State state = State::kNew;
  };

  // Guards the fields below once the state is shared with request threads; cv is notified after a
  // change that may let the lookup go on or end.
  std::mutex mu;
  std::condition_variable cv;
  KadKey target{};
  std::vector<Candidate> cands;  // nearest first
  std::set<PeerId> seen;
  size_t inflight = 0;
  bool stop = false;       // the reply callback has what it wanted
  bool finished = false;   // the caller has left; replies are no longer used
  bool cancelled = false;  // the DHT is closing

  void Add(const PeerId& id) {
    // The size is tested first, so a peer turned away by a full list is not marked as seen.
    // `target` must be set before the first call, since it decides the order.
    if (cands.size() >= kMaxCandidates || !seen.insert(id).second) return;
    Candidate c{id, KadKeyOf(id)};
    auto pos = std::upper_bound(cands.begin(), cands.end(), c, [&](const Candidate& a, const Candidate& b) {
      return CloserTo(target, a.key, b.key);
    });
    cands.insert(pos, std::move(c));
  }
  Candidate* Find(const PeerId& id) {
    for (auto& c : cands)
      if (c.id == id) return &c;
    // A pointer returned above holds only until the next Add, which may move the vector's
    // elements.
    return nullptr;
  }
};

// Called for each reply, under the lookup's lock; true ends the lookup.
using OnReply = std::function<bool(const PeerId& from, const KadMessage& reply)>;

struct LookupOutcome {
  std::vector<PeerId> closest;  // the nearest peers that answered, at most k
  bool timed_out = false;
};

}  // namespace

struct KadDht::Impl : std::enable_shared_from_this<KadDht::Impl> {
  // Members are initialised in the order of their declaration, so `self` must stay declared before
  // `table`, which is built from it.
  Impl(Host& h, std::vector<AddrInfo> boot) : host(h), self(h.Id()), table(self), bootstrap(std::move(boot)) {}

  Host& host;
  const PeerId self;
  RoutingTable table;
  const std::vector<AddrInfo> bootstrap;

  struct Rpc {
    PeerId peer;
    TimePoint deadline;
    bool cancelled = false;
  };

  // Guards the fields from `closed` to `lookups`. It may be taken while a LookupState's lock is
  // held, as Lookup does through Spawn, but never the other way round, or the two could deadlock.
  std::mutex mu;
  std::condition_variable cv;  // workers ending, requests starting, closing
  bool closed = false;
  uint64_t next_rpc = 1;
  // Keyed by a running number and not by peer, because several requests to one peer can run at
  // once.
  std::map<uint64_t, Rpc> rpcs;
  size_t workers = 0;
  std::set<std::shared_ptr<LookupState>> lookups;
  std::thread watchdog;

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Cuts off requests whose time is up by closing the connection they use:
  // a stream read cannot be interrupted any other way from outside.
  void WatchdogLoop() {
    std::unique_lock lock(mu);
    while (!closed) {
      const TimePoint now = SteadyClock::now();
      TimePoint next = TimePoint::max();
      std::vector<PeerId> expired;
      for (auto& [id, r] : rpcs) {
        if (r.cancelled) continue;
        if (r.deadline <= now) {
          // Marked before the connection is closed, so Call reports a timeout and the next round
          // does not cut the same request again.
          r.cancelled = true;
          expired.push_back(r.peer);
        } else {
          next = std::min(next, r.deadline);
        }
      }
      if (!expired.empty()) {
        // The lock is dropped while connections close, so Call can still add and remove entries
        // meanwhile. The scan then starts afresh, as `rpcs` and `closed` may have changed.
        lock.unlock();
        for (const auto& p : expired) host.ClosePeer(p);
        lock.lock();
        continue;
      }
      // With no live request there is no time to wait for; Call or Close wakes the loop through
      // cv.
      if (next == TimePoint::max())
        cv.wait(lock);
      else
        cv.wait_until(lock, next);
    }
  }

  // Runs `fn` on a thread of its own that Close() waits for.
  bool Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      // Test and count happen under one lock, so Close either counts this worker or the worker is
      // refused.
      if (closed) return false;
      ++workers;
    }
    // The thread holds its own reference to Impl, which is why `fn` may capture a plain pointer to
    // it.
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      std::lock_guard lock(self->mu);
      --self->workers;
      self->cv.notify_all();
    }).detach();
    return true;
  }

  // One request and, when `want_reply`, its reply, on a stream of its own.
  // Failures of our own making carry kClosed or kTimeout, so a lookup can
  // tell them from a peer that failed to answer.
  CodedResult<KadMessage> Call(const PeerId& peer, const KadMessage& req, bool want_reply, TimePoint deadline) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (closed) return FailWith(ErrorCode::kClosed, std::string(kErrClosed));
      id = next_rpc++;
      rpcs.emplace(id, Rpc{peer, deadline});
      // Wakes the watchdog, which may be sleeping towards a later deadline than this one.
      cv.notify_all();
    }
    CodedResult<KadMessage> result = Exchange(peer, req, want_reply, deadline);
    bool cancelled = false, is_closed = false;
    {
      std::lock_guard lock(mu);
      cancelled = rpcs[id].cancelled;
      is_closed = closed;
      rpcs.erase(id);
    }
    // Close sets both flags, so closing is tested before the timeout. A reply that got through in
    // spite of either is still returned.
    if (!result && is_closed) return FailWith(ErrorCode::kClosed, std::string(kErrClosed));
    if (!result && cancelled) return FailWith(ErrorCode::kTimeout, std::string(kErrDeadline));
    return result;
  }

  CodedResult<KadMessage> Exchange(const PeerId& peer, const KadMessage& req, bool want_reply, TimePoint deadline) {
    const auto left = deadline - SteadyClock::now();
    if (left <= Duration::zero()) return FailWith(ErrorCode::kTimeout, std::string(kErrDeadline));
    auto s = host.NewStream(peer, std::string(kKadProtocol), left);
    if (!s) return FailWith(s.error());
    if (auto st = s->Write(FrameKadMessage(EncodeKadMessage(req))); !st) return FailWith(st.error());
    // Without a reply, success means only that the request was written and the stream closed; the
    // message returned carries nothing but the type.
    if (!want_reply) {
      if (auto st = s->Close(); !st) return FailWith(st.error());
      return KadMessage{req.type};
    }
    Bytes buf;
    Bytes chunk(16 * 1024);
    for (;;) {
      ByteView body;
      size_t used = 0;
      // Splitting is tried before each read, so a reply arriving in several chunks is put together
      // in `buf`. `body` views `buf` and is decoded before anything more is appended.
      const FrameStatus fs = SplitKadFrame(buf, kKadMaxMessageSize, body, used);
      if (fs == FrameStatus::kInvalid) {
        s->Reset();
        return FailWith("kad message: bad frame");
      }
      if (fs == FrameStatus::kOk) {
        auto m = DecodeKadMessage(body);
        (void)s->Close();
        if (!m) return FailWith(std::move(m.error()));
        if (m->type != req.type) return FailWith("kad message: reply of the wrong type");
        return std::move(*m);
      }
      auto n = s->Read(chunk);
      if (!n) return FailWith(n.error());
      if (*n == 0) return FailWith("kad: stream closed before the reply");
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Remembers what a reply taught us about other peers.
  void Learn(const KadMessage& m) {
    for (const auto* list : {&m.closer_peers, &m.provider_peers}) {
      for (const auto& p : *list) {
        auto id = PeerId::FromBytes(p.id);
        // Others may name us in their replies; our own ID is not stored as a learned peer.
        if (!id || *id == self) continue;
        auto addrs = ParseAddrs(p.addrs);
        if (!addrs.empty()) host.Peers().AddAddrs(*id, addrs, kLearnedAddrTtl);
      }
    }
  }

  void Query(std::shared_ptr<LookupState> st, PeerId peer, KadMessage req, TimePoint deadline, OnReply on_reply) {
    // The request gets 10 s or what is left of the lookup, whichever is less: with 4 s left it
    // gets 4 s.
    auto reply = Call(peer, req, true, std::min(deadline, SteadyClock::now() + kRpcTimeout));
    if (reply) {
      table.Add(peer);
      Learn(*reply);
    } else if (reply.error().code != ErrorCode::kClosed && reply.error().code != ErrorCode::kTimeout) {
      table.Remove(peer);
    }
    std::lock_guard lock(st->mu);
    --st->inflight;
    // The state is set before the Add calls below, which may move the candidate `c` points to.
    if (auto* c = st->Find(peer)) c->state = reply ? LookupState::State::kDone : LookupState::State::kFailed;
    // Once the caller has left, on_reply must not run, since it may refer to variables on the
    // caller's stack.
    if (reply && !st->finished) {
      for (const auto& p : reply->closer_peers) {
        auto id = PeerId::FromBytes(p.id);
        if (id && *id != self) st->Add(*id);
      }
      if (on_reply && on_reply(peer, *reply)) st->stop = true;
    }
    // Failures notify as well, because a failed peer frees a slot and lets the next nearest
    // candidate move up.
    st->cv.notify_all();
  }

  std::vector<PeerId> Seeds(const KadKey& target) {
    auto seeds = table.Nearest(target, kKadBucketSize);
    if (seeds.empty()) {
      // An empty table (nobody answered yet) falls back on the bootstrap peers.
      for (const auto& [id, addrs] : bootstrap) seeds.push_back(id);
    }
    return seeds;
  }

  CodedResult<LookupOutcome> Lookup(const Bytes& key, KadMessageType type, TimePoint deadline, OnReply on_reply) {
    auto st = std::make_shared<LookupState>();
    st->target = KadKeyOf(key);
    // No lock is needed yet, as no other thread knows this state.
    for (const auto& p : Seeds(st->target)) st->Add(p);
    if (st->cands.empty()) return FailWith(std::string(kErrNoPeers));
    {
      std::lock_guard lock(mu);
      // Checked and registered under one lock, so Close either finds this lookup and cancels it or
      // the lookup does not start.
      if (closed) return FailWith(ErrorCode::kClosed, std::string(kErrClosed));
      lookups.insert(st);
    }
    KadMessage req;
    req.type = type;
    req.key = key;

    LookupOutcome out;
    bool was_cancelled = false;
    std::unique_lock lock(st->mu);
    for (;;) {
      if (st->cancelled) {
        was_cancelled = true;
        break;
      }
      if (st->stop) break;
      // Ask the nearest k candidates that have not failed, alpha at a time.
      size_t considered = 0;
      bool waiting_new = false;
      for (auto& c : st->cands) {
        if (c.state == LookupState::State::kFailed) continue;
        // Failed peers do not count. With a bucket size of 3 and the states done, failed, waiting,
        // new, new, the fourth is the third to count and is started, and the fifth ends the scan.
        if (considered++ >= kKadBucketSize) break;
        if (c.state != LookupState::State::kNew) continue;
        if (st->inflight >= kKadAlpha) {
          waiting_new = true;
          break;
        }
        // Set before the thread starts. Since this lock is held during the scan, the new thread
        // can neither lower inflight nor insert candidates and so invalidate `c` until the wait
        // below releases it.
        c.state = LookupState::State::kWaiting;
        ++st->inflight;
        if (!Spawn([this, st, peer = c.id, req, deadline, on_reply] { Query(st, peer, req, deadline, on_reply); })) {
          c.state = LookupState::State::kFailed;
          --st->inflight;
          was_cancelled = true;
          break;
        }
      }
      if (was_cancelled) break;
      if (st->inflight == 0 && !waiting_new) break;  // the nearest k have all answered or failed
      if (st->cv.wait_until(lock, deadline) == std::cv_status::timeout && SteadyClock::now() >= deadline) {
        // A reply that ended the lookup just as time ran out still counts as success.
        out.timed_out = !st->stop;
        break;
      }
    }
    // Set under the same lock that replies take, so from here on no late reply reaches on_reply,
    // though its thread may still be running.
    st->finished = true;
    for (const auto& c : st->cands) {
      // The candidates are in order of distance, so the first ones that answered are the nearest;
      // this holds after a timeout too, with whatever came in by then.
      if (out.closest.size() >= kKadBucketSize) break;
      if (c.state == LookupState::State::kDone) out.closest.push_back(c.id);
    }
    lock.unlock();
    {
      std::lock_guard g(mu);
      lookups.erase(st);
    }
    if (was_cancelled) return FailWith(ErrorCode::kClosed, std::string(kErrClosed));
    return out;
  }

  // Connects to every bootstrap peer at once and waits for the attempts.
  void ConnectBootstrap(TimePoint deadline) {
    // Shared by pointer, because the last worker still uses the lock and cv while the waiting
    // caller may already be returning.
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      size_t left = 0;
    };
    auto pending = std::make_shared<Pending>();
    for (const auto& [id, addrs] : bootstrap) {
      {
        std::lock_guard lock(pending->mu);
        // Counted before the thread starts, so a quick worker cannot lower the count before it was
        // raised; a refused start takes it back below.
        ++pending->left;
      }
      const bool started = Spawn([this, pending, id, addrs, deadline] {
        const auto left = std::min<Duration>(deadline - SteadyClock::now(), kConnectTimeout);
        if (left > Duration::zero() && host.ConnectednessTo(id) != Connectedness::kConnected)
          (void)host.Connect(id, addrs, left);
        std::lock_guard lock(pending->mu);
        --pending->left;
        pending->cv.notify_all();
      });
      if (!started) {
        std::lock_guard lock(pending->mu);
        --pending->left;
      }
    }
    std::unique_lock lock(pending->mu);
    // This wait has no limit of its own. It relies on each dial getting no more than the smaller
    // of the remaining time and 15 s.
    pending->cv.wait(lock, [&] { return pending->left == 0; });
  }

  Status Close() {
    std::vector<PeerId> to_cut;
    std::vector<std::shared_ptr<LookupState>> live;
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      closed = true;
      for (auto& [id, r] : rpcs) {
        r.cancelled = true;
        to_cut.push_back(r.peer);
      }
      // Copied so that the lookups can be cancelled after `mu` is released, which keeps the lock
      // order.
      live.assign(lookups.begin(), lookups.end());
      cv.notify_all();
    }
    for (const auto& st : live) {
      std::lock_guard lock(st->mu);
      st->cancelled = true;
      st->cv.notify_all();
    }
    std::sort(to_cut.begin(), to_cut.end());
    // unique removes only neighbouring duplicates, hence the sort; a peer with several requests is
    // then closed once.
    to_cut.erase(std::unique(to_cut.begin(), to_cut.end()), to_cut.end());
    for (const auto& p : to_cut) host.ClosePeer(p);
    {
      std::unique_lock lock(mu);
      // Workers blocked on a stream end once its connection is closed above. The watchdog is
      // joined after them, having seen `closed`.
      cv.wait(lock, [&] { return workers == 0; });
    }
    if (watchdog.joinable()) watchdog.join();
    return {};
  }
};

Result<std::unique_ptr<KadDht>> KadDht::Create(Host& host, KadOptions opts) {
  std::vector<AddrInfo> boot;
  for (auto& [id, addrs] : opts.bootstrap) {
    // Neither an empty ID nor our own can serve as a starting point for a lookup.
    if (id.Empty() || id == host.Id()) continue;
    auto it = std::find_if(boot.begin(), boot.end(), [&](const AddrInfo& b) { return b.first == id; });
    if (it == boot.end()) {
      boot.push_back({id, {}});
      it = boot.end() - 1;
    }
    for (const auto& a : addrs) {
      Multiaddr bare = a.WithoutPeerId();
      if (!bare.empty() && std::find(it->second.begin(), it->second.end(), bare) == it->second.end())
        it->second.push_back(std::move(bare));
    }
  }
  // These addresses do not expire, unlike learned ones, so the fallback in Seeds can name the
  // peers by ID alone.
  for (const auto& [id, addrs] : boot)
    if (!addrs.empty()) host.Peers().AddAddrs(id, addrs, kPermanentAddrTtl);
  auto impl = std::make_shared<Impl>(host, std::move(boot));
  // The plain pointer holds because Close, which the destructor calls, joins this thread before
  // impl_ is released.
  impl->watchdog = std::thread([p = impl.get()] { p->WatchdogLoop(); });
  return std::unique_ptr<KadDht>(new KadDht(std::move(impl)));
}

KadDht::~KadDht() { (void)Close(); }

Status KadDht::Close() { return impl_->Close(); }

size_t KadDht::RoutingTableSize() const { return impl_->table.Size(); }

Status KadDht::Bootstrap(Duration timeout) {
  if (impl_->IsClosed()) return Fail(std::string(kErrClosed));
  if (impl_->bootstrap.empty()) return {};
  const TimePoint deadline = DeadlineAfter(timeout);
  impl_->ConnectBootstrap(deadline);
  // Looking up our own ID finds the peers nearest to us, and Query puts those that answer into the
  // table.
  auto r = impl_->Lookup(impl_->self.Raw(), KadMessageType::kFindNode, deadline, nullptr);
  // Only closing is reported: a timeout, or no peer answering, still counts as success.
  if (!r && r.error().code == ErrorCode::kClosed) return TextOf(std::move(r.error()));
  return {};
}

Result<std::vector<Multiaddr>> KadDht::FindPeer(const PeerId& peer, Duration timeout) {
  if (impl_->IsClosed()) return Fail(std::string(kErrClosed));
  if (peer == impl_->self) return impl_->host.Addrs();
  const TimePoint deadline = DeadlineAfter(timeout);
  std::vector<Multiaddr> found;
  auto r = impl_->Lookup(peer.Raw(), KadMessageType::kFindNode, deadline,
                         [&](const PeerId&, const KadMessage& m) {
                           for (const auto& p : m.closer_peers)
                             if (p.id == peer.Raw()) MergeAddrs(found, ParseAddrs(p.addrs));
                           // The first reply with a usable address for the peer ends the lookup; a
                           // reply naming it without one does not.
                           return !found.empty();
                         });
  // An address that was found wins over an error or timeout of the lookup.
  if (!found.empty()) return found;
  if (!r) return TextOf(std::move(r.error()));
  return Fail(std::string(r->timed_out ? kErrDeadline : kErrNotFound));
}

Status KadDht::Provide(const Bytes& key, Duration timeout) {
  if (impl_->IsClosed()) return Fail(std::string(kErrClosed));
  auto mh = CidMultihash(key);
  if (!mh) return std::unexpected(mh.error());
  const auto own = impl_->host.Addrs();
  if (own.empty()) return Fail("no known addresses for self, cannot put provider");
  const TimePoint start = SteadyClock::now();
  const TimePoint deadline = DeadlineAfter(timeout);
  // The lookup may take two thirds of the time; the records need the rest.
  const TimePoint lookup_deadline = start + (deadline - start) * 2 / 3;
  auto found = impl_->Lookup(*mh, KadMessageType::kFindNode, lookup_deadline, nullptr);
  if (!found) return TextOf(std::move(found.error()));
  // A lookup that timed out still goes on to the records if at least one peer had answered.
  if (found->closest.empty()) return Fail(std::string(found->timed_out ? kErrDeadline : kErrNoPeers));

  KadMessage req;
  req.type = KadMessageType::kAddProvider;
  req.key = *mh;
  KadPeer me;
  me.id = impl_->self.Raw();
  for (const auto& a : own) me.addrs.push_back(a.ToBytes());
  req.provider_peers.push_back(std::move(me));

  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0, ok = 0;
    std::string last_error;
  };
  auto tally = std::make_shared<Tally>();
  for (const auto& peer : found->closest) {
    {
      std::lock_guard lock(tally->mu);
      ++tally->left;
    }
    auto impl = impl_.get();
    const bool started = impl_->Spawn([impl, tally, peer, req, deadline] {
      // Each record is sent without waiting for a reply, within 10 s or the overall deadline,
      // whichever comes first.
      auto r = impl->Call(peer, req, false, std::min(deadline, SteadyClock::now() + kRpcTimeout));
      std::lock_guard lock(tally->mu);
      --tally->left;
      if (r)
        ++tally->ok;
      else
        tally->last_error = std::move(r.error().text);
      tally->cv.notify_all();
    });
    if (!started) {
      std::lock_guard lock(tally->mu);
      --tally->left;
      tally->last_error = kErrClosed;
    }
  }
  std::unique_lock lock(tally->mu);
  tally->cv.wait(lock, [&] { return tally->left == 0; });
  // One peer that took the record is enough; the last error is told only when none did.
  if (tally->ok == 0) return Fail("failed to provide to any peer: " + tally->last_error);
  return {};
}

Result<std::vector<std::pair<PeerId, std::vector<Multiaddr>>>> KadDht::FindProviders(const Bytes& key,
                                                                                      Duration timeout,
                                                                                      size_t limit) {
  if (impl_->IsClosed()) return Fail(std::string(kErrClosed));
  auto mh = CidMultihash(key);
  if (!mh) return std::unexpected(mh.error());
  const TimePoint deadline = DeadlineAfter(timeout);
  std::vector<AddrInfo> providers;
  auto r = impl_->Lookup(*mh, KadMessageType::kGetProviders, deadline, [&](const PeerId&, const KadMessage& m) {
    for (const auto& p : m.provider_peers) {
      // A limit of 0 means no limit, so the lookup then runs until the nearest peers have answered
      // or failed, or time is up.
      if (limit != 0 && providers.size() >= limit) break;
      auto id = PeerId::FromBytes(p.id);
      if (!id) continue;
      auto addrs = ParseAddrs(p.addrs);
      auto it = std::find_if(providers.begin(), providers.end(), [&](const AddrInfo& a) { return a.first == *id; });
      if (it == providers.end())
        providers.push_back({*id, std::move(addrs)});
      else
        MergeAddrs(it->second, addrs);
    }
    return limit != 0 && providers.size() >= limit;
  });
  // Providers found before an error are still returned. A lookup that ends or times out without
  // any gives an empty list and no error.
  if (!r && providers.empty()) return TextOf(std::move(r.error()));
  // A provider named without addresses gets those the peer store knows, which may come from Learn
  // on other replies.
  for (auto& [id, addrs] : providers)
    if (addrs.empty()) addrs = impl_->host.Peers().Addrs(id);
  return providers;
}

}  // namespace qb::p2p
