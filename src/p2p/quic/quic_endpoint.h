// A UDP socket speaking QUIC v1. A listening endpoint routes each datagram
// to its connection by destination connection ID, starts a server
// connection for each new client Initial (at most 64 handshakes at once)
// and hands connections over once their handshake has proved the peer. A
// dialling endpoint is a socket of its own for one outbound connection and
// closes with it. Also the mapping between "/ip4|ip6/A/udp/P/quic-v1"
// multiaddrs and UDP endpoints. Runs on one io_context thread.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "p2p/transport/async_io.h"
#include "p2p/transport/deadline.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/quic/quic_conn.h"
#include "p2p/quic/quic_tls.h"

namespace qb::p2p {

// The UDP endpoint of a QUIC multiaddr (a trailing /p2p is ignored).
Result<asio::ip::udp::endpoint> QuicEndpointOf(const Multiaddr& ma);
bool IsQuicAddr(const Multiaddr& ma);
Multiaddr QuicMultiaddrOf(const asio::ip::address& addr, uint16_t port);

// The TLS credentials for `identity` (or for a given certificate), with the
// peer check QUIC connections use.
Result<std::shared_ptr<QuicTlsContext>> MakeQuicTls(const PrivateKey& identity);
Result<std::shared_ptr<QuicTlsContext>> MakeQuicTls(const QuicCertificate& cert);

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  using udp = asio::ip::udp;
  using AcceptFn = std::function<void(std::shared_ptr<QuicConnection>)>;

  static Result<std::shared_ptr<QuicEndpoint>> Listen(const asio::any_io_executor& ex, const udp::endpoint& at,
                                                      std::shared_ptr<QuicTlsContext> tls, AcceptFn accept,
                                                      QuicLimits limits = {});
  // Dials `to` from a fresh socket; the handshake must prove `expect`.
  static Task<Result<std::shared_ptr<QuicConnection>>> Dial(const asio::any_io_executor& ex, const udp::endpoint& to,
                                                             std::shared_ptr<QuicTlsContext> tls, PeerId expect,
                                                             Deadline& dl, QuicLimits limits = {});
  ~QuicEndpoint();

  // Stops receiving and closes the socket; connections still open fail.
  void Close();
  udp::endpoint LocalEndpoint() const;

  // For connections.
  const asio::any_io_executor& executor() const { return ex_; }
  QuicTlsContext& tls() { return *tls_; }
  const udp::endpoint& bound() const { return bound_; }
  void Send(const udp::endpoint& to, const uint8_t* data, size_t n);
  // `n` bytes of packets of `seg` bytes each (the last may be shorter), in
  // one system call through UDP segmentation offload where the kernel has
  // it, else one call a packet.
  void SendBatch(const udp::endpoint& to, const uint8_t* data, size_t n, size_t seg);
  void AddCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& conn);
  void RemoveCid(const ngtcp2_cid& cid);
  void HandshakeDone(const std::shared_ptr<QuicConnection>& conn);
  void ConnClosed(QuicConnection* conn);

 private:
  QuicEndpoint(const asio::any_io_executor& ex, std::shared_ptr<QuicTlsContext> tls);
  static Result<std::shared_ptr<QuicEndpoint>> Open(const asio::any_io_executor& ex, const udp::endpoint& at,
                                                    std::shared_ptr<QuicTlsContext> tls);
  Task<void> ReceiveLoop(std::shared_ptr<QuicEndpoint> self);
  void Dispatch(ByteView pkt, const udp::endpoint& from);

  asio::any_io_executor ex_;
  udp::socket sock_;
  udp::endpoint bound_;
  std::shared_ptr<QuicTlsContext> tls_;
  AcceptFn accept_;  // null when dialling
  bool gso_ = true;  // until the kernel refuses it
  QuicLimits limits_;
  std::map<std::string, std::weak_ptr<QuicConnection>> by_cid_;
  std::set<std::shared_ptr<QuicConnection>> handshaking_;  // server side, not yet handed over
  std::weak_ptr<QuicConnection> client_;                   // the one connection of a dialling endpoint
  bool dialling_ = false;                                  // its handshake is under way
  bool closed_ = false;
};

}  // namespace qb::p2p
