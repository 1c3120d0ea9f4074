// Yamux frames from the wire, as client or server. Streams the peer opens
// are read to the end and answered once; the session must end (EOF or a
// protocol error) with every stream released, and never crash.
#include <cstdlib>

#include "core/log.h"
#include "fuzz/mem_stream.h"
#include "p2p/mux/yamux.h"

using namespace qb::p2p;

namespace {

Task<void> Serve(std::shared_ptr<YamuxStream> st) {
  uint8_t buf[512];
  bool answered = false;
  for (;;) {
    auto n = co_await st->ReadSome(buf);
    if (!n || *n == 0) break;
    if (!answered) {
      answered = true;
      (void)co_await st->WriteAll(ByteView(buf, *n));
      (void)st->CloseWrite();
    }
  }
  if (!answered) st->Reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qb::SetLogSink([](std::string_view) {});  // one protocol-error line per bad input
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  if (size >= kYamuxHeaderLen) {
    uint8_t h[kYamuxHeaderLen];
    std::copy_n(data, kYamuxHeaderLen, h);
    const YamuxHeader dec = DecodeYamuxHeader(h);
    Bytes again;
    AppendYamuxHeader(again, dec);
    if (!std::equal(again.begin(), again.end(), h)) std::abort();
  }
  const ByteView rest(data + 1, size - 1);
  const bool client = data[0] & 1;
  {
    asio::io_context io;
    YamuxOptions opts;
    opts.window = 4096;  // small, so flow control is reached with small inputs
    opts.max_streams = 8;
    auto session = std::make_shared<YamuxSession>(io.get_executor(),
                                                  std::make_unique<qb::fuzz::MemStream>(rest, data[0]), client, opts);
    session->Start([&io](std::shared_ptr<YamuxStream> st) { asio::co_spawn(io, Serve(std::move(st)), asio::detached); },
                   [](const qb::p2p::Error&) {});
    if (data[0] & 2) {
      if (auto st = session->OpenStream()) (*st)->Reset();
    }
    for (int k = 0; k < 100000 && !session->IsClosed(); ++k) {
      if (io.run_one_for(std::chrono::milliseconds(20)) == 0) break;
    }
    // All input is in memory: the session must have seen its end by now.
    if (!session->IsClosed()) std::abort();
    io.poll();
    if (session->NumStreams() != 0) std::abort();
  }
  return 0;
}
