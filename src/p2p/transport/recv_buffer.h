// Bytes a stream has received and its reader has not taken yet.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "p2p/codec/bytes.h"

namespace qb::p2p {

class RecvBuffer {
 public:
  bool empty() const { return pos_ == end_; }
  size_t size() const { return end_ - pos_; }

  // Room for `n` more bytes at the end, for a reader of the connection to
  // fill in place; the stream's reader sees none of it until Commit. The
  // storage only grows, so it is never zero-filled twice.
  std::span<uint8_t> Reserve(size_t n) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (pos_ >= end_ - pos_) {
      // What was read is at least what is left: moving the rest costs no
      // more than it already took to read, so each byte moves once at most
      // on average.
      std::memmove(data_.data(), data_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (data_.size() < end_ + n) data_.resize(end_ + n);
    reserved_ = true;
    return {data_.data() + end_, n};
  }
  // Makes the first `n` reserved bytes readable (0: drop the reservation).
  void Commit(size_t n) {
    end_ += n;
    reserved_ = false;
  }

  void Append(const uint8_t* data, size_t len) {
    if (len == 0) return;  // (data may be null then)
    std::memcpy(Reserve(len).data(), data, len);
    Commit(len);
  }
  void Append(ByteView b) { Append(b.data(), b.size()); }

  // Moves up to out.size() bytes from the front into `out`.
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), size());
    if (n == 0) return 0;
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == end_ && !reserved_) pos_ = end_ = 0;
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0, end_ = 0;
  bool reserved_ = false;
};

}  // namespace qb::p2p
