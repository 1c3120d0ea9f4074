/*
 * Runs one QUIC connection on top of ngtcp2. Datagrams enter through OnPacket and deadlines
 * through OnTimer; ngtcp2 then calls back into Callbacks, which fills flags, queues and stream
 * buffers on the connection. AfterCallbacks turns those records into effects, and Flush gathers
 * stream data into packets, sends them in batches and sets the timer again. NewClient and
 * NewServer create the ngtcp2 state first, then TLS, then register connection IDs with the
 * endpoint. Errors, timeouts and requested closes end in FinishClose, which takes effect once and
 * wakes everyone still waiting.
 */
#include "p2p/quic/quic_conn.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "p2p/quic/quic_endpoint.h"
#include "p2p/quic/quic_tls.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

// TLS 1.3 only, no middlebox compatibility records (QUIC has none).
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr size_t kCidLen = 18;
// Far longer than kKeepAlive, so several keep-alive PINGs in a row must go unanswered before a
// quiet connection is given up.
constexpr auto kIdleTimeout = 30s;
constexpr auto kKeepAlive = 5s;
constexpr auto kHandshakeTimeout = 15s;
constexpr auto kGracefulLimit = 3s;
// Room for one packet in the send buffers. Flush may use less, as ngtcp2 sets its own limit for
// the path.
constexpr size_t kMaxPacket = 1500;
// Packets sent in one system call at most (the kernel takes up to 64 and
// 64 KiB).
constexpr size_t kMaxBatch = 40;

// Nanoseconds, the unit ngtcp2 counts in, from the steady clock: its timestamps must not run
// backwards, as a wall clock can when it is adjusted. Every time given to ngtcp2 has to come from
// here, so that deadlines compare correctly.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t Nanos(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }

// `len` must not exceed NGTCP2_MAX_CIDLEN, the size of the local buffer.
void RandomCid(ngtcp2_cid* cid, size_t len) {
  uint8_t b[NGTCP2_MAX_CIDLEN];
  RAND_bytes(b, static_cast<int>(len));
  ngtcp2_cid_init(cid, b, len);
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, static_cast<int>(len)); }

// The addresses are copied into `ps`, so the endpoints need not outlive the call.
void SetPath(ngtcp2_path_storage& ps, const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
}

}  // namespace

// ngtcp2 callbacks: they record what happened; AfterCallbacks acts on it.
struct QuicConnection::Callbacks {
  static QuicConnection* Self(void* ud) { return static_cast<QuicConnection*>(ud); }

  // How the crypto helpers get from a TLS session back to the ngtcp2 connection: the session's
  // user pointer is `ref_`, whose user_data is the QuicConnection.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn_; }

