// One QUIC v1 connection (ngtcp2 with GnuTLS, the libp2p TLS handshake) as a
// MuxedSession: each libp2p stream is one bidirectional QUIC stream, FIN is
// the half-close and RESET_STREAM with STOP_SENDING the reset. Received
// data is credited back to the sender as the reader consumes it, so a slow
// reader holds back only its own stream; written data is kept until the peer
// acknowledges it and writers wait while a stream has 4 MiB in flight.
// Closing gracefully waits (at most 3 s) for what was written to be
// acknowledged before sending CONNECTION_CLOSE; QUIC has no go-away, so the
// peer sees the close itself. Idle connections send a PING every 5 s and
// end after 30 s without an answer. Packets come in through its
// QuicEndpoint and go out through the endpoint's UDP socket. Everything runs
// on one io_context thread; ngtcp2 callbacks only record what happened, and
// the effects (accepting streams, closing) follow once ngtcp2 has returned.
// (quic_conn.cpp is longer than most files: ngtcp2's callbacks, the send
// loop and the close states share the connection's inside and read best
// together; the streams are in quic_stream.cpp.)
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "p2p/transport/async_io.h"
#include "p2p/transport/recv_buffer.h"
#include "p2p/mux/muxed.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

class QuicEndpoint;
class QuicConnection;

struct QuicLimits {
  uint64_t stream_window = 4 << 20;   // receive window per stream
  uint64_t conn_window = 32 << 20;    // receive window of the connection
  uint64_t max_streams = 256;         // concurrent streams the remote may open
  size_t send_buffer = 4 << 20;       // unacknowledged bytes per stream before writers wait
};

class QuicStream final : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, int64_t id);
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> WriteAll(ByteView data) override;
  Status CloseWrite() override;
  void Reset() override;
  MuxedSession& session() override;
  int64_t id() const { return id_; }

 private:
  friend class QuicConnection;
  bool WantsSend() const { return !reset_ && !write_failed_ && (sent_ < total_ || (fin_queued_ && !fin_sent_)); }
  size_t Unacked() const { return static_cast<size_t>(total_ - acked_); }

  std::shared_ptr<QuicConnection> conn_;
  int64_t id_;
  Signal signal_;
  // receiving
  RecvBuffer recv_;
  bool fin_received_ = false;
  // sending: chunks stay until acknowledged; offsets count from the stream start
  std::deque<Bytes> chunks_;
  uint64_t acked_ = 0;  // offset of chunks_.front()
  uint64_t sent_ = 0;
  uint64_t total_ = 0;
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool write_failed_ = false;  // the peer asked us to stop sending
  bool reset_ = false;         // reset by either side
  bool gone_ = false;          // ngtcp2 has closed the stream
};

class QuicConnection final : public MuxedSession, public std::enable_shared_from_this<QuicConnection> {
 public:
  using udp = asio::ip::udp;

  // A connection we dial to `remote`; the handshake starts with Flush().
  static Result<std::shared_ptr<QuicConnection>> NewClient(std::shared_ptr<QuicEndpoint> ep, const udp::endpoint& remote,
                                                           std::optional<PeerId> expect, QuicLimits limits = {});
  // A connection a client opens with the Initial packet `hd` was read from.
  static Result<std::shared_ptr<QuicConnection>> NewServer(std::shared_ptr<QuicEndpoint> ep, const udp::endpoint& remote,
                                                           const ngtcp2_pkt_hd& hd, QuicLimits limits = {});
  ~QuicConnection() override;

  void Start(AcceptFn accept, CloseFn on_close) override;
  Result<std::shared_ptr<MuxedStream>> OpenStream() override;
  void GoAwayAndClose() override;
  void Close(const std::string& reason) override;
  bool IsClosed() const override { return closed_; }
  bool GoAwayReceived() const override { return false; }

  // A datagram for this connection.
  void OnPacket(ByteView pkt, const udp::endpoint& from);
  // Writes whatever ngtcp2 and the streams have to send.
  void Flush();
  // Until the handshake completes (the peer proved its ID) or the connection ends.
  Task<Status> WaitHandshake();

  bool HandshakeDone() const { return handshake_done_; }
  const PeerId& RemotePeer() const { return remote_peer_; }
  const udp::endpoint& remote() const { return remote_; }

  // The GnuTLS peer check for QUIC sessions (see QuicTlsContext).
  static int VerifyPeer(gnutls_session_t session);

 private:
  friend class QuicStream;
  struct Callbacks;

  QuicConnection(std::shared_ptr<QuicEndpoint> ep, const udp::endpoint& remote, QuicLimits limits);
  Status InitTls(bool server);
  void ScheduleFlush();
  void ArmTimer();
  void OnTimer();
  void AfterCallbacks();
  void SendClose(const ngtcp2_connection_close_error& cc);
  std::string ErrorText(int rv);
  void FinishClose(Error why);
  void FinishClose(const std::string& reason) { FinishClose(Error{ErrorCode::kOther, reason}); }
  void CloseWith(Error why);
  void MaybeFinishGraceful();
  std::shared_ptr<QuicStream> AddStream(int64_t id);

  std::shared_ptr<QuicEndpoint> ep_;
  udp::endpoint remote_;
  ngtcp2_path_storage path_;
  QuicLimits limits_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool server_ = false;
  std::optional<PeerId> expect_;
  PeerId remote_peer_;
  std::string verify_error_;

  std::map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::set<int64_t> want_send_;
  Bytes batch_;  // packets written by Flush, sent together
  std::vector<std::shared_ptr<QuicStream>> new_remote_;  // opened by the peer, not yet handed over
  std::vector<ngtcp2_cid> cids_;                          // ours, as the endpoint knows them
  std::vector<int64_t> to_shutdown_;                      // streams to reset after the callbacks
  asio::steady_timer timer_;
  asio::steady_timer grace_timer_;
  Signal handshake_signal_;
  bool handshake_done_ = false;
  bool handshake_reported_ = false;
  bool started_ = false;
  bool flush_posted_ = false;
  bool in_flush_ = false;
  bool closing_ = false;  // graceful close under way
  bool closed_ = false;
  bool draining_ = false;  // the peer closed: send nothing more
  Error close_reason_;
  std::string pending_close_;  // set inside callbacks, acted on after
  AcceptFn accept_;
  CloseFn on_close_;
};

}  // namespace qb::p2p
