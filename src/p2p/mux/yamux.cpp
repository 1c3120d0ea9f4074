/*
 * Runs many flow-controlled byte streams over one connection. ReadLoop takes in one frame at a
 * time and HandleStreamFrame applies it to its stream; outgoing data and control frames share
 * outq_, which WriteLoop sends in the order they were queued. Waiting coroutines recheck the state
 * flags after each wake, so whoever changes a flag must also notify the signal. A stream and its
 * session own each other until MaybeForget or Finish takes the stream out of streams_. Finish is
 * where a session ends, whether by failure, Close or a flushed go-away.
 */
#include "p2p/mux/yamux.h"

#include <cstring>

#include "core/log.h"

namespace qb::p2p {
namespace {
constexpr size_t kMaxFrameData = 256 * 1024;
constexpr size_t kMaxBatch = 1 << 20;
}  // namespace

// Multi-byte fields go out high byte first: a length of 256 KiB (0x00040000) becomes 00 04 00 00.
void AppendYamuxHeader(Bytes& out, const YamuxHeader& h) {
  out.push_back(h.version);
  out.push_back(static_cast<uint8_t>(h.type));
  out.push_back(static_cast<uint8_t>(h.flags >> 8));
  out.push_back(static_cast<uint8_t>(h.flags));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(h.stream_id >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(h.length >> (8 * i)));
}

// Checks nothing: an unknown type value passes through the cast, and ReadLoop rejects it along
// with a bad version.
YamuxHeader DecodeYamuxHeader(const uint8_t (&b)[kYamuxHeaderLen]) {
  auto be32 = [&](int o) {
    return static_cast<uint32_t>(b[o]) << 24 | static_cast<uint32_t>(b[o + 1]) << 16 |
           static_cast<uint32_t>(b[o + 2]) << 8 | b[o + 3];
  };
  YamuxHeader h;
  h.version = b[0];
  h.type = static_cast<YamuxType>(b[1]);
  h.flags = static_cast<uint16_t>(b[2] << 8 | b[3]);
  h.stream_id = be32(4);
  h.length = be32(8);
  return h;
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id, uint32_t window)
    : sess_(std::move(s)),
      id_(id),
      signal_(sess_->executor()),
      recv_window_(window),
      window_(window),
      send_window_(256 * 1024) {}

// Buffered bytes are handed out before a reset, end of stream or closed session is reported. While
// the stream is live, recv_window_, pending_update_ and the unread bytes add up to window_ between
// frames, which is what bounds the buffer.
Task<Result<size_t>> YamuxStream::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    if (!recv_.empty()) {
      const size_t n = recv_.Take(buf);
      pending_update_ += static_cast<uint32_t>(n);
      // Credit goes back in lumps of at least half a window, not one update per read. A stream
      // that was reset is already out of streams_, so growth charged to it here would not be
      // returned to the budget.
      if (pending_update_ >= window_ / 2 && !remote_closed_ && !reset_ && !sess_->closed_) {
        uint32_t grow = 0;
        if (recv_.empty()) {
          // The reader took all there was: the window, not the reader, is
          // what holds the sender back, so double it while the budget lasts.
          const auto& o = sess_->opts_;
          const size_t left = o.max_window_growth - std::min(o.max_window_growth, sess_->window_growth_);
          const size_t room = o.max_window - std::min(o.max_window, window_);
          // With the default options, a reader that empties 200 KiB from a fresh 256 KiB window
          // passes the 128 KiB mark and grows by 256 KiB. The update is then 456 KiB, which lifts
          // recv_window_ from 56 to 512 KiB; after that room is 0 and growth stops.
          grow = static_cast<uint32_t>(std::min<size_t>({window_, room, left}));
          window_ += grow;
          sess_->window_growth_ += grow;
        }
        recv_window_ += pending_update_ + grow;
        sess_->SendControl(YamuxType::kWindowUpdate, 0, id_, pending_update_ + grow);
        pending_update_ = 0;
      }
      co_return n;
    }
    if (reset_) co_return Fail("stream reset");
    if (remote_closed_) co_return size_t{0};
    if (sess_->closed_) co_return Fail("connection closed");
    co_await signal_.Wait();
  }
}

