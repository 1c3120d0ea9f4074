#include "p2p/host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "p2p/deadline.h"
#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/secure_conn.h"
#include "p2p/varint.h"
#include "p2p/yamux.h"

namespace qb::p2p {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kInboundUpgradeLimit = 15s;
constexpr auto kInboundNegotiateLimit = 10s;
constexpr size_t kMaxPendingInbound = 64;
constexpr int64_t kConnectedAddrTtl = 3600;
constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";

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

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = s.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    pos = end + 1;
  }
  return out;
}

// Reads one varint-length-prefixed message of at most `limit` bytes.
Task<Result<Bytes>> ReadDelimited(AsyncByteStream& s, size_t limit) {
  uint8_t b[kMaxUvarintLen];
  size_t n = 0;
  uint64_t len = 0;
  for (;;) {
    if (n == kMaxUvarintLen) co_return Fail("bad length prefix");
    if (auto st = co_await ReadExact(s, std::span<uint8_t>(b + n, 1)); !st) co_return std::unexpected(st.error());
    ++n;
    size_t used = 0;
    const auto vs = DecodeUvarint(ByteView(b, n), len, used);
    if (vs == VarintStatus::kOk) break;
    if (vs == VarintStatus::kInvalid) co_return Fail("bad length prefix");
  }
  if (len > limit) co_return Fail("message too large");
  Bytes msg(static_cast<size_t>(len));
  if (auto st = co_await ReadExact(s, msg); !st) co_return std::unexpected(st.error());
  co_return msg;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  struct Conn {
    std::shared_ptr<YamuxSession> session;
    Multiaddr remote;
    bool outbound;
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

  // io thread only
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::unordered_map<PeerId, std::vector<Conn>> conns;
  std::unordered_map<PeerId, std::shared_ptr<Dial>> dials;
  size_t pending_inbound = 0;
  bool io_closed = false;

  // any thread
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, StreamHandler, std::less<>> handlers;
  int handler_threads = 0;
  int inflight = 0;
  bool stopped = false;
  bool close_started = false;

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

  bool Supports(std::string_view p) {
    if (p == kIdentifyProtocol || p == kPingProtocol) return true;
    std::lock_guard lock(mu);
    return handlers.find(p) != handlers.end();
  }

  std::vector<std::string> AllProtocols() {
    std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kPingProtocol)};
    std::lock_guard lock(mu);
    for (const auto& [p, h] : handlers) out.push_back(p);
    return out;
  }

  std::shared_ptr<YamuxSession> PickConn(const PeerId& peer) {
    auto it = conns.find(peer);
    if (it == conns.end()) return nullptr;
    for (auto& c : it->second) {
      if (!c.session->IsClosed() && !c.session->GoAwayReceived()) return c.session;
    }
    return nullptr;
  }

  // ---- listening ----

  Status Listen(const std::vector<std::string>& list) {
    for (const auto& text : list) {
      auto ma = Multiaddr::Parse(text);
      if (!ma) return Wrap("listen on " + text, ma.error());
      bool udp = false;
      for (const auto& c : ma->components()) udp = udp || c.proto == Proto::kUdp;
      if (udp) {
        Logf("p2p: not listening on {}: only TCP is supported", text);
        continue;
      }
      auto ep = TcpEndpointOf(*ma);
      if (!ep) return Wrap("listen on " + text, ep.error());
      auto acc = std::make_shared<tcp::acceptor>(io);
      asio::error_code ec;
      acc->open(ep->protocol(), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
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

  Task<Result<std::pair<std::shared_ptr<YamuxSession>, PeerId>>> UpgradeInbound(std::unique_ptr<TcpByteStream> raw) {
    auto sel = co_await HandleProtocolSelect(*raw, [](std::string_view p) { return p == kNoiseProtocol; });
    if (!sel) co_return std::unexpected(sel.error());
    auto secure = co_await SecureConn::Handshake(std::move(raw), false, key, std::nullopt);
    if (!secure) co_return std::unexpected(secure.error());
    auto mux = co_await HandleProtocolSelect(**secure, [](std::string_view p) { return p == kYamuxProtocol; });
    if (!mux) co_return std::unexpected(mux.error());
    const PeerId peer = (*secure)->RemotePeer();
    auto session = std::make_shared<YamuxSession>(ex(), std::move(*secure), false);
    co_return std::make_pair(session, peer);
  }

  // ---- connections ----

  void AddConn(const PeerId& peer, std::shared_ptr<YamuxSession> session, const Multiaddr& remote, bool outbound) {
    conns[peer].push_back(Conn{session, remote, outbound});
    if (outbound) peers->AddAddrs(peer, {remote}, kConnectedAddrTtl);
    YamuxSession* raw = session.get();
    session->Start(
        [this, peer](std::shared_ptr<YamuxStream> st) {
          asio::co_spawn(io, InboundStream(peer, std::move(st)), asio::detached);
        },
        [this, peer, raw](const std::string& reason) {
          auto it = conns.find(peer);
          if (it == conns.end()) return;
          std::erase_if(it->second, [&](const Conn& c) { return c.session.get() == raw; });
          if (it->second.empty()) conns.erase(it);
          if (!io_closed && reason != "connection closed" && reason != "EOF")
            Logf("p2p: connection to {} closed: {}", peer.ToString(), reason);
        });
    asio::co_spawn(io, RequestIdentify(peer, session), asio::detached);
  }

  Task<Result<std::shared_ptr<YamuxSession>>> DialAddr(const PeerId& peer, const Multiaddr& addr, Deadline& dl) {
    auto r = co_await DialAddrSteps(peer, addr, dl);
    dl.Clear();  // before the socket the action aborts can go away
    co_return r;
  }

  Task<Result<std::shared_ptr<YamuxSession>>> DialAddrSteps(const PeerId& peer, const Multiaddr& addr, Deadline& dl) {
    auto ep = TcpEndpointOf(addr);
    if (!ep) co_return std::unexpected(ep.error());
    auto raw = std::make_unique<TcpByteStream>(tcp::socket(io));
    TcpByteStream* rawp = raw.get();
    dl.OnExpire([rawp] { rawp->Abort(); });
    auto res = co_await raw->socket().async_connect(*ep, kNoThrow);
    asio::error_code ec = std::get<0>(res);
    if (dl.Expired()) co_return Fail("timeout");
    if (ec) co_return Fail(ec.message());
    raw->socket().set_option(tcp::no_delay(true), ec);
    const std::vector<std::string> noise{std::string(kNoiseProtocol)};
    auto sel = co_await SelectProtocol(*raw, noise);
    if (!sel) co_return std::unexpected(dl.Expired() ? std::string("timeout") : sel.error());
    auto secure = co_await SecureConn::Handshake(std::move(raw), true, key, peer);
    if (!secure) co_return std::unexpected(dl.Expired() ? std::string("timeout") : secure.error());
    const std::vector<std::string> yamux{std::string(kYamuxProtocol)};
    auto mux = co_await SelectProtocol(**secure, yamux);
    if (!mux) co_return std::unexpected(dl.Expired() ? std::string("timeout") : mux.error());
    if (dl.Expired()) co_return Fail("timeout");
    co_return std::make_shared<YamuxSession>(ex(), std::move(*secure), true);
  }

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
    std::vector<Multiaddr> candidates;
    std::vector<Multiaddr> known = given;
    for (auto& a : peers->Addrs(peer)) known.push_back(std::move(a));
    {
      for (const auto& a : known) {
        if (auto pid = a.PeerIdBytes(); pid && *pid != peer.Raw()) continue;  // someone else's address
        const Multiaddr plain = a.WithoutPeerId();
        if (!TcpEndpointOf(plain)) continue;
        if (std::find(candidates.begin(), candidates.end(), plain) == candidates.end()) candidates.push_back(plain);
      }
    }
    if (candidates.empty()) co_return Fail("no addresses");
    auto dial = std::make_shared<Dial>(ex());
    dials[peer] = dial;
    std::string last = "no addresses";
    std::shared_ptr<YamuxSession> session;
    Multiaddr used;
    for (const auto& a : candidates) {
      if (dl.Expired() || io_closed) break;
      auto r = co_await DialAddr(peer, a, dl);
      if (r) {
        session = *r;
        used = a;
        break;
      }
      last = a.ToString() + ": " + r.error();
    }
    dials.erase(peer);
    if (session && !io_closed) AddConn(peer, session, used, true);
    dial->done.Notify();
    if (session && !io_closed) co_return Status{};
    if (dl.Expired()) co_return Fail("timeout");
    if (io_closed) co_return Fail("host closed");
    co_return Fail(last);
  }

  Task<Result<std::shared_ptr<YamuxStream>>> NewStreamTask(PeerId peer, std::string protocol, Deadline& dl) {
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

  Task<void> InboundStream(PeerId peer, std::shared_ptr<YamuxStream> st) {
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
    } else if (proto == kPingProtocol) {
      co_await ServePing(st);
    } else {
      StreamHandler h;
      {
        std::lock_guard lock(mu);
        auto it = handlers.find(proto);
        if (it != handlers.end() && !close_started) {
          h = it->second;
          ++handler_threads;
        }
      }
      if (!h) {
        st->Reset();
        co_return;
      }
      auto impl = std::make_shared<Stream::Impl>();
      SetupStream(*impl, st, peer, proto);
      std::thread([self = shared_from_this(), h = std::move(h), s = Stream(impl)]() mutable {
        h(std::move(s));
        {
          std::lock_guard lock(self->mu);
          --self->handler_threads;
        }
        self->cv.notify_all();
      }).detach();
    }
  }

  void SetupStream(Stream::Impl& s, std::shared_ptr<YamuxStream> st, const PeerId& peer, const std::string& proto);

  Bytes OwnIdentify(const Multiaddr& observed) {
    IdentifyMessage m;
    m.protocol_version = std::string(kProtocolVersion);
    m.agent_version = opts.agent_version;
    m.public_key = key.Public().Marshal();
    m.listen_addrs = addrs;
    if (!observed.empty()) m.observed_addr = observed;
    m.protocols = AllProtocols();
    return EncodeIdentify(m);
  }

  Multiaddr RemoteOf(YamuxSession& s) {
    for (auto& [peer, list] : conns) {
      for (auto& c : list) {
        if (c.session.get() == &s) return c.remote;
      }
    }
    return {};
  }

  Task<void> ServeIdentify(std::shared_ptr<YamuxStream> st) {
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

  Task<void> ServePing(std::shared_ptr<YamuxStream> st) {
    uint8_t buf[32];
    for (;;) {
      if (auto r = co_await ReadExact(*st, buf); !r) break;
      if (auto w = co_await st->WriteAll(buf); !w) break;
    }
    (void)st->CloseWrite();
  }

  Task<void> RequestIdentify(PeerId peer, std::shared_ptr<YamuxSession> session) {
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
    auto msg = co_await ReadDelimited(*st, kIdentifyMaxMessage);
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
    peers->SetProtocols(peer, m->protocols);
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

  Task<void> CloseAll() {
    io_closed = true;
    for (auto& a : acceptors) {
      asio::error_code ec;
      a->close(ec);
    }
    std::vector<std::shared_ptr<YamuxSession>> all;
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
    co_return;
  }
};

// ---------------------------------------------------------------------------

struct Stream::Impl {
  std::shared_ptr<Host::Impl> host;
  std::shared_ptr<YamuxStream> ys;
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

void Host::Impl::SetupStream(Stream::Impl& s, std::shared_ptr<YamuxStream> st, const PeerId& peer,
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

Result<Bytes> Stream::ReadAll(size_t limit) {
  if (!impl_) return Fail("invalid stream");
  auto ys = impl_->ys;
  return impl_->host->RunSync<Result<Bytes>>([ys, limit]() -> Task<Result<Bytes>> {
    Bytes out;
    for (;;) {
      const size_t have = out.size();
      out.resize(have + 64 * 1024);
      auto n = co_await ys->ReadSome(std::span<uint8_t>(out.data() + have, 64 * 1024));
      out.resize(have + (n ? *n : 0));
      if (!n) co_return std::unexpected(n.error());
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
  std::vector<std::string> listen = impl->opts.listen_addrs;
  if (const char* env = std::getenv("QUILLBAY_LISTEN"); env && *env) listen = SplitList(env);
  if (auto st = impl->Listen(listen); !st) return std::unexpected(st.error());
  for (auto& acc : impl->acceptors) asio::co_spawn(impl->io, impl->AcceptLoop(acc), asio::detached);
  impl->work.emplace(impl->io.get_executor());
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { Close(); }

const PeerId& Host::Id() const { return impl_->id; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->addrs; }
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
  auto ys = i->RunSync<Result<std::shared_ptr<YamuxStream>>>(
      [i, peer, protocol, timeout]() -> Task<Result<std::shared_ptr<YamuxStream>>> {
        Deadline dl(i->ex(), timeout);
        co_return co_await i->NewStreamTask(peer, protocol, dl);
      });
  if (!ys) return std::unexpected(ys.error());
  auto s = std::make_shared<Stream::Impl>();
  i->SetupStream(*s, std::move(*ys), peer, protocol);
  return Stream(std::move(s));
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
  i->acceptors.clear();
}

}  // namespace qb::p2p
