// Bytes a stream has received and its reader has not taken yet.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "p2p/codec/bytes.h"

namespace qb::p2p {

class RecvBuffer {
 public:
  bool empty() const { return pos_ == data_.size(); }
  size_t size() const { return data_.size() - pos_; }

  void Append(const uint8_t* data, size_t len) {
    // Drop what was read once it is at least half the buffer, so the
    // buffer stays within twice what is unread and each byte moves at most
    // once on average.
    if (pos_ > 0 && pos_ >= data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(pos_));
      pos_ = 0;
    }
    data_.insert(data_.end(), data, data + len);
  }
  void Append(ByteView b) { Append(b.data(), b.size()); }

  // Moves up to out.size() bytes from the front into `out`.
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

}  // namespace qb::p2p
