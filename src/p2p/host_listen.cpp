// Listening on TCP and QUIC, taking inbound connections in, port mapping.
#include "p2p/host_impl.h"

namespace qb::p2p {

// Binds each listen address in turn and records the sockets and the addresses they can be reached
// at. The first failure ends the call with the offending text in the error; entries bound before
// it stay in acceptors, quic_listeners and addrs. Nothing is accepted on TCP here: that is
// AcceptLoop's job.
Status Host::Impl::Listen(const std::vector<std::string>& list) {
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
    // Each step runs only while ec is clear, so the first error skips the rest and is reported
    // once below. The options come before bind because they change what bind allows.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && opts.hole_punching) acc->set_option(ReusePort(true), ec);
    // Keeps an IPv6 wildcard socket from claiming the IPv4 side too, so the list can name both
    // families on the same port.
    if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(*ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Wrap("listen on " + text, ec.message());
    // Ask the socket rather than reuse *ep: with port 0 the system picks the port, and only the
    // bound endpoint knows it.
    const auto bound = acc->local_endpoint(ec);
    if (ec) return Wrap("listen on " + text, ec.message());
    // A wildcard address can't be dialled, so it is replaced by the interface addresses of its
    // family. If InterfaceAddrs returns two, addrs gains two entries with the same port for this
    // one acceptor.
    if (bound.address().is_unspecified()) {
      for (const auto& a : InterfaceAddrs(bound.address().is_v6())) addrs.push_back(MultiaddrOf(a, bound.port()));
    } else {
      addrs.push_back(MultiaddrOf(bound.address(), bound.port()));
    }
    acceptors.push_back(acc);
  }
  return {};
}

// Builds the TLS context from the host key on first use and keeps it in quic_tls; callers get a
// pointer they don't own. A failure isn't stored, so the next call tries again.
Result<QuicTlsContext*> Host::Impl::QuicTls() {
  if (!quic_tls) {
    auto t = MakeQuicTls(key);
    if (!t) return std::unexpected(t.error());
    quic_tls = std::move(*t);
  }
  return quic_tls.get();
}

Status Host::Impl::ListenQuic(const Multiaddr& ma) {
  auto ep = QuicEndpointOf(ma);
  if (!ep) return std::unexpected(ep.error());
  // Called for its effect: it fills quic_tls, which is handed to the listener just below.
  if (auto t = QuicTls(); !t) return std::unexpected(t.error());
  // The callback holds a bare this, so the host must outlive the listener's use of it.
  auto l = QuicEndpoint::Listen(ex(), *ep, quic_tls, [this](std::shared_ptr<QuicConnection> c) {
    if (io_closed) {
      c->Close("host closed");
      return;
    }
    // No UpgradeInbound step as on TCP: the QUIC connection already carries the peer id and serves
    // as the session itself.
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

// Takes the acceptor by value so that the coroutine shares ownership of it while suspended.
Task<void> Host::Impl::AcceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kNoThrow);
    // Tested before ec, so a socket accepted while the host is closing is dropped with sock
    // instead of being upgraded.
    if (io_closed || !acc->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      Logf("p2p: accept failed: {}", ec.message());
      continue;
    }
    // At the limit, connections are still taken off the queue but closed at once, before any
    // handshake work is spent on them.
    if (pending_inbound >= kMaxPendingInbound) {
      asio::error_code ig;
      sock.close(ig);
      continue;
    }
    // Detached, so a slow handshake doesn't hold up the next accept.
    asio::co_spawn(io, InboundConn(std::move(sock)), asio::detached);
  }
}

Task<void> Host::Impl::InboundConn(tcp::socket sock) {
  ++pending_inbound;
  asio::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Read before the socket is moved into the stream. If the peer has already gone, remote stays
  // empty; it is not treated as a failure here.
  const auto rep = sock.remote_endpoint(ec);
  const Multiaddr remote = ec ? Multiaddr() : MultiaddrOf(rep.address(), rep.port());
  auto raw = std::make_unique<TcpByteStream>(std::move(sock));
  Deadline dl(ex(), kInboundUpgradeLimit);
  // One deadline spans every step of the upgrade. The handler keeps a plain pointer because
  // ownership of the stream moves into UpgradeInbound.
  dl.OnExpire([s = raw.get()] { s->Abort(); });
  auto result = co_await UpgradeInbound(std::move(raw));
  dl.Clear();
  // Given back before the result is looked at, so failed, late and successful upgrades all free
  // their place.
  --pending_inbound;
  if (!result) {
    Logf("p2p: inbound connection from {} failed: {}", remote.ToString(), result.error());
    co_return;
  }
  // The host may have closed while the upgrade was suspended, so this has to be checked again
  // before the session is kept.
  if (io_closed) {
    (*result).first->Close("host closed");
    co_return;
  }
  AddConn(result->second, result->first, remote, false);
}

// Turns a raw TCP stream into a multiplexed session: agree on Noise in the clear, run the
// handshake, agree on yamux inside the encrypted channel, then start yamux. The order matters, as
// each step talks over the layer the one before it produced.
Task<Result<std::pair<std::shared_ptr<MuxedSession>, PeerId>>> Host::Impl::UpgradeInbound(
    std::unique_ptr<TcpByteStream> raw) {
  auto sel = co_await HandleProtocolSelect(*raw, [](std::string_view p) { return p == kNoiseProtocol; });
  if (!sel) co_return std::unexpected(sel.error());
  auto secure = co_await SecureConn::Handshake(std::move(raw), false, key, std::nullopt);
  if (!secure) co_return std::unexpected(secure.error());
  auto mux = co_await HandleProtocolSelect(**secure, [](std::string_view p) { return p == kYamuxProtocol; });
  if (!mux) co_return std::unexpected(mux.error());
  // Must be read before secure is moved into the yamux session.
  const PeerId peer = (*secure)->RemotePeer();
  auto session = MuxYamux(std::make_shared<YamuxSession>(ex(), std::move(*secure), false, YamuxOpts()));
  co_return std::make_pair(session, peer);
}

// Works from the sockets already bound, so it has to run after Listen.
void Host::Impl::StartPortMapping() {
  std::vector<PortToMap> ports;
  // Keeps IPv4 addresses that aren't loopback, each port and protocol once: two TCP listeners on
  // different interfaces but the same port ask for a single mapping.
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
    // Each report replaces the whole list, so mappings that are no longer reported disappear from
    // mapped_addrs.
    std::lock_guard lock(addr_mu);
    mapped_addrs = std::move(mapped);
  });
  mapper->Start();
}

}  // namespace qb::p2p