// Returns once the data is queued, not once it is sent. A failure part way leaves the earlier
// frames queued.
Task<Status> YamuxStream::WriteAll(ByteView data) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (reset_) co_return Fail("stream reset");
    if (sess_->closed_) co_return Fail("connection closed");
    if (local_closed_) co_return Fail("stream closed for writing");
    if (send_window_ == 0) {
      co_await signal_.Wait();
      continue;
    }
    // Tested before a frame is added, so the queue can pass the limit by a frame. WriteLoop wakes
    // the waiters after taking each batch.
    if (sess_->outq_bytes_ > sess_->opts_.max_queued_bytes) {
      co_await sess_->drain_signal_.Wait();
      continue;
    }
    // With 300 KiB of window and more than that to send, this gives a frame of 256 KiB, then one
    // of 44 KiB, then a wait for a window update. Nothing suspends between the window check and
    // the subtraction below, so two writers cannot spend the same credit.
    const size_t n = std::min({data.size() - pos, static_cast<size_t>(send_window_), kMaxFrameData});
    Bytes frame;
    frame.reserve(kYamuxHeaderLen + n);
    AppendYamuxHeader(frame, {0, YamuxType::kData, 0, id_, static_cast<uint32_t>(n)});
    Append(frame, data.subspan(pos, n));
    sess_->Enqueue(std::move(frame));
    send_window_ -= n;
    pos += n;
  }
  co_return Status{};
}

Status YamuxStream::CloseWrite() {
  if (reset_) return Fail("stream reset");
  if (local_closed_) return {};
  local_closed_ = true;
  // Queued behind the stream's data, so the FIN cannot overtake it.
  if (!sess_->closed_) sess_->SendControl(YamuxType::kWindowUpdate, kFin, id_, 0);
  MaybeForget();
  return {};
}

void YamuxStream::Reset() {
  if (reset_) return;
  // When both sides have finished, the remote has nothing left to abandon and no RST is sent.
  const bool was_done = local_closed_ && remote_closed_;
  reset_ = true;
  if (!was_done && !sess_->closed_) sess_->SendControl(YamuxType::kWindowUpdate, kRst, id_, 0);
  signal_.Notify();
  MaybeForget();
}

// Drops the session's reference and returns the stream's window growth to the shared budget. The
// caller must hold its own reference, since members are used after the erase.
void YamuxStream::MaybeForget() {
  if (reset_ || (local_closed_ && remote_closed_)) {
    auto it = sess_->streams_.find(id_);
    // The ID may by now belong to a newer stream, which a late Reset on the old one must not
    // remove.
    if (it != sess_->streams_.end() && it->second.get() == this) {
      sess_->streams_.erase(it);
      sess_->window_growth_ -= window_ - sess_->opts_.window;
      window_ = sess_->opts_.window;
    }
  }
}

// ---- session ----

YamuxSession::YamuxSession(asio::any_io_executor ex, std::unique_ptr<AsyncByteStream> conn, bool client,
                           YamuxOptions opts)
    : ex_(ex),
      conn_(std::move(conn)),
      client_(client),
      opts_(opts),
      next_id_(client ? 1 : 2),
      out_signal_(ex),
      drain_signal_(ex),
      ping_signal_(ex) {}

// The callbacks are set before the loops start, because a stream arriving with no accept_ is
// refused. Each loop carries a shared_ptr to the session, which keeps it alive until both have
// returned.
void YamuxSession::Start(AcceptFn accept, CloseFn on_close) {
  accept_ = std::move(accept);
  on_close_ = std::move(on_close);
  asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached);
  asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
}

void YamuxSession::Enqueue(Bytes frame) {
  if (closed_) return;
  outq_bytes_ += frame.size();
  outq_.push_back(std::move(frame));
  out_signal_.Notify();
}

// Does not wait for queue space, so the read loop can answer a frame without stalling.
void YamuxSession::SendControl(YamuxType t, uint16_t flags, uint32_t id, uint32_t length) {
  Bytes f;
  AppendYamuxHeader(f, {0, t, flags, id, length});
  Enqueue(std::move(f));
}

Result<std::shared_ptr<YamuxStream>> YamuxSession::OpenStream() {
  if (closed_) return Fail("connection closed");
  if (go_away_received_ || go_away_sent_ || closing_) return Fail("connection is shutting down");
  if (streams_.size() >= opts_.max_streams) return Fail("too many streams");
  // Keeps the addition below from wrapping: 0xfffffffd is the last odd ID given out and 0xfffffffc
  // the last even one.
  if (next_id_ > 0xfffffffd) return Fail("stream IDs exhausted");
  const uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<YamuxStream>(shared_from_this(), id, opts_.window);
  streams_[id] = st;
  // The SYN travels on an empty window update. The caller may write at once, without waiting for
  // the remote's ACK.
  SendControl(YamuxType::kWindowUpdate, kSyn, id, 0);
  return st;
}

