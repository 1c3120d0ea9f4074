/*
 * Adapts a Yamux session and its streams to the MuxedSession and MuxedStream interfaces. Calls
 * pass straight to the wrapped object; what this layer adds is ownership. Each wrapped stream,
 * opened here or accepted, holds the session adapter, so session() stays valid while the stream
 * lives. MuxYamux makes the adapter, and Start then wraps and hands on the streams the remote
 * opens.
 */
#include "p2p/mux/muxed.h"

#include "p2p/mux/yamux.h"

namespace qb::p2p {
namespace {

class YamuxMuxed;

class YamuxMuxedStream final : public MuxedStream {
 public:
  YamuxMuxedStream(std::shared_ptr<YamuxMuxed> sess, std::shared_ptr<YamuxStream> st)
      : sess_(std::move(sess)), st_(std::move(st)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return st_->ReadSome(buf); }
  Task<Status> WriteAll(ByteView data) override { return st_->WriteAll(data); }
  Status CloseWrite() override { return st_->CloseWrite(); }
  void Reset() override { st_->Reset(); }
  MuxedSession& session() override;

 private:
  std::shared_ptr<YamuxMuxed> sess_;
  std::shared_ptr<YamuxStream> st_;
};

class YamuxMuxed final : public MuxedSession, public std::enable_shared_from_this<YamuxMuxed> {
 public:
  explicit YamuxMuxed(std::shared_ptr<YamuxSession> s) : s_(std::move(s)) {}
  void Start(AcceptFn accept, CloseFn on_close) override {
    // The session keeps its callbacks until it closes; a weak reference
    // avoids a cycle through them.
    std::weak_ptr<YamuxMuxed> weak = shared_from_this();
    s_->Start(
        [weak, accept = std::move(accept)](std::shared_ptr<YamuxStream> st) {
          auto self = weak.lock();
          if (!self) {
            // Nobody is left to take the stream; without the reset it would stay open and count
            // against the session's stream limit.
            st->Reset();
            return;
          }
          accept(std::make_shared<YamuxMuxedStream>(self, std::move(st)));
        },
        std::move(on_close));
  }
  Result<std::shared_ptr<MuxedStream>> OpenStream() override {
    auto st = s_->OpenStream();
    if (!st) return std::unexpected(st.error());
    // shared_from_this needs the adapter to be owned by a shared_ptr, as MuxYamux makes it.
    return std::make_shared<YamuxMuxedStream>(shared_from_this(), std::move(*st));
  }
  void GoAwayAndClose() override { s_->GoAwayAndClose(); }
  void Close(const std::string& reason) override { s_->Close(reason); }
  bool IsClosed() const override { return s_->IsClosed(); }
  bool GoAwayReceived() const override { return s_->GoAwayReceived(); }

 private:
  std::shared_ptr<YamuxSession> s_;
};

// Defined after YamuxMuxed because converting it to its base needs the complete class.
MuxedSession& YamuxMuxedStream::session() { return *sess_; }

}  // namespace

std::shared_ptr<MuxedSession> MuxYamux(std::shared_ptr<YamuxSession> session) {
  return std::make_shared<YamuxMuxed>(std::move(session));
}

}  // namespace qb::p2p
