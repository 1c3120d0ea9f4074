#include "p2p/host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "p2p/protocols/dcutr.h"
#include "p2p/dial_rank.h"
#include "p2p/hole_punch.h"
#include "p2p/transport/deadline.h"
#include "p2p/protocols/identify.h"
#include "p2p/mux/multistream.h"
#include "p2p/mux/muxed.h"
#include "p2p/quic/quic_endpoint.h"
#include "p2p/protocols/relay_msg.h"
#include "p2p/protocols/relay_stream.h"
#include "p2p/relay_client.h"
#include "p2p/security/secure_conn.h"
#include "p2p/codec/varint.h"
#include "p2p/mux/yamux.h"

namespace qb::p2p {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kInboundUpgradeLimit = 15s;
constexpr auto kInboundNegotiateLimit = 10s;
constexpr size_t kMaxPendingInbound = 64;
constexpr int64_t kConnectedAddrTtl = 3600;
constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
constexpr auto kRelayedUpgradeLimit = 15s;
constexpr size_t kMaxObservedAddrs = 8;
// One address of a dial may take this long before the next ones are all
// that is left; the caller's limit bounds the whole dial.
constexpr auto kDirectAttemptLimit = 5s;
constexpr auto kRelayedAttemptLimit = 10s;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<tcp::endpoint> TcpEndpointOf(const Multiaddr& ma) {
  const Multiaddr plain = ma.WithoutPeerId();
  const auto& p = plain.components();
  if (p.size() != 2 || p[1].proto != Proto::kTcp) return Fail("unsupported address " + ma.ToString());
  const uint16_t port = static_cast<uint16_t>(p[1].value[0] << 8 | p[1].value[1]);
  if (p[0].proto == Proto::kIp4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(p[0].value.begin(), p[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (p[0].proto == Proto::kIp6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(p[0].value.begin(), p[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v6(b), port);
  }
  return Fail("unsupported address " + ma.ToString());
}

Multiaddr MultiaddrOf(const asio::ip::address& addr, uint16_t port) {
  std::vector<MultiaddrComponent> parts;
  Multiaddr m;
  if (addr.is_v4() || (addr.is_v6() && addr.to_v6().is_v4_mapped())) {
    const auto b = addr.is_v4() ? addr.to_v4().to_bytes() : asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    m = m.With({Proto::kIp4, Bytes(b.begin(), b.end())});
  } else {
    const auto b = addr.to_v6().to_bytes();
    m = m.With({Proto::kIp6, Bytes(b.begin(), b.end())});
  }
  return m.With({Proto::kTcp, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
}

// Every usable address of this machine, IPv6 or IPv4.
std::vector<asio::ip::address> InterfaceAddrs(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16, b.begin());
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // unusable without a zone
      out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Host::Impl : std::enable_shared_from_this<Host::Impl>, HolePunchHost {
  struct Conn {
    std::shared_ptr<MuxedSession> session;
    Multiaddr remote;
    bool outbound;
    bool limited = false;  // relayed
  };
  struct ReservationState {
    explicit ReservationState(const asio::any_io_executor& ex) : wake(ex) {}
    Multiaddr addr;  // the relay's address, without /p2p
    Signal wake;     // the relay connection closed
  };
  struct Dial {
    explicit Dial(const asio::any_io_executor& ex) : done(ex) {}
    Signal done;
  };

  asio::io_context io;  // first member: destroyed last
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  PrivateKey key;
  PeerId id;
  HostOptions opts;
  std::unique_ptr<PeerStore> peers;
  std::vector<Multiaddr> addrs;  // fixed before the io thread starts
  std::unique_ptr<PortMapper> mapper;

  // guarded by addr_mu: addresses learnt after start
  mutable std::mutex addr_mu;
  std::vector<Multiaddr> mapped_addrs;
  std::unordered_map<PeerId, std::vector<Multiaddr>> relay_addrs;

  // io thread only
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<QuicTlsContext> quic_tls;  // made with the first QUIC listener or dial
  std::vector<std::shared_ptr<QuicEndpoint>> quic_listeners;
  std::unordered_map<PeerId, std::vector<Conn>> conns;
  std::unordered_map<PeerId, std::shared_ptr<Dial>> dials;
  struct DialRun;
  std::vector<std::shared_ptr<DialRun>> runs;  // dials in flight, cancelled on close
  size_t pending_inbound = 0;
  bool io_closed = false;
  std::vector<Multiaddr> observed;  // our addresses as peers saw them
  std::unordered_map<PeerId, std::shared_ptr<ReservationState>> reservations;
  HolePuncher punch{*this};
  // io thread only (set up before it starts): which relays we reserve on
  std::optional<RelaySlots> relay_slots;

  // io thread only: resource accounting
  std::unordered_map<const MuxedSession*, size_t> inbound_active;  // streams negotiating or served here
  std::unordered_map<PeerId, size_t> strikes;                      // streams refused, per peer
  size_t conn_count = 0;

  // any thread
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, StreamHandler, std::less<>> handlers;
  int handler_threads = 0;  // pool threads alive
  int inflight = 0;
  bool stopped = false;
  bool close_started = false;
  size_t refused = 0;
  size_t disconnects = 0;

  // under mu: the pool that runs registered handlers, taking peers in turn
  struct PoolItem {
    PeerId peer;
    StreamHandler handler;
    Stream stream;
  };
  std::unordered_map<PeerId, std::deque<PoolItem>> pool_queues;
  std::deque<PeerId> pool_turns;  // peers with queued streams, next first
  std::unordered_map<PeerId, size_t> pool_running;
  size_t pool_queued = 0;
  size_t pool_idle = 0;
  std::condition_variable pool_cv;

  YamuxOptions YamuxOpts() const {
    YamuxOptions o;
    o.max_streams = opts.limits.max_streams_per_conn;
    return o;
  }

  // A stream refused for a limit counts against its peer; a peer that keeps
  // pushing is cut off (it may come back, and meets the same limits).
  void Strike(const PeerId& peer) {
    {
      std::lock_guard lock(mu);
      ++refused;
    }
    if (++strikes[peer] < opts.limits.strikes) return;
    strikes.erase(peer);
    auto it = conns.find(peer);
    if (it == conns.end()) return;
    Logf("p2p: peer {} is over its limits, disconnecting", peer.ToString());
    {
      std::lock_guard lock(mu);
      ++disconnects;
    }
    auto list = it->second;
    for (auto& c : list) c.session->Close("over resource limits");
  }

  // Queues a negotiated stream for its handler (io thread). Each peer may
  // have a few streams waiting or running; when the queue is full, a peer
  // with fewer waiting takes the place of the newest stream of the peer with
  // the most, so a flood from some peers cannot shut the others out.
  void Enqueue(const PeerId& peer, StreamHandler h, Stream s) {
    std::vector<PoolItem> dropped;
    std::optional<PeerId> struck;
    {
      std::lock_guard lock(mu);
      auto& q = pool_queues[peer];
      const size_t mine = q.size() + (pool_running.contains(peer) ? pool_running[peer] : 0);
      bool admit = !close_started && mine < opts.limits.max_queued_per_peer;
      if (admit && pool_queued >= opts.limits.max_queued) {
        auto heaviest = pool_queues.end();
        for (auto it = pool_queues.begin(); it != pool_queues.end(); ++it)
          if (heaviest == pool_queues.end() || it->second.size() > heaviest->second.size()) heaviest = it;
        if (heaviest != pool_queues.end() && heaviest->second.size() > q.size() + 1) {
          dropped.push_back(std::move(heaviest->second.back()));
          heaviest->second.pop_back();
          --pool_queued;
          struck = heaviest->first;
        } else {
          admit = false;
        }
      }
      if (admit) {
        if (q.empty()) pool_turns.push_back(peer);
        q.push_back(PoolItem{peer, std::move(h), std::move(s)});
        ++pool_queued;
        if (pool_idle < pool_queued && static_cast<size_t>(handler_threads) < opts.limits.handler_threads) {
          try {
            std::thread([self = shared_from_this()] { self->PoolWorker(); }).detach();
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
    if (struck) Strike(*struck);
  }

  // The next peer in turn that may have one more stream served (under mu).
  std::deque<PeerId>::iterator NextTurn() {
    return std::find_if(pool_turns.begin(), pool_turns.end(), [this](const PeerId& p) {
      auto it = pool_running.find(p);
      return it == pool_running.end() || it->second < opts.limits.max_running_per_peer;
    });
  }

  void PoolWorker() {
    std::unique_lock lock(mu);
    for (;;) {
      ++pool_idle;
      pool_cv.wait(lock, [this] { return close_started || NextTurn() != pool_turns.end(); });
      --pool_idle;
      if (close_started) break;
      auto turn = NextTurn();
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
      item = PoolItem{};
      lock.lock();
      if (--pool_running[peer] == 0) pool_running.erase(peer);
      pool_cv.notify_all();  // this peer may have another stream waiting
    }
    std::vector<PoolItem> rest;
    for (auto& [p, q] : pool_queues)
      for (auto& it : q) rest.push_back(std::move(it));
    pool_queues.clear();
    pool_turns.clear();
    pool_queued = 0;
    lock.unlock();
    rest.clear();
    lock.lock();
    --handler_threads;
    lock.unlock();
    cv.notify_all();
  }

  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs `f` (returning Task<T>) on the io thread and waits for its result.
  template <class T, class F>
  T RunSync(F&& f) {
    if (io.get_executor().running_in_this_thread()) return Fail("blocking host call on the io thread");
    {
      std::lock_guard lock(mu);
      if (stopped) return Fail("host closed");
      ++inflight;
    }
    auto fut = asio::co_spawn(io, std::forward<F>(f), asio::use_future);
    T r = fut.get();
    {
      std::lock_guard lock(mu);
      --inflight;
    }
    cv.notify_all();
    return r;
  }

  std::vector<std::string_view> BuiltinProtocols() const {
    std::vector<std::string_view> out{kIdentifyProtocol, kPingProtocol};
    if (opts.relay_transport) out.push_back(kRelayStopProtocol);
    if (opts.hole_punching) out.push_back(kDcutrProtocol);
    return out;
  }

  std::vector<Multiaddr> AllAddrs() const {
    std::vector<Multiaddr> out = addrs;
    std::lock_guard lock(addr_mu);
    for (const auto& a : mapped_addrs) out.push_back(a);
    for (const auto& [relay, list] : relay_addrs)
      for (const auto& a : list) out.push_back(a);
    return out;
  }

  bool Supports(std::string_view p) {
    for (auto b : BuiltinProtocols())
      if (p == b) return true;
    std::lock_guard lock(mu);
    return handlers.find(p) != handlers.end();
  }

  std::vector<std::string> AllProtocols() {
    std::vector<std::string> out;
    for (auto b : BuiltinProtocols()) out.emplace_back(b);
    std::lock_guard lock(mu);
    for (const auto& [p, h] : handlers) out.push_back(p);
    return out;
  }

  std::shared_ptr<MuxedSession> PickConn(const PeerId& peer) {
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

  bool HasDirectConn(const PeerId& peer) override {
    auto s = PickConn(peer);
    if (!s) return false;
    for (auto& c : conns[peer])
      if (c.session == s) return !c.limited;
    return false;
  }

  // ---- listening ----

  Status Listen(const std::vector<std::string>& list) {
    for (const auto& text : list) {
      auto ma = Multiaddr::Parse(text);
      if (!ma) return Wrap("listen on " + text, ma.error());
      if (IsQuicAddr(*ma)) {
        if (auto st = ListenQuic(*ma); !st) return Wrap("listen on " + text, st.error());
        continue;
      }
      auto ep = TcpEndpointOf(*ma);
      if (!ep) return Wrap("listen on " + text, ep.error());
      auto acc = std::make_shared<tcp::acceptor>(io);
      asio::error_code ec;
      acc->open(ep->protocol(), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && opts.hole_punching) acc->set_option(ReusePort(true), ec);
      if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acc->bind(*ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Wrap("listen on " + text, ec.message());
      const auto bound = acc->local_endpoint(ec);
      if (ec) return Wrap("listen on " + text, ec.message());
      if (bound.address().is_unspecified()) {
        for (const auto& a : InterfaceAddrs(bound.address().is_v6())) addrs.push_back(MultiaddrOf(a, bound.port()));
      } else {
        addrs.push_back(MultiaddrOf(bound.address(), bound.port()));
      }
      acceptors.push_back(acc);
    }
    return {};
  }

  Result<QuicTlsContext*> QuicTls() {
    if (!quic_tls) {
      auto t = MakeQuicTls(key);
      if (!t) return std::unexpected(t.error());
      quic_tls = std::move(*t);
    }
    return quic_tls.get();
  }

  // Runs before the io thread starts; accepted connections arrive on it.
  Status ListenQuic(const Multiaddr& ma) {
    auto ep = QuicEndpointOf(ma);
    if (!ep) return std::unexpected(ep.error());
    if (auto t = QuicTls(); !t) return std::unexpected(t.error());
    auto l = QuicEndpoint::Listen(ex(), *ep, quic_tls, [this](std::shared_ptr<QuicConnection> c) {
      if (io_closed) {
        c->Close("host closed");
        return;
      }
      AddConn(c->RemotePeer(), c, QuicMultiaddrOf(c->remote().address(), c->remote().port()), false);
    });
    if (!l) return std::unexpected(l.error());
    const auto bound = (*l)->LocalEndpoint();
    if (bound.address().is_unspecified()) {
      for (const auto& a : InterfaceAddrs(bound.address().is_v6())) addrs.push_back(QuicMultiaddrOf(a, bound.port()));
    } else {
      addrs.push_back(QuicMultiaddrOf(bound.address(), bound.port()));
    }
    quic_listeners.push_back(*l);
    return {};
  }

  Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(kNoThrow);
      if (io_closed || !acc->is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        Logf("p2p: accept failed: {}", ec.message());
        continue;
      }
      if (pending_inbound >= kMaxPendingInbound) {
        asio::error_code ig;
        sock.close(ig);
        continue;
      }
      asio::co_spawn(io, InboundConn(std::move(sock)), asio::detached);
    }
  }

  Task<void> InboundConn(tcp::socket sock) {
    ++pending_inbound;
    asio::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const auto rep = sock.remote_endpoint(ec);
    const Multiaddr remote = ec ? Multiaddr() : MultiaddrOf(rep.address(), rep.port());
    auto raw = std::make_unique<TcpByteStream>(std::move(sock));
    Deadline dl(ex(), kInboundUpgradeLimit);
    dl.OnExpire([s = raw.get()] { s->Abort(); });
    auto result = co_await UpgradeInbound(std::move(raw));
    dl.Clear();
    --pending_inbound;
    if (!result) {
      Logf("p2p: inbound connection from {} failed: {}", remote.ToString(), result.error());
      co_return;
    }
    if (io_closed) {
      (*result).first->Close("host closed");
      co_return;
    }
    AddConn(result->second, result->first, remote, false);
  }

  Task<Result<std::pair<std::shared_ptr<MuxedSession>, PeerId>>> UpgradeInbound(std::unique_ptr<TcpByteStream> raw) {
    auto sel = co_await HandleProtocolSelect(*raw, [](std::string_view p) { return p == kNoiseProtocol; });
    if (!sel) co_return std::unexpected(sel.error());
    auto secure = co_await SecureConn::Handshake(std::move(raw), false, key, std::nullopt);
    if (!secure) co_return std::unexpected(secure.error());
    auto mux = co_await HandleProtocolSelect(**secure, [](std::string_view p) { return p == kYamuxProtocol; });
    if (!mux) co_return std::unexpected(mux.error());
    const PeerId peer = (*secure)->RemotePeer();
    auto session = MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), false, YamuxOpts()));
    co_return std::make_pair(session, peer);
  }

  // ---- connections ----

  void AddConn(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote, bool outbound,
               bool limited = false) {
    if (!outbound) {
      // Connections we dial are ours to bound; the ones that arrive are not.
      size_t of_peer = 0;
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
    if (outbound && !limited) peers->AddAddrs(peer, {remote}, kConnectedAddrTtl);
    MuxedSession* raw = session.get();
    session->Start(
        [this, peer](std::shared_ptr<MuxedStream> st) {
          asio::co_spawn(io, InboundStream(peer, std::move(st)), asio::detached);
        },
        [this, peer, raw](const Error& why) {
          auto it = conns.find(peer);
          if (it == conns.end()) return;
          conn_count -= std::erase_if(it->second, [&](const Conn& c) { return c.session.get() == raw; });
          if (it->second.empty()) {
            conns.erase(it);
            strikes.erase(peer);
          }
          if (auto r = reservations.find(peer); r != reservations.end()) r->second->wake.Notify();
          const bool ordinary = why.code == ErrorCode::kEndOfStream || why.code == ErrorCode::kClosed;
          if (!io_closed && !ordinary) Logf("p2p: connection to {} closed: {}", peer.ToString(), why.text);
        });
    asio::co_spawn(io, RequestIdentify(peer, session), asio::detached);
  }

  Task<Result<std::shared_ptr<MuxedSession>>> DialAddr(const PeerId& peer, const Multiaddr& addr, Deadline& dl) {
    auto r = co_await DialAddrSteps(peer, addr, dl);
    dl.Clear();  // before the socket the action aborts can go away
    co_return r;
  }

  // With hole punching, binds the socket for dialling `ep` to our listen
  // port of the same family so that NATs map that port. False (and the
  // socket left closed) when there is none or binding fails.
  bool BindToListenPort(tcp::socket& sock, const tcp::endpoint& ep) {
    if (!opts.hole_punching) return false;
    for (const auto& acc : acceptors) {
      asio::error_code ec;
      const auto local = acc->local_endpoint(ec);
      if (ec || local.address().is_v6() != ep.address().is_v6()) continue;
      if (local.address().is_loopback() != ep.address().is_loopback() && !local.address().is_unspecified()) continue;
      sock.open(ep.protocol(), ec);
      if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) sock.set_option(ReusePort(true), ec);
      if (!ec) sock.bind(local, ec);
      if (!ec) return true;
      sock.close(ec);
      break;
    }
    return false;
  }

  Task<Result<std::unique_ptr<TcpByteStream>>> DialTcp(const tcp::endpoint& ep, Deadline& dl, bool* from_listen_port,
                                                       bool allow_reuse = true) {
    for (bool reuse : {allow_reuse, false}) {
      auto raw = std::make_unique<TcpByteStream>(tcp::socket(io));
      const bool bound = reuse && BindToListenPort(raw->socket(), ep);
      *from_listen_port = bound;
      TcpByteStream* rawp = raw.get();
      dl.OnExpire([rawp] { rawp->Abort(); });
      auto res = co_await raw->socket().async_connect(ep, kNoThrow);
      dl.Clear();
      asio::error_code ec = std::get<0>(res);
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

  Task<Result<std::shared_ptr<MuxedSession>>> DialAddrSteps(const PeerId& peer, const Multiaddr& addr, Deadline& dl) {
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
    if (session || !from_listen_port || dl.Expired()) co_return session;
    // Both sides dialling from their listen ports at once meet in one TCP
    // connection (simultaneous open) where both act as initiator and the
    // handshake fails: dial again from any port.
    raw = co_await DialTcp(*ep, dl, &from_listen_port, false);
    if (!raw) co_return std::unexpected(raw.error());
    co_return co_await UpgradeOutbound(std::move(*raw), peer, dl, true);
  }

  // Secures and multiplexes a dialled stream. `initiator` is our role in the
  // handshakes: a hole-punched connection may make the dialler a responder.
  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeOutbound(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                               Deadline& dl, bool initiator) {
    TcpByteStream* rawp = raw.get();
    dl.OnExpire([rawp] { rawp->Abort(); });
    Result<std::shared_ptr<MuxedSession>> r = Fail("not upgraded");
    if (initiator) {
      r = co_await UpgradeAsInitiator(std::move(raw), peer, dl);
    } else {
      r = co_await UpgradeAsResponder(std::move(raw), peer, dl);
    }
    dl.Clear();
    co_return r;
  }

  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeAsResponder(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                 Deadline& dl) {
    auto sel = co_await HandleProtocolSelect(*raw, [](std::string_view p) { return p == kNoiseProtocol; });
    if (!sel) co_return std::unexpected(dl.Expired() ? std::string("timeout") : sel.error());
    auto secure = co_await SecureConn::Handshake(std::move(raw), false, key, peer);
    if (!secure) co_return std::unexpected(dl.Expired() ? std::string("timeout") : secure.error());
    auto mux = co_await HandleProtocolSelect(**secure, [](std::string_view p) { return p == kYamuxProtocol; });
    if (!mux) co_return std::unexpected(dl.Expired() ? std::string("timeout") : mux.error());
    if (dl.Expired()) co_return Fail("timeout");
    co_return MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), false, YamuxOpts()));
  }

  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeAsInitiator(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                 Deadline& dl) {
    const std::vector<std::string> noise{std::string(kNoiseProtocol)};
    auto sel = co_await SelectProtocol(*raw, noise);
    if (!sel) co_return std::unexpected(dl.Expired() ? std::string("timeout") : sel.error());
    auto secure = co_await SecureConn::Handshake(std::move(raw), true, key, peer);
    if (!secure) co_return std::unexpected(dl.Expired() ? std::string("timeout") : secure.error());
    const std::vector<std::string> yamux{std::string(kYamuxProtocol)};
    auto mux = co_await SelectProtocol(**secure, yamux);
    if (!mux) co_return std::unexpected(dl.Expired() ? std::string("timeout") : mux.error());
    if (dl.Expired()) co_return Fail("timeout");
    co_return MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), true, YamuxOpts()));
  }

  // One Connect's dials to a peer: the attempts in flight, each under its
  // own limit, and what each address said.
  struct DialRun {
    explicit DialRun(const asio::any_io_executor& ex) : wake(ex) {}
    Signal wake;  // an attempt ended, a start time came, or the run was cancelled
    size_t in_flight = 0;
    bool cancelled = false;
    std::vector<std::shared_ptr<Deadline>> attempts;
    std::shared_ptr<MuxedSession> winner;
    Multiaddr used;
    bool limited = false;
    std::vector<std::string> errors;  // "address: reason", in the order they failed

    void Cancel() {
      cancelled = true;
      for (auto& a : attempts) a->ExpireNow();
      wake.Notify();
    }
  };

  // One address of a run. A connection that comes up after another won is closed.
  Task<void> DialAttempt(std::shared_ptr<DialRun> run, std::shared_ptr<Deadline> adl, PeerId peer, Multiaddr target,
                         std::optional<CircuitAddr> circuit) {
    Result<std::shared_ptr<MuxedSession>> r = Fail("not dialled");
    if (circuit) {
      r = co_await DialCircuit(peer, *circuit, *adl);
    } else {
      r = co_await DialAddr(peer, target, *adl);
    }
    adl->Clear();
    if (r && !run->winner && !run->cancelled && !io_closed) {
      run->winner = *r;
      run->used = target;
      run->limited = circuit.has_value();
    } else if (r) {
      (*r)->Close("dial cancelled");
    } else if (!run->winner) {
      run->errors.push_back(target.ToString() + ": " + r.error());
    }
    --run->in_flight;
    run->wake.Notify();
  }

  // Dials every known address of `peer` by the plan of RankDials: staggered,
  // concurrent, the next one at once when none is in flight; the first
  // connection secured and multiplexed wins and the other attempts are
  // cancelled. `dl` bounds the whole attempt, and each address has a
  // shorter limit of its own, so one silent address cannot use it all up.
  Task<Status> ConnectTask(PeerId peer, std::vector<Multiaddr> given, Deadline& dl) {
    if (peer == id) co_return Fail("cannot dial self");
    if (io_closed) co_return Fail("host closed");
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
        if (!opts.relay_transport || !c || (c->target && *c->target != peer) || c->relay == peer || c->relay == id)
          continue;
        if (std::none_of(circuits.begin(), circuits.end(), [&](const std::optional<CircuitAddr>& o) {
              return o && o->relay == c->relay && o->relay_addr == c->relay_addr;
            })) {
          targets.push_back(CircuitRemote(c->relay_addr, c->relay, peer));
          circuits.push_back(*c);
        }
        continue;
      }
      if (auto pid = a.PeerIdBytes(); pid && *pid != peer.Raw()) continue;  // someone else's address
      const Multiaddr plain = a.WithoutPeerId();
      if (!TcpEndpointOf(plain) && !IsQuicAddr(plain)) continue;
      if (std::find(targets.begin(), targets.end(), plain) == targets.end()) {
        targets.push_back(plain);
        circuits.emplace_back();
      }
    }
    const auto plan = RankDials(targets);
    if (plan.empty()) co_return Fail("no addresses");
    auto dial = std::make_shared<Dial>(ex());
    dials[peer] = dial;
    auto run = std::make_shared<DialRun>(ex());
    runs.push_back(run);
    dl.OnExpire([run] { run->Cancel(); });
    const auto start = std::chrono::steady_clock::now();
    auto timer = std::make_shared<asio::steady_timer>(io);
    size_t next = 0;
    while (!run->winner && !run->cancelled && !io_closed) {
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
    if (won) AddConn(peer, run->winner, run->used, true, run->limited);
    dials.erase(peer);
    dial->done.Notify();
    // The losers close their sockets and streams before we return.
    run->Cancel();
    while (run->in_flight > 0) co_await run->wake.Wait();
    std::erase(runs, run);
    if (won) co_return Status{};
    if (run->winner) run->winner->Close("host closed");
    if (io_closed) co_return Fail("host closed");
    for (size_t k = next; k < plan.size(); ++k) run->errors.push_back(targets[plan[k].index].ToString() + ": not tried");
    std::string all;
    for (const auto& e : run->errors) all += (all.empty() ? "" : "; ") + e;
    co_return Fail(dl.Expired() ? "timeout (" + all + ")" : all);
  }

  // ---- circuit relay v2 ----

  static Multiaddr CircuitRemote(const Multiaddr& relay_addr, const PeerId& relay, const PeerId& peer) {
    return relay_addr.With({Proto::kP2p, relay.Raw()}).With({Proto::kP2pCircuit, {}}).With({Proto::kP2p, peer.Raw()});
  }

  // Opens a stream of `protocol` on our connection to `relay`, connecting first.
  Task<Result<std::shared_ptr<MuxedStream>>> RelayStream(const PeerId& relay, const Multiaddr& relay_addr,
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

  Task<Result<std::shared_ptr<MuxedSession>>> DialCircuit(PeerId peer, CircuitAddr c, Deadline& dl) {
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

  // The relay `relay` hands us a circuit from another peer.
  Task<void> ServeStop(PeerId relay, std::shared_ptr<MuxedStream> st) {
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

  Task<Result<RelayReservation>> ReserveTask(PeerId relay, Multiaddr relay_addr, Deadline& dl) {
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

  // Renews a reservation before it expires, and at once when the relay
  // connection drops (a reservation lives only as long as it); failures are
  // retried with a growing pause.
  Task<void> RefreshLoop(PeerId relay, std::shared_ptr<ReservationState> state, int64_t expire) {
    asio::steady_timer t(io);
    auto backoff = 5s;
    for (;;) {
      const int64_t left = expire - UnixNow();
      const auto wait = left > 240 ? std::chrono::seconds(left - 120) : std::chrono::seconds(std::max<int64_t>(1, left / 2));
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

  // ---- relays learned from identify ----

  void ConsiderRelay(const PeerId& peer) {
    if (io_closed || peer == id) return;
    relay_slots->Offer(peer, reservations.contains(peer));
    ReserveLearned();
  }

  // Starts reservations on candidates while slots are free.
  void ReserveLearned() {
    if (io_closed) return;
    for (const PeerId& relay : relay_slots->Take()) {
      Logf("p2p: relay {} learned from identify, reserving", relay.ToString());
      asio::co_spawn(io, LearnedReservation(relay), asio::detached);
    }
  }

  Task<void> LearnedReservation(PeerId relay) {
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

  static Task<void> WakeAfter(std::shared_ptr<asio::steady_timer> t, std::shared_ptr<ReservationState> state) {
    auto [ec] = co_await t->async_wait(kNoThrow);
    if (!ec) state->wake.Notify();
  }

  // ---- what hole punching needs ----

  asio::any_io_executor Executor() override { return ex(); }
  bool Closing() override { return io_closed; }


  std::vector<Multiaddr> HolePunchAddrs() override {
    std::vector<Multiaddr> all = observed;
    {
      std::lock_guard lock(addr_mu);
      for (const auto& a : mapped_addrs) all.push_back(a);
    }
    for (const auto& a : addrs) all.push_back(a);
    return HolePunchCandidates(all);
  }

  Task<Result<std::shared_ptr<MuxedSession>>> DialDirect(PeerId peer, Multiaddr a, Deadline& dl,
                                                         bool initiator) override {
    auto ep = TcpEndpointOf(a);
    if (!ep) co_return std::unexpected(ep.error());
    bool from_listen_port = false;  // hole punching: the roles are set, no retry
    auto raw = co_await DialTcp(*ep, dl, &from_listen_port);
    if (!raw) co_return std::unexpected(raw.error());
    co_return co_await UpgradeOutbound(std::move(*raw), peer, dl, initiator);
  }

  // Adds a hole-punched connection unless one is there already.
  void AddDirect(const PeerId& peer, std::shared_ptr<MuxedSession> s, const Multiaddr& addr) override {
    if (io_closed) {
      s->Close("host closed");
      return;
    }
    AddConn(peer, std::move(s), addr, true);
    Logf("p2p: direct connection to {} through hole punching at {}", peer.ToString(), addr.ToString());
  }

  Task<Result<std::shared_ptr<MuxedStream>>> NewStreamTask(PeerId peer, std::string protocol, Deadline& dl) {
    if (auto st = co_await ConnectTask(peer, {}, dl); !st) co_return std::unexpected(st.error());
    auto session = PickConn(peer);
    if (!session) co_return Fail("no connection");
    auto ys = session->OpenStream();
    if (!ys) co_return std::unexpected(ys.error());
    auto stream = *ys;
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

  // ---- inbound streams ----

  Task<void> InboundStream(PeerId peer, std::shared_ptr<MuxedStream> st) {
    const MuxedSession* sess = &st->session();
    if (inbound_active[sess] >= opts.limits.max_inbound_per_conn) {
      st->Reset();
      Strike(peer);
      co_return;
    }
    ++inbound_active[sess];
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
    if (proto == kIdentifyProtocol) {
      co_await ServeIdentify(st);
    } else if (proto == kRelayStopProtocol && opts.relay_transport) {
      co_await ServeStop(peer, st);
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

  void SetupStream(Stream::Impl& s, std::shared_ptr<MuxedStream> st, const PeerId& peer, const std::string& proto);

  Bytes OwnIdentify(const Multiaddr& observed) {
    IdentifyMessage m;
    m.protocol_version = std::string(kProtocolVersion);
    m.agent_version = opts.agent_version;
    m.public_key = key.Public().Marshal();
    m.listen_addrs = AllAddrs();
    if (!observed.empty()) m.observed_addr = observed;
    m.protocols = AllProtocols();
    return EncodeIdentify(m);
  }

  bool IsLimited(MuxedSession& s) {
    for (auto& [peer, list] : conns)
      for (auto& c : list)
        if (c.session.get() == &s) return c.limited;
    return false;
  }

  Multiaddr RemoteOf(MuxedSession& s) {
    for (auto& [peer, list] : conns) {
      for (auto& c : list) {
        if (c.session.get() == &s) return c.remote;
      }
    }
    return {};
  }

  Task<void> ServeIdentify(std::shared_ptr<MuxedStream> st) {
    const Bytes body = OwnIdentify(RemoteOf(st->session()));
    Bytes msg;
    AppendUvarint(msg, body.size());
    Append(msg, body);
    if (auto w = co_await st->WriteAll(msg); !w) {
      st->Reset();
      co_return;
    }
    (void)st->CloseWrite();
  }

  Task<void> ServePing(std::shared_ptr<MuxedStream> st) {
    uint8_t buf[32];
    for (;;) {
      if (auto r = co_await ReadExact(*st, buf); !r) break;
      if (auto w = co_await st->WriteAll(buf); !w) break;
    }
    (void)st->CloseWrite();
  }

  Task<void> RequestIdentify(PeerId peer, std::shared_ptr<MuxedSession> session) {
    auto ys = session->OpenStream();
    if (!ys) co_return;
    auto st = *ys;
    Deadline dl(ex(), 30s);
    dl.OnExpire([st] { st->Reset(); });
    const std::vector<std::string> protos{std::string(kIdentifyProtocol)};
    auto sel = co_await SelectProtocol(*st, protos);
    if (!sel) {
      st->Reset();
      co_return;
    }
    auto msg = co_await ReadDelimitedMsg(*st, kIdentifyMaxMessage);
    dl.Clear();
    (void)st->CloseWrite();
    if (!msg) {
      st->Reset();
      Logf("p2p: identify {} failed: {}", peer.ToString(), msg.error());
      co_return;
    }
    auto m = DecodeIdentify(*msg);
    if (!m) {
      Logf("p2p: identify {} failed: {}", peer.ToString(), m.error());
      co_return;
    }
    if (!m->public_key.empty()) {
      auto pub = UnmarshalPublicKey(m->public_key);
      if (!pub || !peer.MatchesPublicKey(*pub)) {
        Logf("p2p: identify {} failed: public key does not match the peer", peer.ToString());
        co_return;
      }
    }
    if (m->observed_addr && !IsLimited(*session)) {
      const Multiaddr& o = *m->observed_addr;
      if (std::find(observed.begin(), observed.end(), o) == observed.end()) {
        if (observed.size() >= kMaxObservedAddrs) observed.erase(observed.begin());
        observed.push_back(o);
      }
    }
    peers->SetProtocols(peer, m->protocols);
    if (opts.learn_relays && !IsLimited(*session) &&
        std::find(m->protocols.begin(), m->protocols.end(), kRelayHopProtocol) != m->protocols.end())
      ConsiderRelay(peer);
    peers->SetAgentVersion(peer, m->agent_version, m->protocol_version);
    peers->AddAddrs(peer, m->listen_addrs, kConnectedAddrTtl);
  }

  Task<Result<Duration>> PingTask(PeerId peer, Deadline& dl) {
    auto ys = co_await NewStreamTask(peer, std::string(kPingProtocol), dl);
    if (!ys) co_return std::unexpected(ys.error());
    auto st = *ys;
    dl.OnExpire([st] { st->Reset(); });
    uint8_t out[32], in[32];
    RAND_bytes(out, sizeof out);
    const auto start = std::chrono::steady_clock::now();
    auto w = co_await st->WriteAll(out);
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

  // Maps our IPv4 TCP listen ports at the gateway in the background.
  void StartPortMapping() {
    std::vector<PortToMap> ports;
    auto add = [&](const asio::ip::address& a, PortToMap p) {
      if (!a.is_v4() || a.is_loopback()) return;
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    };
    for (const auto& acc : acceptors) {
      asio::error_code ec;
      const auto ep = acc->local_endpoint(ec);
      if (!ec) add(ep.address(), {MapProtocol::kTcp, ep.port()});
    }
    for (const auto& l : quic_listeners) {
      const auto ep = l->LocalEndpoint();
      add(ep.address(), {MapProtocol::kUdp, ep.port()});
    }
    if (ports.empty()) return;
    mapper = std::make_unique<PortMapper>(opts.portmap, ports, [this](std::vector<Multiaddr> mapped) {
      std::lock_guard lock(addr_mu);
      mapped_addrs = std::move(mapped);
    });
    mapper->Start();
  }

  Task<void> FirstReservation(Multiaddr relay_addr) {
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

  Task<void> CloseAll() {
    io_closed = true;
    for (auto& r : std::vector(runs)) r->Cancel();
    for (auto& a : acceptors) {
      asio::error_code ec;
      a->close(ec);
    }
    std::vector<std::shared_ptr<MuxedSession>> all;
    for (auto& [peer, list] : conns)
      for (auto& c : list) all.push_back(c.session);
    for (auto& s : all) s->GoAwayAndClose();
    // Give the go-aways a moment to leave, then close whatever is left.
    asio::steady_timer t(io);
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
};

// ---------------------------------------------------------------------------

struct Stream::Impl {
  std::shared_ptr<Host::Impl> host;
  std::shared_ptr<MuxedStream> ys;
  PeerId peer;
  std::string protocol;
  bool done = false;  // closed or reset through this handle

  ~Impl() {
    if (!ys) return;
    // Drop the last reference on the io thread, resetting an abandoned stream.
    auto h = host;
    asio::post(h->io, [ys = std::move(ys), reset = !done] {
      if (reset) ys->Reset();
    });
  }
};

void Host::Impl::SetupStream(Stream::Impl& s, std::shared_ptr<MuxedStream> st, const PeerId& peer,
                             const std::string& proto) {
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
  return impl_->host->RunSync<Result<size_t>>([ys, buf] { return ys->ReadSome(buf); });
}

Result<Bytes> Stream::ReadAll(size_t limit, Duration timeout) {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  Host::Impl* h = impl_->host.get();
  return impl_->host->RunSync<Result<Bytes>>([h, ys, limit, timeout]() -> Task<Result<Bytes>> {
    std::optional<Deadline> dl;
    if (timeout > Duration::zero()) {
      dl.emplace(h->ex(), timeout);
      dl->OnExpire([ys] { ys->Reset(); });
    }
    Bytes out;
    const size_t step = std::min<size_t>(64 * 1024, limit + 1);
    for (;;) {
      const size_t have = out.size();
      out.resize(have + step);
      auto n = co_await ys->ReadSome(std::span<uint8_t>(out.data() + have, step));
      out.resize(have + (n ? *n : 0));
      if (!n) co_return std::unexpected(dl && dl->Expired() ? std::string("read timeout") : n.error());
      if (*n == 0) co_return out;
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

Status Stream::CloseWrite() {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  return impl_->host->RunSync<Status>([ys]() -> Task<Status> { co_return ys->CloseWrite(); });
}

Status Stream::Close() {
  if (!impl_) return Fail("invalid stream");
  auto st = CloseWrite();
  impl_->done = true;
  impl_.reset();
  return st;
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
  if (auto st = impl->Listen(impl->opts.listen_addrs); !st) return std::unexpected(st.error());
  std::vector<Multiaddr> relays;
  std::unordered_set<PeerId> named;
  for (const auto& text : impl->opts.static_relays) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) return Wrap("relay " + text, ma.error());
    if (!ma->PeerIdBytes()) return Fail("relay " + text + ": address without /p2p");
    if (auto pid = PeerId::FromBytes(*ma->PeerIdBytes())) named.insert(*pid);
    relays.push_back(*ma);
  }
  // Set before the io thread starts, which alone uses it afterwards.
  impl->relay_slots.emplace(std::move(named), impl->opts.learn_relays && impl->opts.relay_transport,
                            impl->opts.max_relays);
  for (auto& acc : impl->acceptors) asio::co_spawn(impl->io, impl->AcceptLoop(acc), asio::detached);
  impl->work.emplace(impl->io.get_executor());
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  if (impl->opts.port_mapping) impl->StartPortMapping();
  auto host = std::unique_ptr<Host>(new Host(std::move(impl)));
  // Reservations are made in the background; each keeps retrying.
  for (const auto& r : relays) {
    Impl* i = host->impl_.get();
    asio::co_spawn(i->io, i->FirstReservation(r), asio::detached);
  }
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

ResourceStats Host::Resources() {
  Impl* i = impl_.get();
  ResourceStats out;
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
  impl_->handlers[protocol] = std::move(handler);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(protocol);
}

Connectedness Host::ConnectednessTo(const PeerId& peer) {
  Impl* i = impl_.get();
  auto r = i->RunSync<Result<bool>>([i, peer]() -> Task<Result<bool>> { co_return i->PickConn(peer) != nullptr; });
  return r && *r ? Connectedness::kConnected : Connectedness::kNotConnected;
}

std::vector<PeerId> Host::ConnectedPeers() {
  Impl* i = impl_.get();
  auto r = i->RunSync<Result<std::vector<PeerId>>>([i]() -> Task<Result<std::vector<PeerId>>> {
    std::vector<PeerId> out;
    for (auto& [peer, list] : i->conns) {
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
  const Multiaddr plain = relay_addr.WithoutPeerId();
  return i->RunSync<Result<RelayReservation>>([i, r = *relay, plain, timeout]() -> Task<Result<RelayReservation>> {
    Deadline dl(i->ex(), timeout);
    co_return co_await i->ReserveTask(r, plain, dl);
  });
}

std::vector<Multiaddr> Host::RelayCircuits() const {
  std::vector<Multiaddr> out;
  std::lock_guard lock(impl_->addr_mu);
  for (const auto& [relay, list] : impl_->relay_addrs)
    if (!list.empty()) out.push_back(list.front());
  return out;
}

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
  i->stopped = true;
  lock.unlock();
  i->work.reset();
  i->io.stop();
  if (i->thread.joinable()) i->thread.join();
  i->conns.clear();
  i->dials.clear();
  i->runs.clear();
  i->acceptors.clear();
  i->quic_listeners.clear();
}

}  // namespace qb::p2p