Task<Result<std::chrono::steady_clock::duration>> YamuxSession::Ping() {
  auto self = shared_from_this();
  if (closed_) co_return Fail("connection closed");
  const uint32_t id = next_ping_++;
  pending_pings_.insert(id);
  const auto start = std::chrono::steady_clock::now();
  SendControl(YamuxType::kPing, kSyn, 0, id);
  while (pending_pings_.count(id) && !closed_) co_await ping_signal_.Wait();
  // An answer has already removed the ID in ReadLoop; finding it still here means the session
  // closed first.
  if (pending_pings_.erase(id)) co_return Fail("connection closed");
  co_return std::chrono::steady_clock::now() - start;
}

// Queued frames still leave, but ReadLoop stops after the frame it is on. A writer waiting for
// window credit may therefore get no more and fail at the close.
void YamuxSession::GoAwayAndClose(YamuxGoAway code) {
  if (closed_ || closing_) return;
  go_away_sent_ = true;
  SendControl(YamuxType::kGoAway, 0, 0, static_cast<uint32_t>(code));
  closing_ = true;
  out_signal_.Notify();
  CloseSoon();
}

void YamuxSession::CloseSoon() {
  // A remote that stops reading must not keep a closing connection open.
  auto t = std::make_shared<asio::steady_timer>(ex_, std::chrono::seconds(2));
  // The handler holds both the timer and the session. If WriteLoop finishes first, this later
  // Finish does nothing.
  t->async_wait([self = shared_from_this(), t](const asio::error_code&) { self->Finish(self->closing_why_); });
}

void YamuxSession::Finish(Error why) {
  if (closed_) return;
  // Set first, so that a nested call returns at once and woken coroutines see the session closed.
  closed_ = true;
  conn_->Abort();
  auto streams = std::move(streams_);
  streams_.clear();
  window_growth_ = 0;
  for (auto& [id, st] : streams) st->signal_.Notify();
  outq_.clear();
  outq_bytes_ = 0;
  out_signal_.Notify();
  drain_signal_.Notify();
  ping_signal_.Notify();
  if (on_close_) {
    // Moved out before the call, so it runs once and what it captured is released afterwards.
    auto fn = std::move(on_close_);
    on_close_ = nullptr;
    fn(why);
  }
  accept_ = nullptr;
}

void YamuxSession::ProtocolError(const std::string& what) {
  Logf("p2p: yamux protocol error: {}", what);
  if (!closed_) {
    Bytes f;
    AppendYamuxHeader(f, {0, YamuxType::kGoAway, 0, 0, static_cast<uint32_t>(YamuxGoAway::kProtocolError)});
    outq_.push_back(std::move(f));
    outq_bytes_ += kYamuxHeaderLen;
    go_away_sent_ = true;
    closing_ = true;
    closing_why_ = Error{ErrorCode::kOther, "protocol error"};
    out_signal_.Notify();
    CloseSoon();
  }
}

// Unwanted payload must still be read off the connection, or the next header would be parsed from
// its middle. 10000 bytes go in steps of 4096, 4096 and 1808.
Task<Status> YamuxSession::Discard(uint32_t length) {
  uint8_t buf[4096];
  while (length > 0) {
    const uint32_t n = std::min<uint32_t>(length, sizeof buf);
    if (auto st = co_await ReadExactCoded(*conn_, std::span<uint8_t>(buf, n)); !st)
      co_return TextOf(std::move(st.error()));
    length -= n;
  }
  co_return Status{};
}

Task<void> YamuxSession::ReadLoop([[maybe_unused]] std::shared_ptr<YamuxSession> self) {
  Error why{ErrorCode::kEndOfStream, "connection closed"};
  while (!closed_ && !closing_) {
    uint8_t hb[kYamuxHeaderLen];
    if (auto st = co_await ReadExactCoded(*conn_, hb); !st) {
      // The remote closing between frames is an ordinary end.
      const bool ordinary = st.error().code == ErrorCode::kUnexpectedEnd || st.error().code == ErrorCode::kEndOfStream;
      if (!ordinary) why = std::move(st.error());
      break;
    }
    const YamuxHeader h = DecodeYamuxHeader(hb);
    if (h.version != 0) {
      ProtocolError("unsupported version " + std::to_string(h.version));
      why = Error{ErrorCode::kOther, "protocol error"};
      break;
    }
    Status st;
    switch (h.type) {
      case YamuxType::kData:
      case YamuxType::kWindowUpdate:
        st = co_await HandleStreamFrame(h);
        break;
      case YamuxType::kPing:
        if (h.flags & kSyn) {
          SendControl(YamuxType::kPing, kAck, 0, h.length);
        } else if (h.flags & kAck) {
          pending_pings_.erase(h.length);
          ping_signal_.Notify();
        }
        break;
      case YamuxType::kGoAway:
        go_away_received_ = true;
        break;
      default:
        ProtocolError("unknown frame type " + std::to_string(static_cast<int>(h.type)));
        st = Fail("protocol error");
    }
    if (!st) {
      why = Error{ErrorCode::kOther, st.error()};
      break;
    }
  }
  if (!closing_) Finish(std::move(why));
  // When closing, the writer flushes the go-away and then closes.
}