  // Null once StreamClose has dropped the stream, so callers must expect late events for an ID
  // that is no longer known.
  static QuicStream* Find(QuicConnection* c, int64_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    auto* c = Self(ud);
    // Streams have their own windows; the connection's is credited at once
    // so that one slow reader cannot stall the others.
    ngtcp2_conn_extend_max_offset(conn, len);
    QuicStream* s = Find(c, id);
    // Nobody will read these bytes, so the stream's window is credited here instead of by a
    // reader.
    if (!s || s->reset_) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      return 0;
    }
    s->recv_.Append(data, len);
    // Set after the data is appended, as one frame can carry both the last bytes and the FIN.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    s->signal_.Notify();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* c = Self(ud);
    // libp2p uses no unidirectional streams (and we allow the peer none).
    if (!ngtcp2_is_bidi_stream(id)) {
      c->to_shutdown_.push_back(id);
      return 0;
    }
    // The stream can receive data from now on, but it is handed to the accept function only in
    // AfterCallbacks, once Start has been called.
    c->new_remote_.push_back(c->AddStream(id));
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    QuicStream* s = Find(Self(ud), id);
    if (!s) return 0;
    const uint64_t end = offset + len;
    // Drops only chunks acknowledged to their last byte, so `acked_` stays the offset of the front
    // chunk. With chunks of 1000 and 500 bytes, an acknowledgement up to 1200 removes the first
    // and leaves `acked_` at 1000; one up to 1500 removes the second.
    while (!s->chunks_.empty() && s->acked_ + s->chunks_.front().size() <= end) {
      s->acked_ += s->chunks_.front().size();
      s->chunks_.pop_front();
    }
    // Writers waiting for room in the send buffer can look again.
    s->signal_.Notify();
    return 0;
  }

  // The final event for a stream. Flags are set and waiters woken before the erase, because the
  // map may hold the last reference and `s` would then dangle.
  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = Self(ud);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      QuicStream& s = *it->second;
      s.gone_ = true;
      // Closed before the peer finished sending: it was reset.
      if (!s.fin_received_) s.reset_ = true;
      if (!s.fin_sent_) s.write_failed_ = true;
      s.signal_.Notify();
      c->streams_.erase(it);
      c->want_send_.erase(id);
    }
    // Gives the peer a new stream in place of the closed one. Without this it could open only
    // `max_streams` streams over the connection's whole life, not that many at a time.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    auto* c = Self(ud);
    QuicStream* s = Find(c, id);
    if (!s) return 0;
    // A reset from the peer ends both directions, as a Yamux RST does.
    s->reset_ = true;
    c->want_send_.erase(id);
    // Our own direction is shut down after ngtcp2 has returned, in AfterCallbacks.
    c->to_shutdown_.push_back(id);
    s->signal_.Notify();
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = Self(ud);
    // The server has checked the client's certificate now; the client
    // waits for HANDSHAKE_DONE, which says its own certificate passed.
    if (c->server_) c->handshake_done_ = true;
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn*, void* ud) {
    Self(ud)->handshake_done_ = true;
    return 0;
  }

  // ngtcp2 wants another ID to offer the peer. The endpoint learns it right away, so packets sent
  // to it find this connection, and `cids_` keeps it so that FinishClose can take it back.
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = Self(ud);
    RandomCid(cid, cidlen);
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c->cids_.push_back(*cid);
    c->ep_->AddCid(*cid, c->shared_from_this());
    return 0;
  }

  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = Self(ud);
    c->ep_->RemoveCid(*cid);
    std::erase_if(c->cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
    return 0;
  }

  // The roles differ only in how the handshake begins: a server reacts to the client's Initial,
  // while a client produces it and may be answered with a Retry. Key handling and encryption go to
  // ngtcp2's crypto helpers.
  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = GetNewConnectionId;
    cb.remove_connection_id = RemoveConnectionId;
    cb.handshake_completed = HandshakeCompleted;
    cb.handshake_confirmed = HandshakeConfirmed;
    cb.recv_stream_data = RecvStreamData;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.acked_stream_data_offset = AckedStreamDataOffset;
    return cb;
  }
};

// Leaves `conn_` and `tls_` null; NewClient and NewServer create them once a shared_ptr owns the
// object, since callbacks use shared_from_this.
QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> ep, const udp::endpoint& remote, QuicLimits limits)
    : ep_(std::move(ep)),
      remote_(remote),
      limits_(limits),
      timer_(ep_->executor()),
      grace_timer_(ep_->executor()),
      handshake_signal_(ep_->executor()) {
  SetPath(path_, ep_->bound(), remote_);
  ref_.get_conn = Callbacks::GetConn;
  ref_.user_data = this;
}

// Either handle can still be null when NewClient or NewServer gave up halfway.
QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

namespace {

// `s` holds local settings, `p` the transport parameters announced to the peer. Both stream
// windows get the same value because the first covers streams we open and the second those the
// peer opens. The zeros for unidirectional streams forbid the peer to open one.
void Configure(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicLimits& limits) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.handshake_timeout = Nanos(kHandshakeTimeout);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = limits.stream_window;
  p.initial_max_stream_data_bidi_remote = limits.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = limits.conn_window;
  p.initial_max_streams_bidi = limits.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = Nanos(kIdleTimeout);
}

}  // namespace

