// An in-memory AsyncByteStream for the fuzz harnesses: serves fixed input in
// pieces whose sizes come from a seed (so one input always reads the same
// way), then reports EOF; writes are counted and dropped.
#pragma once

#include <algorithm>
#include <cstdint>

#include "p2p/transport/async_io.h"

namespace qb::fuzz {

class MemStream : public p2p::AsyncByteStream {
 public:
  MemStream(p2p::ByteView in, uint32_t seed) : in_(in.begin(), in.end()), state_(seed | 1) {}

  p2p::Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (aborted_) co_return Fail("aborted");
    if (pos_ == in_.size()) co_return size_t{0};
    const size_t piece = 1 + NextRandom() % 97;
    const size_t n = std::min({buf.size(), in_.size() - pos_, piece});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  p2p::Task<Status> WriteAll(p2p::ByteView data) override {
    if (aborted_) co_return Fail("aborted");
    written_ += data.size();
    co_return Status{};
  }
  void Abort() override { aborted_ = true; }

  size_t written() const { return written_; }

 private:
  uint32_t NextRandom() {  // xorshift32: cheap and deterministic
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  p2p::Bytes in_;
  size_t pos_ = 0;
  uint32_t state_;
  size_t written_ = 0;
  bool aborted_ = false;
};

}  // namespace qb::fuzz