Task<Status> YamuxSession::HandleStreamFrame(const YamuxHeader& h) {
  const bool data = h.type == YamuxType::kData;
  if (data && h.length > std::max(opts_.window, opts_.max_window)) {
    ProtocolError("data frame beyond the receive window");
    co_return Fail("protocol error");
  }
  std::shared_ptr<YamuxStream> st;
  bool opened = false;
  if (h.flags & kSyn) {
    // The remote's IDs have the parity we do not use: for a client, 2 passes and 3 is a protocol
    // error.
    const bool remote_parity = (h.stream_id % 2 == 0) == client_;
    if (h.stream_id == 0 || !remote_parity || streams_.count(h.stream_id)) {
      ProtocolError("bad stream id " + std::to_string(h.stream_id));
      co_return Fail("protocol error");
    }
    if (go_away_sent_ || closing_ || streams_.size() >= opts_.max_streams || !accept_) {
      SendControl(YamuxType::kWindowUpdate, kRst, h.stream_id, 0);
      if (data) co_return co_await Discard(h.length);
      co_return Status{};
    }
    st = std::make_shared<YamuxStream>(shared_from_this(), h.stream_id, opts_.window);
    streams_[h.stream_id] = st;
    SendControl(YamuxType::kWindowUpdate, kAck, h.stream_id, 0);
    opened = true;
  } else {
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) {
      // A stream we already forgot (reset or fully closed): drop its data.
      if (data) co_return co_await Discard(h.length);
      co_return Status{};
    }
    st = it->second;
  }
  if (h.type == YamuxType::kWindowUpdate) {
    st->send_window_ += h.length;
  } else if (h.length > 0) {
    if (h.length > st->recv_window_) {
      ProtocolError("data frame beyond the receive window");
      co_return Fail("protocol error");
    }
    // Read the whole frame into reserved room: the stream's reader may run
    // while this waits, and must only ever see complete data.
    auto room = st->recv_.Reserve(h.length);
    auto r = co_await ReadExactCoded(*conn_, room);
    // Data after FIN or reset is dropped.
    st->recv_.Commit(r && !st->remote_closed_ && !st->reset_ ? h.length : 0);
    if (!r) co_return TextOf(std::move(r.error()));
    st->recv_window_ -= h.length;
  }
  // Flags apply after the payload, so data sent with a FIN is still delivered.
  if (h.flags & kFin) st->remote_closed_ = true;
  if (h.flags & kRst) st->reset_ = true;
  st->signal_.Notify();
  st->MaybeForget();
  // Called last, so the new owner sees the first frame's data and flags. accept_ is tested again
  // because the session may have closed during the read.
  if (opened && accept_) accept_(st);
  co_return Status{};
}

Task<void> YamuxSession::WriteLoop([[maybe_unused]] std::shared_ptr<YamuxSession> self) {
  // Frames leave in batches of one write each, handed over as they are
  // queued: the secured connection encrypts straight from them.
  std::vector<Bytes> batch;
  std::vector<ByteView> parts;
  for (;;) {
    while (outq_.empty() && !closed_ && !closing_) co_await out_signal_.Wait();
    if (closed_) break;
    if (outq_.empty() && closing_) {
      Finish(closing_why_);
      break;
    }
    batch.clear();
    parts.clear();
    size_t size = 0;
    // The size is tested before each frame is added, so a batch can exceed 1 MiB: full 256 KiB
    // data frames go four at a time, 1048624 bytes with headers.
    while (!outq_.empty() && size < kMaxBatch) {
      size += outq_.front().size();
      outq_bytes_ -= outq_.front().size();
      batch.push_back(std::move(outq_.front()));
      outq_.pop_front();
    }
    for (const Bytes& f : batch) parts.emplace_back(f);
    drain_signal_.Notify();
    if (auto st = co_await conn_->WriteAllV(parts); !st) {
      Close(st.error());
      break;
    }
  }
}

}  // namespace qb::p2p