Result<std::shared_ptr<QuicConnection>> QuicConnection::NewClient(std::shared_ptr<QuicEndpoint> ep,
                                                                  const udp::endpoint& remote,
                                                                  std::optional<PeerId> expect, QuicLimits limits) {
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(ep), remote, limits));
  c->expect_ = std::move(expect);
  // The server's ID is not known yet, so the first packets go to a random `dcid`. Answers carry
  // `scid`, which is why only that one is registered.
  ngtcp2_cid dcid, scid;
  RandomCid(&dcid, kCidLen);
  RandomCid(&scid, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Configure(settings, params, limits);
  const ngtcp2_callbacks cb = Callbacks::Make(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, c.get());
      rv != 0)
    return Fail(std::string("QUIC client: ") + ngtcp2_strerror(rv));
  // Registration comes after the last step that can fail, so a failed attempt leaves no entry
  // behind in the endpoint.
  if (auto st = c->InitTls(false); !st) return std::unexpected(st.error());
  c->cids_.push_back(scid);
  c->ep_->AddCid(scid, c);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(kKeepAlive));
  return c;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::NewServer(std::shared_ptr<QuicEndpoint> ep,
                                                                  const udp::endpoint& remote, const ngtcp2_pkt_hd& hd,
                                                                  QuicLimits limits) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(ep), remote, limits));
  c->server_ = true;
  ngtcp2_cid scid;
  RandomCid(&scid, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Configure(settings, params, limits);
  // Sent back to the client, which checks that it equals the ID it addressed its first packet to.
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = Callbacks::Make(true);
  // The client's source ID becomes the destination of our packets; `scid` is the ID we choose for
  // ourselves.
  if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_.path, hd.version, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0)
    return Fail(std::string("QUIC server: ") + ngtcp2_strerror(rv));
  if (auto st = c->InitTls(true); !st) return std::unexpected(st.error());
  // Packets reach us by the client's first choice of ID until it learns ours.
  c->cids_.push_back(hd.dcid);
  c->cids_.push_back(scid);
  c->ep_->AddCid(hd.dcid, c);
  c->ep_->AddCid(scid, c);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(kKeepAlive));
  return c;
}

// Needs `conn_` to exist already, as the finished session is attached to it at the end. After a
// failure the destructor frees whatever was created.
Status QuicConnection::InitTls(bool server) {
  const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&tls_, flags) != 0) return Fail("TLS session");
  const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                        : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail("TLS session for QUIC");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return Fail("TLS priorities");
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->tls().credentials()) != 0)
    return Fail("TLS credentials");
  // A server must ask for the client's certificate, or the client would stay anonymous and have no
  // peer ID.
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned>(kLibp2pAlpn.size())};
  // With the mandatory flag the handshake fails if the peer does not offer this protocol.
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return Fail("TLS ALPN");
  // Both GetConn and VerifyPeer find the connection through this pointer. `ref_` is a member, so
  // it lives as long as the session.
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// Static because GnuTLS passes only the session. Returning -1 fails the handshake, and the text
// left in `verify_error_` is later reported in place of a bare TLS alert. `remote_peer_` is set
// only when every check has passed.
int QuicConnection::VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<QuicConnection*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) {
    c->verify_error_ = "peer must present exactly one certificate";
    return -1;
  }
  auto peer = VerifyQuicCertificate(ByteView(certs[0].data, certs[0].size), static_cast<int64_t>(std::time(nullptr)));
  if (!peer) {
    c->verify_error_ = "peer certificate: " + peer.error();
    return -1;
  }
  // Only dialed connections can have an expected ID; NewServer leaves it unset, and then whatever
  // ID the certificate proves is accepted.
  if (c->expect_ && *peer != *c->expect_) {
    c->verify_error_ = "peer ID mismatch: expected " + c->expect_->ToString() + ", got " + peer->ToString();
    return -1;
  }
  c->remote_peer_ = *peer;
  return 0;
}

// Serves streams opened by either side. The map entry lasts until StreamClose or FinishClose
// removes it.
std::shared_ptr<QuicStream> QuicConnection::AddStream(int64_t id) {
  auto st = std::make_shared<QuicStream>(shared_from_this(), id);
  streams_[id] = st;
  return st;
}

void QuicConnection::Start(AcceptFn accept, CloseFn on_close) {
  accept_ = std::move(accept);
  on_close_ = std::move(on_close);
  started_ = true;
  // FinishClose ran before there was a close function to call, so it is called here, at once, and
  // no stream is handed over.
  if (closed_) {
    auto f = std::move(on_close_);
    if (f) f(close_reason_);
    return;
  }
  auto self = shared_from_this();
  // Streams the peer opened before Start are waiting in `new_remote_`. Posting keeps the accept
  // function from running inside Start.
  asio::post(ep_->executor(), [self] {
    self->AfterCallbacks();
  });
}

