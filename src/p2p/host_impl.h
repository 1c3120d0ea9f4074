// The host's inside, shared by the files that implement it: host.cpp (the
// public API, the pool that runs stream handlers, closing), host_listen.cpp
// (listeners, inbound connections, port mapping), host_dial.cpp (the
// connection table and dialling), host_relay.cpp (the circuit relay v2
// client), host_streams.cpp (inbound streams, identify, ping). Hole punching
// is its own service (hole_punch.h). Only these files include this one.
#pragma once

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
#include "p2p/codec/varint.h"
#include "p2p/dial_rank.h"
#include "p2p/hole_punch.h"
#include "p2p/host.h"
#include "p2p/identify_service.h"
#include "p2p/mux/multistream.h"
#include "p2p/mux/muxed.h"
#include "p2p/mux/yamux.h"
#include "p2p/protocols/dcutr.h"
#include "p2p/protocols/identify.h"
#include "p2p/protocols/relay_msg.h"
#include "p2p/protocols/relay_stream.h"
#include "p2p/quic/quic_endpoint.h"
#include "p2p/relay_client.h"
#include "p2p/security/secure_conn.h"
#include "p2p/transport/ip_endpoint.h"
#include "p2p/transport/deadline.h"

namespace qb::p2p {
namespace host_detail {

using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kInboundUpgradeLimit = 15s;
inline constexpr auto kInboundNegotiateLimit = 10s;
inline constexpr size_t kMaxPendingInbound = 64;
inline constexpr int64_t kConnectedAddrTtl = 3600;
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
inline constexpr size_t kMaxObservedAddrs = 8;
// One address of a dial may take this long before the next ones are all
// that is left; the caller's limit bounds the whole dial.
inline constexpr auto kDirectAttemptLimit = 5s;
inline constexpr auto kRelayedAttemptLimit = 10s;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

inline Result<tcp::endpoint> TcpEndpointOf(const Multiaddr& ma) {
  auto ip = IpPortOf(ma, Proto::kTcp);
  if (!ip) return Fail("unsupported address " + ma.ToString());
  return tcp::endpoint(ip->addr, ip->port);
}

inline Multiaddr MultiaddrOf(const asio::ip::address& addr, uint16_t port) {
  return IpMultiaddrOf(addr, Proto::kTcp, port);
}

// Every usable address of this machine, IPv6 or IPv4.
inline std::vector<asio::ip::address> InterfaceAddrs(bool v6) {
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

}  // namespace host_detail
using namespace host_detail;  // NOLINT: the host's own files only

struct Host::Impl : std::enable_shared_from_this<Host::Impl>, HolePunchHost, IdentifyHost, RelayClientHost {
  struct Conn {
    std::shared_ptr<MuxedSession> session;
    Multiaddr remote;
    bool outbound;
    bool limited = false;  // relayed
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
  HolePuncher punch{*this};
  IdentifyService identify{*this};
  // made before the io thread starts
  std::optional<RelayClient> relay;

  // io thread only: resource accounting
  std::unordered_map<const MuxedSession*, size_t> inbound_active;  // streams negotiating or served here
  std::unordered_map<PeerId, size_t> strikes;                      // streams refused, per peer
  size_t conn_count = 0;

  // any thread
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, StreamHandler, std::less<>> handlers;
  std::unordered_set<PeerId> trusted;  // served with the trusted bounds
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
  void Strike(const PeerId& peer);

  // Queues a negotiated stream for its handler (io thread). Each peer may
  // have a few streams waiting or running; when the queue is full, a peer
  // with fewer waiting takes the place of the newest stream of the peer with
  // the most, so a flood from some peers cannot shut the others out.
  void Enqueue(const PeerId& peer, StreamHandler h, Stream s);

  // The per-peer bounds that hold for `peer` (under mu).
  size_t QueuedLimit(const PeerId& peer) const {
    return trusted.contains(peer) ? opts.limits.trusted_queued_per_peer : opts.limits.max_queued_per_peer;
  }
  size_t RunningLimit(const PeerId& peer) const {
    return trusted.contains(peer) ? opts.limits.trusted_running_per_peer : opts.limits.max_running_per_peer;
  }

