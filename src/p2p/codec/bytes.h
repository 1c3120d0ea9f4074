// Byte buffers of the peer-to-peer stack: `Bytes` owns, `ByteView` borrows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::p2p {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Converts between text and the two buffer types. AsBytes and AsText only borrow, so the text or
// buffer must outlive the view, while ToBytes and Append copy.
inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `b` must not view `out` itself, as the insert may move its storage.
inline void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace qb::p2p