// Never waits: when the peer's stream limit is reached the call fails. Nothing is sent either, so
// the peer learns of the stream with its first data or FIN.
Result<std::shared_ptr<MuxedStream>> QuicConnection::OpenStream() {
  if (closed_) return Fail("connection closed");
  if (closing_) return Fail("connection closing");
  if (!handshake_reported_) return Fail("handshake not complete");
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail("too many streams");
  if (rv != 0) return Fail(std::string("open stream: ") + ngtcp2_strerror(rv));
  return std::shared_ptr<MuxedStream>(AddStream(id));
}

void QuicConnection::GoAwayAndClose() {
  if (closed_ || closing_) return;
  closing_ = true;
  grace_timer_.expires_after(kGracefulLimit);
  // The weak pointer keeps this wait from holding the connection alive.
  grace_timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->CloseWith(Error{ErrorCode::kClosed, "connection closed"});
  });
  // Closes right here if nothing is outstanding. Otherwise AfterCallbacks repeats the check after
  // each packet that was read without error, until the grace timer ends the wait.
  MaybeFinishGraceful();
  if (!closed_) ScheduleFlush();
}

// Streams that were reset or can no longer be written do not hold up the close. For the others all
// bytes must be acknowledged, while a queued FIN needs only to have been sent.
void QuicConnection::MaybeFinishGraceful() {
  if (!closing_ || closed_) return;
  for (auto& [id, s] : streams_) {
    if (!s->reset_ && !s->write_failed_ && (s->Unacked() > 0 || s->WantsSend())) return;
  }
  CloseWith(Error{ErrorCode::kClosed, "connection closed"});
}

void QuicConnection::Close(const std::string& reason) { CloseWith(Error{ErrorCode::kOther, reason}); }

// Tells the peer first, with application error code 0, and then ends our side.
void QuicConnection::CloseWith(Error why) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  SendClose(cc);
  FinishClose(std::move(why));
}

// Best effort: if ngtcp2 produces no packet, the caller closes all the same. Nothing is sent once
// either side's close is already under way.
void QuicConnection::SendClose(const ngtcp2_connection_close_error& cc) {
  if (draining_ || !conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, Now());
  if (n > 0) ep_->Send(remote_, buf.data(), static_cast<size_t>(n));
}

// Setting `closed_` before anything else makes nested calls return at once, so the steps below run
// a single time.
void QuicConnection::FinishClose(Error why) {
  if (closed_) return;
  // The endpoint and the streams may hold the last references, and both let go of theirs below.
  auto self = shared_from_this();
  closed_ = true;
  close_reason_ = std::move(why);
  timer_.cancel();
  grace_timer_.cancel();
  for (const auto& cid : cids_) ep_->RemoveCid(cid);
  cids_.clear();
  // Moved to a local so that the member is already empty while streams are woken, and they stay
  // alive until the loop is done.
  auto streams = std::move(streams_);
  streams_.clear();
  want_send_.clear();
  new_remote_.clear();
  for (auto& [id, s] : streams) {
    s->gone_ = true;
    s->signal_.Notify();
  }
  handshake_signal_.Notify();
  ep_->ConnClosed(this);
  // The close function comes last, when the state is final, and is moved out first so that it
  // cannot run twice. If Start has not been called yet, Start reports the close.
  if (started_ && on_close_) {
    auto f = std::move(on_close_);
    on_close_ = nullptr;
    f(close_reason_);
  }
}

Task<Status> QuicConnection::WaitHandshake() {
  // Keeps the connection alive while the coroutine is suspended.
  auto self = shared_from_this();
  while (!handshake_reported_ && !closed_) co_await handshake_signal_.Wait();
  // Checked after the loop because a connection may complete its handshake and close before the
  // waiter resumes; that counts as a failure.
  if (closed_) co_return Fail(close_reason_.text);
  co_return Status{};
}