  // The next peer in turn that may have one more stream served (under mu).
  std::deque<PeerId>::iterator NextTurn() {
    return std::find_if(pool_turns.begin(), pool_turns.end(), [this](const PeerId& p) {
      auto it = pool_running.find(p);
      return it == pool_running.end() || it->second < RunningLimit(p);
    });
  }

  void PoolWorker();

  // A RunSync result, handed from the io thread to the waiting caller. Both
  // hold it by shared_ptr, so neither side's exit can free it under the other.
  template <class T>
  struct SyncResult {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    void Set(std::exception_ptr e, std::optional<T> v) {
      {
        std::lock_guard lock(m);
        done = true;
        error = std::move(e);
        value = std::move(v);
      }
      // After the unlock: a waiter woken under the lock would only block
      // on it again. Safe, as the waiter's shared_ptr keeps this alive.
      cv.notify_one();
    }
    T Wait() {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return done; });
      if (error) std::rethrow_exception(error);
      if (!value) return Fail("host closed");
      return std::move(*value);
    }
  };
  // The co_spawn completion for RunSync. Dropped uncalled (the io_context
  // destroyed with the call pending), it still releases the waiter.
  template <class T>
  struct SyncHandler {
    std::shared_ptr<SyncResult<T>> r;
    SyncHandler(std::shared_ptr<SyncResult<T>> res) : r(std::move(res)) {}
    SyncHandler(SyncHandler&&) noexcept = default;
    SyncHandler& operator=(SyncHandler&&) noexcept = default;
    ~SyncHandler() {
      if (r) r->Set(nullptr, std::nullopt);
    }
    void operator()(std::exception_ptr e, T v) {
      auto res = std::move(r);
      res->Set(std::move(e), std::move(v));
    }
  };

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
    // The io thread hands the result straight to this thread. (A future
    // from asio::use_future would complete through the system executor's
    // own threads: one more thread woken for every call.)
    auto done = std::make_shared<SyncResult<T>>();
    asio::co_spawn(io, std::forward<F>(f), SyncHandler<T>{done});
    T r = done->Wait();
    {
      std::lock_guard lock(mu);
      --inflight;
    }
    cv.notify_all();
    return r;
  }

