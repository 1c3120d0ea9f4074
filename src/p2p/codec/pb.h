// A minimal protobuf codec for the stack's few small messages (the Noise
// handshake payload, identify): varint and length-delimited fields only are
// written; reading skips unknown fields and refuses groups and bad lengths.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

class PbWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void Bytes(uint32_t field, ByteView v);
  void String(uint32_t field, std::string_view v) { Bytes(field, AsBytes(v)); }
  const p2p::Bytes& data() const { return out_; }
  p2p::Bytes Take() { return std::move(out_); }

 private:
  p2p::Bytes out_;
};

struct PbField {
  uint32_t number = 0;
  uint32_t wire_type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;     // wire type 0
  ByteView bytes;          // wire type 2, a view into the message
};

class PbReader {
 public:
  explicit PbReader(ByteView msg) : in_(msg) {}
  // Reads the next field into `f`; false at the end of the message. An error
  // names what was wrong with the encoding.
  Result<bool> Next(PbField& f);

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace qb::p2p