// Our own certificate check gives the clearest reason, so it wins over the TLS alert, and the
// alert over ngtcp2's general text.
std::string QuicConnection::ErrorText(int rv) {
  if (!verify_error_.empty()) return verify_error_;
  if (rv == NGTCP2_ERR_CRYPTO) {
    return "TLS handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")";
  }
  return std::string("QUIC: ") + ngtcp2_strerror(rv);
}

void QuicConnection::OnPacket(ByteView pkt, const udp::endpoint&) {
  if (closed_) return;
  auto self = shared_from_this();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, pkt.data(), pkt.size(), Now());
  if (rv != 0) {
    // The peer has closed, or ngtcp2 wants the connection dropped silently. Either way `draining_`
    // keeps SendClose from answering.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
      draining_ = true;
      Error why{ErrorCode::kEndOfStream, "connection closed"};
      // After the handshake this is an ordinary end of stream. Before it, the dialer needs to know
      // why it failed: our own check's text if there is one, else the error code from the peer.
      if (!handshake_reported_) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        why = Error{ErrorCode::kOther, verify_error_.empty() ? "peer refused the handshake (error " +
                                                                   std::to_string(cc.error_code) + ")"
                                                             : verify_error_};
      }
      FinishClose(std::move(why));
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    }
    const std::string reason = ErrorText(rv);
    SendClose(cc);
    FinishClose(reason);
    return;
  }
  // Effects first, so that resets and writes they cause leave in the same Flush as the
  // acknowledgements. If they closed the connection, Flush returns at once.
  AfterCallbacks();
  Flush();
}

void QuicConnection::AfterCallbacks() {
  if (closed_) return;
  auto self = shared_from_this();
  // The list is taken out before the loop, so an ID added meanwhile waits for the next round
  // instead of disturbing the iteration.
  for (int64_t id : std::exchange(to_shutdown_, {})) ngtcp2_conn_shutdown_stream(conn_, id, 0);
  if (handshake_done_ && !handshake_reported_) {
    // A handshake without a proven peer ID is never reported as complete.
    if (remote_peer_.Empty()) {
      Close("peer presented no certificate");
      return;
    }
    // Set before the endpoint is told, so that OpenStream already works from within HandshakeDone.
    handshake_reported_ = true;
    handshake_signal_.Notify();
    if (server_) ep_->HandshakeDone(self);
  }
  if (started_ && !new_remote_.empty()) {
    auto list = std::exchange(new_remote_, {});
    for (auto& s : list) {
      // The accept function may close the connection; the remaining streams are then not handed
      // over.
      if (closed_) break;
      accept_(s);
    }
  }
  MaybeFinishGraceful();
}