  // Runs `f` (returning Task<void>) on the io thread without waiting for
  // it; counted as in flight like RunSync, so Close waits for it. Dropped
  // once the host has stopped.
  template <class F>
  void RunDetached(F&& f) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      ++inflight;
    }
    asio::co_spawn(
        io,
        [this, f = std::forward<F>(f)]() mutable -> Task<void> {
          co_await f();
          {
            std::lock_guard lock(mu);
            --inflight;
          }
          cv.notify_all();
        },
        asio::detached);
  }

  std::vector<std::string_view> BuiltinProtocols() const {
    std::vector<std::string_view> out{kIdentifyProtocol, kPingProtocol};
    if (opts.relay_transport) out.push_back(kRelayStopProtocol);
    if (opts.hole_punching) out.push_back(kDcutrProtocol);
    return out;
  }

  std::vector<Multiaddr> AllAddrs() const;

  bool Supports(std::string_view p) {
    for (auto b : BuiltinProtocols())
      if (p == b) return true;
    std::lock_guard lock(mu);
    return handlers.find(p) != handlers.end();
  }

  std::vector<std::string> AllProtocols();

  std::shared_ptr<MuxedSession> PickConn(const PeerId& peer);

  bool HasDirectConn(const PeerId& peer) override;

  // ---- listening ----

  Status Listen(const std::vector<std::string>& list);

  Result<QuicTlsContext*> QuicTls();

  // Runs before the io thread starts; accepted connections arrive on it.
  Status ListenQuic(const Multiaddr& ma);

  Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc);

  Task<void> InboundConn(tcp::socket sock);

  Task<Result<std::pair<std::shared_ptr<MuxedSession>, PeerId>>> UpgradeInbound(std::unique_ptr<TcpByteStream> raw);

  // ---- connections ----

  void AddConn(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote, bool outbound,
               bool limited = false);

  Task<Result<std::shared_ptr<MuxedSession>>> DialAddr(const PeerId& peer, const Multiaddr& addr, Deadline& dl) {
    auto r = co_await DialAddrSteps(peer, addr, dl);
    dl.Clear();  // before the socket the action aborts can go away
    co_return r;
  }

  // With hole punching, binds the socket for dialling `ep` to our listen
  // port of the same family so that NATs map that port. False (and the
  // socket left closed) when there is none or binding fails.
  bool BindToListenPort(tcp::socket& sock, const tcp::endpoint& ep);

  Task<Result<std::unique_ptr<TcpByteStream>>> DialTcp(const tcp::endpoint& ep, Deadline& dl, bool* from_listen_port,
                                                       bool allow_reuse = true);

  Task<Result<std::shared_ptr<MuxedSession>>> DialAddrSteps(const PeerId& peer, const Multiaddr& addr, Deadline& dl);

  // Secures and multiplexes a dialled stream. `initiator` is our role in the
  // handshakes: a hole-punched connection may make the dialler a responder.
  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeOutbound(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                              Deadline& dl, bool initiator);

  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeAsResponder(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                 Deadline& dl);

  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeAsInitiator(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                                 Deadline& dl);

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
                         std::optional<CircuitAddr> circuit);

  // Dials every known address of `peer` by the plan of RankDials: staggered,
  // concurrent, the next one at once when none is in flight; the first
  // connection secured and multiplexed wins and the other attempts are
  // cancelled. `dl` bounds the whole attempt, and each address has a
  // shorter limit of its own, so one silent address cannot use it all up.
  Task<Status> ConnectTask(PeerId peer, std::vector<Multiaddr> given, Deadline& dl);

  // ---- what the relay client needs ----

  Task<Result<std::shared_ptr<MuxedStream>>> OpenStreamTo(PeerId peer, std::vector<Multiaddr> addrs,
                                                          std::string_view protocol, Deadline& dl) override;
  Task<Result<std::shared_ptr<MuxedSession>>> UpgradeCircuit(std::unique_ptr<TcpByteStream> raw, PeerId peer,
                                                             Deadline& dl, bool initiator) override {
    return UpgradeOutbound(std::move(raw), peer, dl, initiator);
  }
  void AddCircuit(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote) override;
  Multiaddr RemoteOfStream(MuxedStream& st) override { return RemoteOf(st.session()); }
  Multiaddr DialledAddr(const PeerId& peer) override;

  // ---- what hole punching needs ----

  asio::any_io_executor Executor() override { return ex(); }
  bool Closing() override { return io_closed; }


  std::vector<Multiaddr> HolePunchAddrs() override;

  Task<Result<std::shared_ptr<MuxedSession>>> DialDirect(PeerId peer, Multiaddr a, Deadline& dl,
                                                         bool initiator) override;

  // Adds a hole-punched connection unless one is there already.
  void AddDirect(const PeerId& peer, std::shared_ptr<MuxedSession> s, const Multiaddr& addr) override;

  Task<Result<std::shared_ptr<MuxedStream>>> NewStreamTask(PeerId peer, std::string protocol, Deadline& dl);
  // A new stream to the peer (connecting first if needed), not negotiated yet.
  Task<Result<std::shared_ptr<MuxedStream>>> OpenStreamTask(PeerId peer, Deadline& dl);
  Task<Status> SendMessageTask(PeerId peer, std::string protocol, ByteView data, Duration open_timeout,
                               Duration drain_timeout);

  // ---- inbound streams ----

  Task<void> InboundStream(PeerId peer, std::shared_ptr<MuxedStream> st);

  void SetupStream(Stream::Impl& s, std::shared_ptr<MuxedStream> st, const PeerId& peer, const std::string& proto);


  bool IsLimited(MuxedSession& s) {
    for (auto& [peer, list] : conns)
      for (auto& c : list)
        if (c.session.get() == &s) return c.limited;
    return false;
  }

  Multiaddr RemoteOf(MuxedSession& s);

  Task<void> ServePing(std::shared_ptr<MuxedStream> st);

  // ---- what identify needs ----

  IdentifyMessage OwnRecord() override;
  // Keeps the peer's protocols, agent and addresses, our address as it saw
  // it (over direct connections), and a relay worth learning.
  void Identified(const PeerId& peer, const IdentifyMessage& m, bool relayed) override;

  Task<Result<Duration>> PingTask(PeerId peer, Deadline& dl);

  // Maps our IPv4 TCP listen ports at the gateway in the background.
  void StartPortMapping();

  Task<void> CloseAll();
};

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

}  // namespace qb::p2p
