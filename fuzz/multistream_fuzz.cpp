// multistream-select from the wire: the bytes a peer sends to our responder,
// to our initiator, or as a bare run of messages. The first input byte picks
// the role and seeds how the rest is cut into reads. Messages handed back
// are within the size limit and every run ends.
#include <cstdlib>

#include "fuzz/mem_stream.h"
#include "p2p/mux/multistream.h"

using namespace qb::p2p;

namespace {

void CheckText(const qb::Result<std::string>& r) {
  // The limit counts the newline, which is not handed back.
  if (r && r->size() >= kMultistreamMaxMessage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  qb::fuzz::MemStream stream(rest, data[0]);
  asio::io_context io;
  bool done = false;
  switch (data[0] % 3) {
    case 0:
      asio::co_spawn(io, [&]() -> Task<void> {
        auto r = co_await HandleProtocolSelect(stream, [](std::string_view p) { return p == "/yamux/1.0.0"; });
        if (r && *r != "/yamux/1.0.0") std::abort();
        done = true;
      }, asio::detached);
      break;
    case 1:
      asio::co_spawn(io, [&]() -> Task<void> {
        const std::vector<std::string> mine = {"/noise", "/tls/1.0.0"};
        auto r = co_await SelectProtocol(stream, mine);
        if (r && *r != mine[0] && *r != mine[1]) std::abort();
        done = true;
      }, asio::detached);
      break;
    default:
      asio::co_spawn(io, [&]() -> Task<void> {
        for (;;) {
          auto r = co_await ReadMultistreamMessage(stream);
          CheckText(r);
          if (!r) break;
        }
        done = true;
      }, asio::detached);
      break;
  }
  io.run();
  // In-memory reads never wait, so the exchange must have finished.
  if (!done) std::abort();
  return 0;
}
