/*
 * Lets blocking callers use connections that live on one asio io thread: public calls hand
 * coroutines to RunSync and wait for the result. Incoming streams take another path, from Enqueue
 * into queues per peer and on to PoolWorker threads, where handlers may block. mu guards the
 * queues, counters, handlers and trusted set, while conns has no lock and belongs to the io thread
 * until that is joined. Close depends on its order: refuse new streams, close sessions, wait for
 * handlers and calls in flight, then stop the io thread.
 */
#include "p2p/host.h"

#include "p2p/host_impl.h"

namespace qb::p2p {

// Counts a refusal against a peer and disconnects it at the limit. strikes and conns are used
// without mu, so this must run on the io thread.
void Host::Impl::Strike(const PeerId& peer) {
  {
    std::lock_guard lock(mu);
    ++refused;
    if (trusted.contains(peer)) return;  // its sends are retried, a disconnect would only set them back
  }
  // With a limit of 3, two refusals pass and the third disconnects; the count is then erased, so a
  // returning peer starts from zero.
  if (++strikes[peer] < opts.limits.strikes) return;
  strikes.erase(peer);
  auto it = conns.find(peer);
  if (it == conns.end()) return;
  Logf("p2p: peer {} is over its limits, disconnecting", peer.ToString());
  {
    std::lock_guard lock(mu);
    ++disconnects;
  }
  // A copy, so the loop stays valid if closing a session changes the peer's entry in conns.
  auto list = it->second;
  for (auto& c : list) c.session->Close("over resource limits");
}

// Queues a stream for the handler threads or drops it. A peer is held to its own limit first,
// counting queued and running streams; if the whole pool is full, the newest stream of the longest
// queue may give way. Dropped items are gathered and destroyed only after mu is released.
void Host::Impl::Enqueue(const PeerId& peer, StreamHandler h, Stream s) {
  std::vector<PoolItem> dropped;
  std::optional<PeerId> struck;
  {
    std::lock_guard lock(mu);
    // This creates an empty queue for a new peer, which the refusal branch or the sweep at the end
    // removes again.
    auto& q = pool_queues[peer];
    const size_t mine = q.size() + (pool_running.contains(peer) ? pool_running[peer] : 0);
    bool admit = !close_started && mine < QueuedLimit(peer);
    if (admit && pool_queued >= opts.limits.max_queued) {
      auto heaviest = pool_queues.end();
      for (auto it = pool_queues.begin(); it != pool_queues.end(); ++it)
        if (heaviest == pool_queues.end() || it->second.size() > heaviest->second.size()) heaviest = it;
      // The other queue must stay at least as long as ours becomes. With 5 against 3, one is
      // evicted and both end at 4; with 5 against 4, the new stream is refused.
      if (heaviest != pool_queues.end() && heaviest->second.size() > q.size() + 1) {
        dropped.push_back(std::move(heaviest->second.back()));
        heaviest->second.pop_back();
        --pool_queued;
        // The strike goes to the peer that filled the pool, not to the one whose stream was
        // admitted.
        struck = heaviest->first;
      } else {
        admit = false;
      }
    }
    if (admit) {
      // A peer stands in pool_turns once while it has queued streams, so only the first one adds
      // it.
      if (q.empty()) pool_turns.push_back(peer);
      q.push_back(PoolItem{peer, std::move(h), std::move(s)});
      ++pool_queued;
      // A woken worker still counts as idle until it gets mu, hence the comparison with the queue
      // length. With one idle thread, the first stream starts no new thread, but a second arriving
      // before the worker wakes does.
      if (pool_idle < pool_queued && static_cast<size_t>(handler_threads) < opts.limits.handler_threads) {
        try {
          // The thread is detached, so it holds a shared_ptr that keeps the Impl alive until the
          // worker returns.
          std::thread([self = shared_from_this()] { self->PoolWorker(); }).detach();
          // The new worker needs mu before it can do anything, so it cannot lower this count
          // before it is raised.
          ++handler_threads;
        } catch (const std::exception& e) {
          // Out of threads: the ones running take the queue; with none
          // the stream cannot be served.
          if (handler_threads == 0) {
            dropped.push_back(std::move(q.back()));
            q.pop_back();
            --pool_queued;
            if (q.empty()) std::erase(pool_turns, peer);
          }
          Logf("p2p: cannot start a stream handler thread: {}", e.what());
        }
      }
      pool_cv.notify_one();
    } else {
      if (q.empty()) pool_queues.erase(peer);
      dropped.push_back(PoolItem{peer, std::move(h), std::move(s)});
    }
    for (auto it = pool_queues.begin(); it != pool_queues.end();) {
      if (it->second.empty()) {
        std::erase(pool_turns, it->first);
        it = pool_queues.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropping a Stream resets it (on this thread, through a post).
  if (!dropped.empty() && !struck) struck = peer;
  dropped.clear();
  // Strike takes mu itself, so it is called after the locked block.
  if (struck) Strike(*struck);
}

// Serves one stream at a time and sends a peer with more waiting to the back of the turns, so a
// long queue does not hold up the other peers. mu is held except while waiting, running a handler
// or destroying streams.
void Host::Impl::PoolWorker() {
  std::unique_lock lock(mu);
  for (;;) {
    ++pool_idle;
    pool_cv.wait(lock, [this] { return close_started || NextTurn() != pool_turns.end(); });
    --pool_idle;
    if (close_started) break;
    // mu has been held since the wait's condition was true, so there is still a turn to take.
    auto turn = NextTurn();
    // Copied, because erasing the turn invalidates the iterator.
    PeerId peer = *turn;
    pool_turns.erase(turn);
    auto& q = pool_queues[peer];
    PoolItem item = std::move(q.front());
    q.pop_front();
    --pool_queued;
    if (q.empty()) pool_queues.erase(peer);
    else pool_turns.push_back(peer);
    ++pool_running[peer];
    lock.unlock();
    item.handler(std::move(item.stream));
    // Destroys the handler and stream before mu is taken again.
    item = PoolItem{};
    lock.lock();
    if (--pool_running[peer] == 0) pool_running.erase(peer);
    pool_cv.notify_all();  // this peer may have another stream waiting
  }
  // The first worker to leave empties the queues for all; later ones find nothing. The streams are
  // destroyed without mu.
  std::vector<PoolItem> rest;
  for (auto& [p, q] : pool_queues)
    for (auto& it : q) rest.push_back(std::move(it));
  pool_queues.clear();
  pool_turns.clear();
  pool_queued = 0;
  lock.unlock();
  rest.clear();
  lock.lock();
  // Comes last because Close waits for zero, which then also means that the leftover streams are
  // gone.
  --handler_threads;
  lock.unlock();
  cv.notify_all();
}

std::vector<Multiaddr> Host::Impl::AllAddrs() const {
  std::vector<Multiaddr> out = addrs;
  std::lock_guard lock(addr_mu);
  for (const auto& a : mapped_addrs) out.push_back(a);
  for (auto& a : relay->CircuitAddrs()) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> Host::Impl::AllProtocols() {
  std::vector<std::string> out;
  for (auto b : BuiltinProtocols()) out.emplace_back(b);
  std::lock_guard lock(mu);
  for (const auto& [p, h] : handlers) out.push_back(p);
  return out;
}

// Takes the first usable session that is not limited and falls back to the first usable limited
// one. Sessions that received a go-away are passed over, as they are on their way out. Returns
// null if nothing is usable.
std::shared_ptr<MuxedSession> Host::Impl::PickConn(const PeerId& peer) {
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  std::shared_ptr<MuxedSession> relayed;
  for (auto& c : it->second) {
    if (c.session->IsClosed() || c.session->GoAwayReceived()) continue;
    if (!c.limited) return c.session;
    if (!relayed) relayed = c.session;
  }
  return relayed;
}

// PickConn returns a limited session only when no direct one is usable, so the flag of its choice
// answers the question.
bool Host::Impl::HasDirectConn(const PeerId& peer) {
  auto s = PickConn(peer);
  if (!s) return false;
  for (auto& c : conns[peer])
    if (c.session == s) return !c.limited;
  return false;
}

Task<void> Host::Impl::CloseAll() {
  io_closed = true;
  // Iterates over a copy, so a cancelled run may leave runs without disturbing the loop.
  for (auto& r : std::vector(runs)) r->Cancel();
  for (auto& a : acceptors) {
    asio::error_code ec;
    a->close(ec);
  }
  // Holding the sessions here keeps them alive and the list stable while closing changes conns.
  std::vector<std::shared_ptr<MuxedSession>> all;
  for (auto& [peer, list] : conns)
    for (auto& c : list) all.push_back(c.session);
  for (auto& s : all) s->GoAwayAndClose();
  // Give the go-aways a moment to leave, then close whatever is left.
  asio::steady_timer t(io);
  // At most 50 waits of 10 ms, about half a second, and less once every session has closed.
  for (int i = 0; i < 50; ++i) {
    bool open = false;
    for (auto& s : all) open = open || !s->IsClosed();
    if (!open) break;
    t.expires_after(10ms);
    co_await t.async_wait(kNoThrow);
  }
  for (auto& s : all) s->Close("host closed");
  // QUIC connections answered through the listening sockets until now.
  for (auto& l : quic_listeners) l->Close();
  co_return;
}

void Host::Impl::SetupStream(Stream::Impl& s, std::shared_ptr<MuxedStream> st, const PeerId& peer,
                             const std::string& proto) {
  // Each stream shares ownership of the Impl, so its state outlives the Host object if the caller
  // still holds a stream.
  s.host = shared_from_this();
  s.ys = std::move(st);
  s.peer = peer;
  s.protocol = proto;
}

Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  // The caller's buffer is passed as a bare span, which holds because RunSync returns only when
  // the read is over. Zero bytes mean the remote has finished.
  return impl_->host->RunSync<Result<size_t>>([ys, buf] { return ys->ReadSome(buf); });
}

Result<Bytes> Stream::ReadAll(size_t limit, Duration timeout) {
  Bytes out;
  if (auto st = ReadAllInto(out, limit, timeout); !st) return std::unexpected(st.error());
  return out;
}

// Reads until the remote ends its side, growing out step by step. A timeout of zero or less means
// no deadline. On failure out keeps what had arrived, which ReadAll discards.
Status Stream::ReadAllInto(Bytes& out, size_t limit, Duration timeout) {
  out.clear();
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  Host::Impl* h = impl_->host.get();
  // The caller waits for the read, so `out` outlives it.
  return impl_->host->RunSync<Status>([h, ys, limit, timeout, &out]() -> Task<Status> {
    std::optional<Deadline> dl;
    if (timeout > Duration::zero()) {
      dl.emplace(h->ex(), timeout);
      dl->OnExpire([ys] { ys->Reset(); });
    }
    // One byte above the limit is enough to notice an excess: a limit of 100 gives steps of 101
    // bytes, a limit of 1 MiB steps of 65536.
    const size_t step = std::min<size_t>(64 * 1024, limit + 1);
    for (;;) {
      const size_t have = out.size();
      out.resize(have + step);
      auto n = co_await ys->ReadSome(std::span<uint8_t>(out.data() + have, step));
      // Trims the unused part of the step; after a failed read that is all of it.
      out.resize(have + (n ? *n : 0));
      if (!n) co_return Fail(dl && dl->Expired() ? std::string("read timeout") : n.error());
      if (*n == 0) co_return Status{};
      // Exactly limit bytes are accepted if the end follows; one more resets the stream so the
      // remote stops sending.
      if (out.size() > limit) {
        ys->Reset();
        co_return Fail("read limit exceeded");
      }
    }
  });
}

Status Stream::Write(ByteView data) {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  return impl_->host->RunSync<Status>([ys, data] { return ys->WriteAll(data); });
}

// Ends only our sending side; the stream can still be read.
Status Stream::CloseWrite() {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  return impl_->host->RunSync<Status>([ys]() -> Task<Status> { co_return ys->CloseWrite(); });
}

// The handle is given up even if closing fails, so later calls report an invalid stream. done is
// set first, because a Stream that is merely dropped gets reset.
Status Stream::Close() {
  if (!impl_) return Fail("invalid stream");
  auto st = CloseWrite();
  impl_->done = true;
  impl_.reset();
  return st;
}

// For callers that must not block: the coroutine holds its own reference to the stream, and a
// failure to close goes unreported.
void Stream::CloseNoWait() {
  if (!impl_) return;
  impl_->host->RunDetached([ys = impl_->ys]() -> Task<void> {
    (void)ys->CloseWrite();
    co_return;
  });
  impl_->done = true;
  impl_.reset();
}

void Stream::Reset() {
  if (!impl_) return;
  auto ys = impl_->ys;
  (void)impl_->host->RunSync<Status>([ys]() -> Task<Status> {
    ys->Reset();
    co_return Status{};
  });
  impl_->done = true;
  impl_.reset();
}

// The reference lasts only until the stream is closed, reset or destroyed; an empty stream yields
// a static, empty ID.
const PeerId& Stream::RemotePeer() const {
  static const PeerId kNone;
  return impl_ ? impl_->peer : kNone;
}

const std::string& Stream::Protocol() const {
  static const std::string kNone;
  return impl_ ? impl_->protocol : kNone;
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<Host>> Host::Create(PrivateKey key, HostOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  impl->id = PeerId::FromPublicKey(impl->key.Public());
  impl->opts = std::move(opts);
  impl->peers = std::make_unique<PeerStore>(impl->opts.clock ? *impl->opts.clock : SystemClock());
  std::vector<Multiaddr> relays;
  for (const auto& text : impl->opts.static_relays) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) return Wrap("relay " + text, ma.error());
    if (!ma->PeerIdBytes()) return Fail("relay " + text + ": address without /p2p");
    relays.push_back(*ma);
  }
  // Made before the io thread starts, which alone uses it afterwards.
  impl->relay.emplace(*impl, impl->id, std::move(relays), impl->opts.relay_transport, impl->opts.learn_relays,
                      impl->opts.max_relays);
  if (auto st = impl->Listen(impl->opts.listen_addrs); !st) return std::unexpected(st.error());
  for (auto& acc : impl->acceptors) asio::co_spawn(impl->io, impl->AcceptLoop(acc), asio::detached);
  // Without this guard run() would return, and the thread end, as soon as no work was pending.
  impl->work.emplace(impl->io.get_executor());
  // A raw pointer is enough here, since Close joins this thread before the Host lets go of the
  // Impl.
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  if (impl->opts.port_mapping) impl->StartPortMapping();
  auto host = std::unique_ptr<Host>(new Host(std::move(impl)));
  host->impl_->relay->Start();
  return host;
}

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { Close(); }

const PeerId& Host::Id() const { return impl_->id; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->AllAddrs(); }
PeerStore& Host::Peers() { return *impl_->peers; }

Status Host::Connect(const PeerId& peer, const std::vector<Multiaddr>& addrs, Duration timeout) {
  Impl* i = impl_.get();
  return i->RunSync<Status>([i, peer, addrs, timeout]() -> Task<Status> {
    // One deadline for the whole attempt, not one for each address.
    Deadline dl(i->ex(), timeout);
    co_return co_await i->ConnectTask(peer, addrs, dl);
  });
}

Result<Stream> Host::NewStream(const PeerId& peer, const std::string& protocol, Duration timeout) {
  Impl* i = impl_.get();
  auto ys = i->RunSync<Result<std::shared_ptr<MuxedStream>>>(
      [i, peer, protocol, timeout]() -> Task<Result<std::shared_ptr<MuxedStream>>> {
        Deadline dl(i->ex(), timeout);
        co_return co_await i->NewStreamTask(peer, protocol, dl);
      });
  if (!ys) return std::unexpected(ys.error());
  auto s = std::make_shared<Stream::Impl>();
  i->SetupStream(*s, std::move(*ys), peer, protocol);
  return Stream(std::move(s));
}

Status Host::SendMessage(const PeerId& peer, const std::string& protocol, ByteView data, Duration open_timeout,
                         Duration drain_timeout) {
  Impl* i = impl_.get();
  return i->RunSync<Status>([i, peer, protocol, data, open_timeout, drain_timeout]() -> Task<Status> {
    // This lambda is no coroutine; the task keeps its own copies of peer and protocol, while data
    // still points to the caller's bytes, valid because the caller waits.
    return i->SendMessageTask(peer, protocol, data, open_timeout, drain_timeout);
  });
}

Task<Status> Host::Impl::SendMessageTask(PeerId peer, std::string protocol, ByteView data, Duration open_timeout,
                                         Duration drain_timeout) {
  std::shared_ptr<MuxedStream> st;
  {
    Deadline dl(ex(), open_timeout);
    auto ys = co_await OpenStreamTask(peer, dl);
    if (!ys) co_return Fail("open stream: " + ys.error());
    st = *ys;
  }
  // A fresh limit for everything after opening: writing, the protocol answer and the remote's
  // handler.
  Deadline dl(ex(), drain_timeout);
  dl.OnExpire([st] { st->Reset(); });
  // The protocol is proposed and the message follows at once, without
  // waiting for the remote's echo (multistream-select's optimistic use, as
  // js-libp2p does): a message costs one round trip, not two. A remote that
  // does not speak the protocol answers "na" and drops what follows; a
  // remote over its limits resets the stream, which reads as "stream reset"
  // below just as before.
  Bytes head = EncodeProposal(protocol);
  // A small message rides in the same write (one frame, one send).
  constexpr size_t kJoinBelow = 64 * 1024;
  // A message of exactly 65536 bytes is still joined; one byte more goes out in a second write.
  const bool join = data.size() <= kJoinBelow;
  if (join) Append(head, data);
  Status w = co_await st->WriteAll(head);
  if (w && !join) {
    Status more = co_await st->WriteAll(data);
    w = std::move(more);
  }
  if (!w) {
    st->Reset();
    // An expired deadline shows up as a failed write on a reset stream, so the real cause is put
    // into the text.
    co_return Fail("write: " + (dl.Expired() ? std::string("timeout") : w.error()));
  }
  // Must come before the waiting below: a handler that reads to the end would otherwise never
  // finish.
  if (auto c = st->CloseWrite(); !c) {
    st->Reset();
    co_return Fail("close: " + c.error());
  }
  if (Status sel = co_await ReadSelection(*st, protocol); !sel) {
    st->Reset();
    co_return Fail(dl.Expired() ? std::string("timeout waiting for the remote") : sel.error());
  }
  // The remote closes once its handler is done with the message; a stream
  // it refused or gave up on ends in a reset instead.
  uint8_t buf[512];
  for (;;) {
    auto n = co_await st->ReadSome(buf);
    if (!n) {
      st->Reset();
      co_return Fail(dl.Expired() ? std::string("timeout waiting for the remote") : n.error());
    }
    if (*n == 0) break;
  }
  dl.Clear();
  co_return Status{};
}

void Host::SetTrustedPeers(const std::vector<PeerId>& peers) {
  {
    std::lock_guard lock(impl_->mu);
    // Replaces the whole set; peers missing from the new list lose their trust.
    impl_->trusted = std::unordered_set<PeerId>(peers.begin(), peers.end());
  }
  impl_->pool_cv.notify_all();  // a trusted peer may have more running now
}

ResourceStats Host::Resources() {
  Impl* i = impl_.get();
  ResourceStats out;
  // The connection count comes from the io thread and the rest from under mu, so the figures are
  // not one single snapshot. If the call fails, conns is 0.
  auto conns = i->RunSync<Result<size_t>>([i]() -> Task<Result<size_t>> { co_return i->conn_count; });
  out.conns = conns ? *conns : 0;
  std::lock_guard lock(i->mu);
  out.handler_threads = static_cast<size_t>(i->handler_threads);
  out.queued = i->pool_queued;
  out.refused = i->refused;
  out.disconnects = i->disconnects;
  return out;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier handler for the protocol. Streams already queued carry their own handler
  // and are not affected.
  impl_->handlers[protocol] = std::move(handler);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(protocol);
}

Connectedness Host::ConnectednessTo(const PeerId& peer) {
  Impl* i = impl_.get();
  // A relayed connection counts as connected too, since PickConn falls back to it.
  auto r = i->RunSync<Result<bool>>([i, peer]() -> Task<Result<bool>> { co_return i->PickConn(peer) != nullptr; });
  return r && *r ? Connectedness::kConnected : Connectedness::kNotConnected;
}

std::vector<PeerId> Host::ConnectedPeers() {
  Impl* i = impl_.get();
  auto r = i->RunSync<Result<std::vector<PeerId>>>([i]() -> Task<Result<std::vector<PeerId>>> {
    std::vector<PeerId> out;
    for (auto& [peer, list] : i->conns) {
      // Leaves out peers whose remaining sessions are all closed or going away.
      if (i->PickConn(peer)) out.push_back(peer);
    }
    co_return out;
  });
  return r ? *r : std::vector<PeerId>{};
}

void Host::ClosePeer(const PeerId& peer) {
  Impl* i = impl_.get();
  (void)i->RunSync<Status>([i, peer]() -> Task<Status> {
    auto it = i->conns.find(peer);
    if (it == i->conns.end()) co_return Status{};
    auto list = it->second;
    for (auto& c : list) c.session->GoAwayAndClose();
    co_return Status{};
  });
}

std::vector<ConnectionInfo> Host::Connections(const PeerId& peer) {
  Impl* i = impl_.get();
  auto r = i->RunSync<Result<std::vector<ConnectionInfo>>>([i, peer]() -> Task<Result<std::vector<ConnectionInfo>>> {
    std::vector<ConnectionInfo> out;
    if (auto it = i->conns.find(peer); it != i->conns.end()) {
      for (auto& c : it->second) {
        // Unlike PickConn, this still lists sessions that have received a go-away.
        if (!c.session->IsClosed()) out.push_back({c.remote, c.outbound, c.limited});
      }
    }
    co_return out;
  });
  return r ? *r : std::vector<ConnectionInfo>{};
}

Result<RelayReservation> Host::Reserve(const Multiaddr& relay_addr, Duration timeout) {
  auto pid = relay_addr.PeerIdBytes();
  if (!pid) return Fail("relay address without /p2p: " + relay_addr.ToString());
  auto relay = PeerId::FromBytes(*pid);
  if (!relay) return std::unexpected(relay.error());
  Impl* i = impl_.get();
  // The relay's ID is already parsed out, so Reserve gets it separately from the address to dial.
  const Multiaddr plain = relay_addr.WithoutPeerId();
  return i->RunSync<Result<RelayReservation>>([i, r = *relay, plain, timeout]() -> Task<Result<RelayReservation>> {
    Deadline dl(i->ex(), timeout);
    co_return co_await i->relay->Reserve(r, plain, dl);
  });
}

std::vector<Multiaddr> Host::RelayCircuits() const { return impl_->relay->OnePerRelay(); }

Result<Duration> Host::Ping(const PeerId& peer, Duration timeout) {
  Impl* i = impl_.get();
  return i->RunSync<Result<Duration>>([i, peer, timeout]() -> Task<Result<Duration>> {
    Deadline dl(i->ex(), timeout);
    co_return co_await i->PingTask(peer, dl);
  });
}

void Host::Close() {
  Impl* i = impl_.get();
  {
    std::lock_guard lock(i->mu);
    // A second call returns at once, even while the first is still closing; the destructor relies
    // on this after an explicit Close.
    if (i->close_started) return;
    i->close_started = true;
  }
  i->pool_cv.notify_all();
  // Mappings are deleted first, while the gateway still hears us.
  if (i->mapper) i->mapper->Stop();
  (void)i->RunSync<Status>([i]() -> Task<Status> {
    co_await i->CloseAll();
    co_return Status{};
  });
  std::unique_lock lock(i->mu);
  // Handlers see their streams fail now and return; blocking calls in
  // flight finish with errors before the io thread stops.
  i->cv.wait(lock, [i] { return i->handler_threads == 0 && i->inflight == 0; });
  // Set under the same lock that saw both counts at zero, so neither can change in between.
  i->stopped = true;
  lock.unlock();
  i->work.reset();
  i->io.stop();
  if (i->thread.joinable()) i->thread.join();
  // With the io thread joined, nothing else uses these tables, and their asio objects go while the
  // io context still exists.
  i->conns.clear();
  i->dials.clear();
  i->runs.clear();
  i->acceptors.clear();
  i->quic_listeners.clear();
}

}  // namespace qb::p2p
