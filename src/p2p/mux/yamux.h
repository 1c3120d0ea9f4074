// Yamux stream multiplexing over one secured connection: 12-byte frame
// headers, per-stream receive windows of 256 KiB with window updates as the
// reader consumes, half-close (FIN), reset (RST), ping and go-away. A stream
// whose reader keeps up grows its window by larger updates, within a budget
// per session, so one fast stream is not held to a window per round trip. The
// dialer uses odd stream IDs, the listener even ones. A peer that breaks the
// protocol (bad version or type, data beyond the window, a reused ID) gets a
// go-away and the connection is closed. All calls run on the session's
// io_context thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "p2p/error.h"
#include "p2p/transport/async_io.h"
#include "p2p/transport/recv_buffer.h"

namespace qb::p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

enum class YamuxType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum YamuxFlag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum class YamuxGoAway : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct YamuxHeader {
  uint8_t version = 0;
  YamuxType type = YamuxType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};
constexpr size_t kYamuxHeaderLen = 12;
void AppendYamuxHeader(Bytes& out, const YamuxHeader& h);
YamuxHeader DecodeYamuxHeader(const uint8_t (&b)[kYamuxHeaderLen]);

struct YamuxOptions {
  uint32_t window = 256 * 1024;       // receive window per stream, as it starts
  // What a stream buffers is bounded by its window; windows grow only while
  // the local reader drains them, each up to max_window, and all of one
  // session's streams together by at most max_window_growth beyond `window`.
  // On loopback, larger windows measured slower once the cores are busy:
  // more data in flight than the caches hold costs more than the waits for
  // window updates it saves.
  uint32_t max_window = 512 * 1024;
  size_t max_window_growth = 4 << 20;
  size_t max_streams = 1024;          // open streams per session
  size_t max_queued_bytes = 4 << 20;  // writers wait while more is queued
};

class YamuxSession;

class YamuxStream : public AsyncByteStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id, uint32_t window);
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> WriteAll(ByteView data) override;
  void Abort() override { Reset(); }
  // Half-close: no more writes from this side; reading goes on.
  Status CloseWrite();
  // Abandons the stream in both directions.
  void Reset();
  uint32_t id() const { return id_; }
  YamuxSession& session() { return *sess_; }

 private:
  friend class YamuxSession;
  void MaybeForget();

  std::shared_ptr<YamuxSession> sess_;
  uint32_t id_;
  Signal signal_;
  RecvBuffer recv_;
  uint32_t recv_window_;     // bytes the remote may still send
  uint32_t window_;          // what recv_window_ returns to once all is read
  uint32_t pending_update_ = 0;
  uint64_t send_window_;
  bool local_closed_ = false;
  bool remote_closed_ = false;
  bool reset_ = false;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  using AcceptFn = std::function<void(std::shared_ptr<YamuxStream>)>;
  // `why` as for MuxedSession: kEndOfStream or kClosed for an ordinary end.
  using CloseFn = std::function<void(const Error& why)>;

  YamuxSession(asio::any_io_executor ex, std::unique_ptr<AsyncByteStream> conn, bool client, YamuxOptions opts = {});
  // Starts the reader and writer; `accept` gets each stream the remote opens.
  void Start(AcceptFn accept, CloseFn on_close);

  Result<std::shared_ptr<YamuxStream>> OpenStream();
  // Round-trip time of a Yamux ping.
  Task<Result<std::chrono::steady_clock::duration>> Ping();
  // Sends a go-away, refuses new streams and closes once the queue is flushed.
  void GoAwayAndClose(YamuxGoAway code = YamuxGoAway::kNormal);
  // Closes the connection at once; every stream fails.
  void Close(const std::string& reason) { Finish(Error{ErrorCode::kOther, reason}); }

  bool IsClosed() const { return closed_; }
  // How far the streams' windows have grown beyond their start, together.
  size_t WindowGrowth() const { return window_growth_; }
  bool GoAwayReceived() const { return go_away_received_; }
  size_t NumStreams() const { return streams_.size(); }
  const asio::any_io_executor& executor() const { return ex_; }
  AsyncByteStream& conn() { return *conn_; }

 private:
  void Finish(Error why);
  friend class YamuxStream;
  void Enqueue(Bytes frame);
  void SendControl(YamuxType t, uint16_t flags, uint32_t id, uint32_t length);
  Task<void> ReadLoop(std::shared_ptr<YamuxSession> self);
  Task<void> WriteLoop(std::shared_ptr<YamuxSession> self);
  Task<Status> HandleStreamFrame(const YamuxHeader& h);
  Task<Status> Discard(uint32_t length);
  void ProtocolError(const std::string& what);
  void CloseSoon();

  asio::any_io_executor ex_;
  std::unique_ptr<AsyncByteStream> conn_;
  bool client_;
  YamuxOptions opts_;
  uint32_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<YamuxStream>> streams_;
  size_t window_growth_ = 0;
  std::deque<Bytes> outq_;
  size_t outq_bytes_ = 0;
  Signal out_signal_, drain_signal_, ping_signal_;
  std::set<uint32_t> pending_pings_;
  uint32_t next_ping_ = 1;
  bool closed_ = false;
  bool closing_ = false;  // flush the queue, then close
  Error closing_why_{ErrorCode::kClosed, "connection closed"};  // reported once closed
  bool go_away_sent_ = false;
  bool go_away_received_ = false;
  AcceptFn accept_;
  CloseFn on_close_;
};

}  // namespace qb::p2p
