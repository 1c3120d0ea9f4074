// A multiplexed connection to one peer and its streams, as the host sees
// them, whatever carries them: Yamux over a secured TCP or relayed byte
// stream, or a QUIC connection whose streams are native. A stream reads and
// writes bytes, half-closes its writing side and resets both directions; a
// session opens streams, hands over the ones the remote opens, and closes
// gracefully (go-away first) or at once. All calls run on the session's
// io_context thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "p2p/error.h"
#include "p2p/transport/async_io.h"

namespace qb::p2p {

class MuxedSession;
class YamuxSession;

class MuxedStream : public AsyncByteStream {
 public:
  // Half-close: no more writes from this side; reading goes on.
  virtual Status CloseWrite() = 0;
  // Abandons the stream in both directions.
  virtual void Reset() = 0;
  void Abort() override { Reset(); }
  virtual MuxedSession& session() = 0;
};

class MuxedSession {
 public:
  using AcceptFn = std::function<void(std::shared_ptr<MuxedStream>)>;
  // Why the session ended: kEndOfStream when the remote ended it cleanly,
  // kClosed when our own graceful close finished; any other code is a
  // failure worth reporting, with its text.
  using CloseFn = std::function<void(const Error& why)>;

  virtual ~MuxedSession() = default;
  // Starts the session; `accept` gets each stream the remote opens and
  // `on_close` runs once when the session ends.
  virtual void Start(AcceptFn accept, CloseFn on_close) = 0;
  virtual Result<std::shared_ptr<MuxedStream>> OpenStream() = 0;
  // Refuses new streams, lets what is queued leave, then closes.
  virtual void GoAwayAndClose() = 0;
  // Closes at once; every stream fails.
  virtual void Close(const std::string& reason) = 0;
  virtual bool IsClosed() const = 0;
  virtual bool GoAwayReceived() const = 0;
};

// The Yamux session as a MuxedSession.
std::shared_ptr<MuxedSession> MuxYamux(std::shared_ptr<YamuxSession> session);

}  // namespace qb::p2p
