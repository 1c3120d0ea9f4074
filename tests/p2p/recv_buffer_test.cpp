#include "p2p/transport/recv_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace qb::p2p {
namespace {

// Whatever the sizes of the pieces written and read (the buffer compacts
// itself between them), the reader gets the bytes once each, in order.
TEST(RecvBuffer, ReadsEveryByteOnceInOrder) {
  std::mt19937 rng(7);
  RecvBuffer buf;
  Bytes sent, got;
  uint8_t next = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes piece(rng() % 700);
    for (auto& b : piece) b = next++;
    auto take = [&] {
      Bytes out(rng() % 900);
      const size_t n = buf.Take(out);
      EXPECT_EQ(n, std::min(out.size(), sent.size() - got.size()));
      got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_EQ(buf.size(), sent.size() - got.size());
    };
    switch (round % 3) {
      case 0:
        buf.Append(piece);
        sent.insert(sent.end(), piece.begin(), piece.end());
        break;
      case 1: {
        // Filled in place while the reader keeps taking: the reader never
        // sees the room before it is committed, and taking all there is
        // must not lose the room.
        auto room = buf.Reserve(piece.size());
        take();
        std::copy(piece.begin(), piece.end(), room.begin());
        take();
        buf.Commit(piece.size());
        sent.insert(sent.end(), piece.begin(), piece.end());
        break;
      }
      default:
        buf.Reserve(piece.size());  // a frame that is dropped
        take();
        buf.Commit(0);
    }
    take();
  }
  Bytes rest(buf.size());
  EXPECT_EQ(buf.Take(rest), rest.size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace qb::p2p