// Joins many requests into one Flush. The flag is cleared before Flush runs, so a request made
// during it posts another.
void QuicConnection::ScheduleFlush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(ep_->executor(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

// Each round picks a stream, offers its unsent bytes to ngtcp2 and handles the result; one packet
// may take several rounds and carry data of several streams. The loop ends when ngtcp2 has nothing
// more it may send, and a later packet or the timer starts it again.
void QuicConnection::Flush() {
  if (closed_ || in_flush_) return;
  auto self = shared_from_this();
  in_flush_ = true;
  // Packets of one size go out together (see SendBatch); a shorter one ends
  // a batch, as segmentation offload allows only the last to be shorter.
  const size_t destlen = std::min(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // 40 packets of 1500 bytes make 60000, below the 64 KiB limit. A batch is sent at 40 packets, so
  // there is room for one more whenever ngtcp2 writes.
  if (batch_.size() < kMaxBatch * kMaxPacket) batch_.resize(kMaxBatch * kMaxPacket);
  size_t batched = 0, seg = 0, count = 0;
  auto send_batch = [&] {
    if (batched) ep_->SendBatch(remote_, batch_.data(), batched, seg);
    batched = seg = count = 0;
  };
  // Streams whose flow control window is used up, for this call only. They stay in `want_send_`,
  // so the next Flush tries them again.
  std::set<int64_t> blocked;
  const ngtcp2_tstamp ts = Now();
  int fatal = 0;
  for (;;) {
    QuicStream* s = nullptr;
    // The lowest stream ID that is not blocked goes first.
    for (int64_t id : want_send_) {
      if (blocked.count(id)) continue;
      auto it = streams_.find(id);
      if (it != streams_.end()) s = it->second.get();
      break;
    }
    if (!s && !want_send_.empty()) {
      // A stream that went away while queued.
      for (auto it = want_send_.begin(); it != want_send_.end();) {
        if (!blocked.count(*it) && !streams_.count(*it)) {
          it = want_send_.erase(it);
        } else {
          ++it;
        }
      }
      // Every unblocked ID left now has a map entry, so the lookup cannot insert an empty one.
      for (int64_t id : want_send_) {
        if (!blocked.count(id)) {
          s = streams_[id].get();
          break;
        }
      }
    }
    int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id_;
      uint64_t off = s->acked_;
      uint64_t offered = 0;
      // Skips what was already sent. With chunks of 1000, 500 and 800 bytes, `acked_` 0 and
      // `sent_` 1200, the first is passed over, the second gives its last 300 bytes and the third
      // all 800, so 1100 are offered.
      for (auto& c : s->chunks_) {
        const uint64_t end = off + c.size();
        if (end > s->sent_) {
          if (vcnt == vec.size()) break;
          const size_t skip = s->sent_ > off ? static_cast<size_t>(s->sent_ - off) : 0;
          vec[vcnt++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
          offered += c.size() - skip;
        }
        off = end;
      }
      // FIN may go only with the last byte. If the 16 slots ran out first, the sum falls short of
      // `total_` and the flag waits for a later round.
      if (s->fin_queued_ && s->sent_ + offered == s->total_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch_.data() + batched, destlen, &ndatalen,
                                             flags, sid, vec.data(), vcnt, ts);
    // ngtcp2 may take less than was offered, so progress follows `ndatalen`; a negative value
    // means no frame for this stream was written. FIN counts as sent only when the whole stream
    // went with it.
    auto consumed = [&] {
      if (!s || ndatalen < 0) return;
      s->sent_ += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->total_) s->fin_sent_ = true;
      if (!s->WantsSend()) want_send_.erase(sid);
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->write_failed_ = true;
        s->signal_.Notify();
        want_send_.erase(sid);
        continue;
      }
      // The packet still has room. The next call must continue it in the same place, which holds
      // because `batched` has not changed.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        consumed();
        continue;
      }
      fatal = static_cast<int>(n);
      break;
    }
    consumed();
    // Nothing to send, or congestion control forbids it for now.
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    // After two packets of 1200 bytes, one of 1400 cannot join: the 2400 bytes are sent, the new
    // packet moves to the front and `seg` becomes 1400.
    if (count > 0 && len > seg) {
      // Longer than the batch's packets: the batch goes first.
      const size_t at = batched;
      send_batch();
      std::memmove(batch_.data(), batch_.data() + at, len);
    }
    if (count == 0) seg = len;
    batched += len;
    ++count;
    // After two packets of 1200 bytes, one of 300 still joins but must be the last, so all 2700 go
    // out.
    if (len < seg || count == kMaxBatch) send_batch();
  }
  // Finished packets are sent even when a fatal error ended the loop.
  send_batch();
  in_flush_ = false;
  if (fatal) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, fatal, nullptr, 0);
    const std::string reason = ErrorText(fatal);
    SendClose(cc);
    FinishClose(reason);
    return;
  }
  ArmTimer();
}

// Setting a new expiry cancels the earlier wait, whose handler then sees an error and does
// nothing, so one wait at most is live.
void QuicConnection::ArmTimer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = Now();
  // A deadline already past gives 0 and fires at once; the plain unsigned subtraction would wrap
  // to a huge delay.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void QuicConnection::OnTimer() {
  if (closed_) return;
  auto self = shared_from_this();
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    // The peer has been silent for the whole period, so no close packet is sent to it.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      draining_ = true;
      FinishClose(handshake_reported_ ? "idle timeout" : "handshake timeout");
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    SendClose(cc);
    FinishClose(rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "handshake timeout" : ErrorText(rv));
    return;
  }
  // Sends what the expiry made due, such as retransmissions or a PING, and sets the next deadline.
  Flush();
}

}  // namespace qb::p2p
