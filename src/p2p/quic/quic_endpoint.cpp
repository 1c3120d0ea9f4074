/*
 * Moves UDP datagrams between one socket and the QUIC connections that use it. Open binds the
 * socket for both roles; a receive coroutine then drains it and hands each datagram to Dispatch,
 * which picks the connection. A set accept_ marks the listening role, where datagrams are routed
 * by connection ID and an unknown one may start a server connection; without it everything goes to
 * client_. Connections call back to send, to register or drop IDs and to report a finished
 * handshake or their end. The endpoint owns a connection only while its server handshake runs; its
 * other references are weak.
 */
#include "p2p/quic/quic_endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "core/log.h"
#include "p2p/transport/ip_endpoint.h"

namespace qb::p2p {
namespace {

using udp = asio::ip::udp;

// Short-header packets do not state the length of their destination connection ID, so Dispatch has
// to supply this number to the decoder. An ID issued with another length would be cut wrongly and
// not found in by_cid_.
constexpr size_t kCidLen = 18;  // the length of every connection ID we issue
constexpr size_t kMaxHandshakes = 64;
constexpr size_t kMaxDatagram = 65536;
constexpr int kMaxReceiveBatch = 64;
constexpr int kSocketBuffer = 4 << 20;

// The length is passed explicitly because an ID is arbitrary bytes and may contain zeros, which
// would end a C string early.
std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

Result<udp::endpoint> QuicEndpointOf(const Multiaddr& ma) {
  auto ip = IpPortOf(ma, Proto::kUdp, {Proto::kQuicV1});
  if (!ip) return Fail("not a QUIC address: " + ma.ToString());
  return udp::endpoint(ip->addr, ip->port);
}

bool IsQuicAddr(const Multiaddr& ma) { return QuicEndpointOf(ma).has_value(); }

Multiaddr QuicMultiaddrOf(const asio::ip::address& addr, uint16_t port) {
  return IpMultiaddrOf(addr, Proto::kUdp, port).With({Proto::kQuicV1, {}});
}

Result<std::shared_ptr<QuicTlsContext>> MakeQuicTls(const PrivateKey& identity) {
  return QuicTlsContext::Create(identity, &QuicConnection::VerifyPeer);
}

Result<std::shared_ptr<QuicTlsContext>> MakeQuicTls(const QuicCertificate& cert) {
  return QuicTlsContext::FromCertificate(cert, &QuicConnection::VerifyPeer);
}

QuicEndpoint::QuicEndpoint(const asio::any_io_executor& ex, std::shared_ptr<QuicTlsContext> tls)
    : ex_(ex), sock_(ex), tls_(std::move(tls)) {}

QuicEndpoint::~QuicEndpoint() = default;

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::Open(const asio::any_io_executor& ex, const udp::endpoint& at,
                                                         std::shared_ptr<QuicTlsContext> tls) {
  // Each later step runs only while ec is clear, so the first failure is the one reported;
  // dropping ep then closes the socket.
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(ex, std::move(tls)));
  asio::error_code ec;
  ep->sock_.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) ep->sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) ep->sock_.bind(at, ec);
  // With port 0 the kernel chooses the port during bind, so the address is read back to learn the
  // real one.
  if (!ec) ep->bound_ = ep->sock_.local_endpoint(ec);
  if (ec) return Fail(ec.message());
  // Room for a window's worth of datagrams between reads; the kernel may
  // cap it, which only costs retransmissions.
  asio::error_code ig;
  ep->sock_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ig);
  ep->sock_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ig);
  return ep;
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::Listen(const asio::any_io_executor& ex, const udp::endpoint& at,
                                                           std::shared_ptr<QuicTlsContext> tls, AcceptFn accept,
                                                           QuicLimits limits) {
  auto ep = Open(ex, at, std::move(tls));
  if (!ep) return ep;
  (*ep)->accept_ = std::move(accept);
  (*ep)->limits_ = limits;
  // accept_ must be set before the loop runs, because Dispatch takes a null accept_ for a dialling
  // endpoint. The loop holds its own shared_ptr, so the endpoint lives until the loop ends even if
  // the caller drops its reference.
  asio::co_spawn(ex, (*ep)->ReceiveLoop(*ep), asio::detached);
  return ep;
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::Dial(const asio::any_io_executor& ex,
                                                                  const udp::endpoint& to,
                                                                  std::shared_ptr<QuicTlsContext> tls, PeerId expect,
                                                                  Deadline& dl, QuicLimits limits) {
  // Port 0 gives each dial a port of its own; the address family has to match the destination's.
  const udp::endpoint local(to.address().is_v6() ? udp::v6() : udp::v4(), 0);
  auto ep = Open(ex, local, std::move(tls));
  if (!ep) co_return std::unexpected(ep.error());
  auto conn = QuicConnection::NewClient(*ep, to, std::move(expect), limits);
  if (!conn) {
    (*ep)->Close();
    co_return std::unexpected(conn.error());
  }
  auto c = *conn;
  (*ep)->client_ = c;
  // ICMP errors (port or host unreachable) reach an unconnected socket only
  // with RECVERR; they end the dial at once instead of at its time limit.
  {
    const int on = 1;
    if (to.address().is_v6())
      ::setsockopt((*ep)->sock_.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    else
      ::setsockopt((*ep)->sock_.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    (*ep)->dialling_ = true;
  }
  asio::co_spawn(ex, (*ep)->ReceiveLoop(*ep), asio::detached);
  dl.OnExpire([c] { c->Close("timeout"); });
  c->Flush();
  auto st = co_await c->WaitHandshake();
  (*ep)->dialling_ = false;
  dl.Clear();
  if (!st) {
    c->Close("handshake failed");
    // Expiry closes the connection, which may then report an error of its own; asking the deadline
    // first lets the caller see "timeout" instead.
    co_return Fail(dl.Expired() ? std::string("timeout") : st.error());
  }
  co_return c;
}

void QuicEndpoint::Close() {
  if (closed_) return;
  closed_ = true;
  // Closing the connections below may drop the last other reference to this endpoint, so self
  // keeps it alive until the function returns.
  auto self = shared_from_this();
  asio::error_code ec;
  sock_.close(ec);
  // The set is moved out first because a closing connection may call ConnClosed, which erases from
  // handshaking_; erasing from the set being walked would invalidate the iterator.
  auto pending = std::move(handshaking_);
  handshaking_.clear();
  for (auto& c : pending) c->Close("endpoint closed");
}

udp::endpoint QuicEndpoint::LocalEndpoint() const { return bound_; }

void QuicEndpoint::Send(const udp::endpoint& to, const uint8_t* data, size_t n) {
  if (closed_) return;
  asio::error_code ec;
  // Losses (a full socket buffer included) are QUIC's to repair.
  sock_.send_to(asio::buffer(data, n), to, 0, ec);
}

void QuicEndpoint::SendBatch(const udp::endpoint& to, const uint8_t* data, size_t n, size_t seg) {
  if (closed_ || n == 0) return;
  if (gso_ && n > seg) {
    iovec iov{const_cast<uint8_t*>(data), n};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel cuts the buffer at every seg bytes: 3000 bytes with seg 1200 leave as packets of
    // 1200, 1200 and 600.
    const auto seg16 = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    ssize_t r;
    do r = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    // Losses (a full socket buffer included) are QUIC's to repair; a kernel
    // or device without segmentation offload gets single packets from now on.
    if (r >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)) return;
    // The flag stays false for the life of the endpoint, and control falls through so that the
    // batch just refused is still sent, packet by packet.
    gso_ = false;
  }
  for (size_t off = 0; off < n; off += seg) Send(to, data + off, std::min(seg, n - off));
}

void QuicEndpoint::AddCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& conn) {
  // One connection may be filed under several IDs. The table holds weak references, so an entry
  // does not keep its connection alive.
  by_cid_[CidKey(cid.data, cid.datalen)] = conn;
}

void QuicEndpoint::RemoveCid(const ngtcp2_cid& cid) { by_cid_.erase(CidKey(cid.data, cid.datalen)); }

void QuicEndpoint::HandshakeDone(const std::shared_ptr<QuicConnection>& conn) {
  // After this erase the endpoint no longer owns the connection, so the caller's reference has to
  // carry it until accept_ takes it over.
  handshaking_.erase(conn);
  if (accept_) accept_(conn);
}

void QuicEndpoint::ConnClosed(QuicConnection* conn) {
  // The caller has only a raw pointer, so the set is searched by address; a connection already
  // handed over matches nothing.
  std::erase_if(handshaking_, [conn](const std::shared_ptr<QuicConnection>& c) { return c.get() == conn; });
  // A dialling endpoint lives for its one connection.
  if (!accept_) Close();
}

Task<void> QuicEndpoint::ReceiveLoop([[maybe_unused]] std::shared_ptr<QuicEndpoint> self) {
  Bytes buf(kMaxDatagram);
  udp::endpoint from;
  while (!closed_) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, kNoThrow);
    // Close may have run while the coroutine was suspended, so closed_ is tested again before the
    // descriptor is used.
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    // Everything waiting is taken in one go (a bounded number, so that one
    // busy socket cannot starve the others): a stream's reader then wakes
    // once for many packets instead of once a packet.
    for (int i = 0; i < kMaxReceiveBatch && !closed_; ++i) {
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = from.data();
      // recvmsg overwrites this field with the sender's address length, so it is set back to the
      // full capacity for each datagram.
      msg.msg_namelen = static_cast<socklen_t>(from.capacity());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (dialling_ && (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)) {
          if (auto c = client_.lock()) c->Close(std::strerror(e));
          co_return;
        }
        // A failed read still uses up one of the 64 turns, so repeated errors lead back to the
        // wait instead of spinning here.
        continue;  // an ICMP error for some other destination, or EINTR
      }
      from.resize(msg.msg_namelen);
      Dispatch(ByteView(buf.data(), static_cast<size_t>(n)), from);
    }
  }
}

void QuicEndpoint::Dispatch(ByteView pkt, const udp::endpoint& from) {
  if (!accept_) {
    if (auto c = client_.lock()) c->OnPacket(pkt, from);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    if (auto c = it->second.lock()) c->OnPacket(pkt, from);
    // A known ID whose connection is gone also ends here, so a late packet is dropped and not
    // taken for a new client.
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  // Testing the limit before NewServer means a refused client costs no connection state; QUIC
  // clients resend an unanswered Initial, so it may get in later.
  if (handshaking_.size() >= kMaxHandshakes) return;
  auto conn = QuicConnection::NewServer(shared_from_this(), from, hd, limits_);
  if (!conn) {
    Logf("p2p: QUIC connection from {} refused: {}", from.address().to_string(), conn.error());
    return;
  }
  // The insert comes before the first packet is processed because that may lead to HandshakeDone
  // or ConnClosed, whose erase must find the entry. Inserted afterwards, a finished connection
  // would stay and count against the limit.
  handshaking_.insert(*conn);
  (*conn)->OnPacket(pkt, from);
}

}  // namespace qb::p2p
