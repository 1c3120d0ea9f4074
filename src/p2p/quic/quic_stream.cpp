// A QUIC stream as a libp2p stream: reads from what the connection
// received, writes queued for the connection to send, FIN as half-close.
#include <algorithm>
#include <cstring>

#include "p2p/quic/quic_conn.h"
#include "p2p/quic/quic_endpoint.h"

namespace qb::p2p {
namespace {

// The most a write queues or a read keeps before compacting.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, int64_t id)
    : conn_(std::move(conn)), id_(id), signal_(conn_->ep_->executor()) {}

MuxedSession& QuicStream::session() { return *conn_; }

Task<Result<size_t>> QuicStream::ReadSome(std::span<uint8_t> buf) {
  auto conn = conn_;
  for (;;) {
    if (reset_) co_return Fail("stream reset");
    if (!recv_.empty()) {
      const size_t n = recv_.Take(buf);
      // Credit what the reader took back to the sender.
      if (!gone_ && !conn->closed_ && n > 0) {
        ngtcp2_conn_extend_max_stream_offset(conn->conn_, id_, n);
        conn->ScheduleFlush();
      }
      co_return n;
    }
    if (fin_received_) co_return size_t{0};
    if (conn->closed_) co_return Fail("connection closed");
    if (gone_) co_return Fail("stream closed");
    co_await signal_.Wait();
  }
}

Task<Status> QuicStream::WriteAll(ByteView data) {
  auto conn = conn_;
  size_t off = 0;
  for (;;) {
    for (;;) {
      if (reset_) co_return Fail("stream reset");
      if (write_failed_) co_return Fail("stream reset by peer");
      if (conn->closed_) co_return Fail("connection closed");
      if (fin_queued_) co_return Fail("stream closed for writing");
      if (Unacked() < conn->limits_.send_buffer) break;
      co_await signal_.Wait();
    }
    if (off == data.size()) co_return Status{};
    const size_t n = std::min(data.size() - off, kChunk);
    chunks_.emplace_back(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(off + n));
    total_ += n;
    off += n;
    conn->want_send_.insert(id_);
    conn->ScheduleFlush();
    if (off == data.size()) co_return Status{};
  }
}

Status QuicStream::CloseWrite() {
  if (reset_) return Fail("stream reset");
  if (conn_->closed_) return Fail("connection closed");
  if (fin_queued_ || write_failed_) return {};
  fin_queued_ = true;
  conn_->want_send_.insert(id_);
  conn_->ScheduleFlush();
  return {};
}

void QuicStream::Reset() {
  if (reset_) return;
  reset_ = true;
  signal_.Notify();
  if (gone_ || conn_->closed_) return;
  ngtcp2_conn_shutdown_stream(conn_->conn_, id_, 0);
  conn_->want_send_.erase(id_);
  conn_->ScheduleFlush();
}

}  // namespace qb::p2p
