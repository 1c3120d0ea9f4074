/*
 * Writes protobuf fields into a growing buffer and reads a message back one field at a time. A
 * successful PbReader::Next moves pos_ past one whole field, so callers skip a field by ignoring
 * it. After an error pos_ may lie inside a field, and reading must stop.
 */
#include "p2p/codec/pb.h"

#include "p2p/codec/varint.h"

namespace qb::p2p {

void PbWriter::Varint(uint32_t field, uint64_t v) {
  // The key holds the field number above three bits of wire type: field 1 as a varint gives 08,
  // field 2 as bytes gives 12.
  AppendUvarint(out_, static_cast<uint64_t>(field) << 3 | 0);
  AppendUvarint(out_, v);
}

void PbWriter::Bytes(uint32_t field, ByteView v) {
  AppendUvarint(out_, static_cast<uint64_t>(field) << 3 | 2);
  AppendUvarint(out_, v.size());
  Append(out_, v);
}

namespace {
// Protobuf writers may emit non-minimal varints; accept any up to 10 bytes.
bool ReadPbVarint(ByteView in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}
}  // namespace

Result<bool> PbReader::Next(PbField& f) {
  if (pos_ >= in_.size()) return false;
  uint64_t key = 0;
  if (!ReadPbVarint(in_, pos_, key)) return Fail("protobuf: bad field key");
  // Clears what the previous field left, as callers reuse one PbField.
  f = PbField{};
  // Checked before the number is narrowed to 32 bits.
  if ((key >> 3) == 0 || (key >> 3) > 0x1fffffff) return Fail("protobuf: bad field number");
  f.number = static_cast<uint32_t>(key >> 3);
  f.wire_type = static_cast<uint32_t>(key & 7);
  switch (f.wire_type) {
    case 0:
      if (!ReadPbVarint(in_, pos_, f.varint)) return Fail("protobuf: bad varint");
      return true;
    case 1:
      if (in_.size() - pos_ < 8) return Fail("protobuf: truncated field");
      pos_ += 8;
      return true;
    case 5:
      if (in_.size() - pos_ < 4) return Fail("protobuf: truncated field");
      pos_ += 4;
      return true;
    case 2: {
      uint64_t len = 0;
      if (!ReadPbVarint(in_, pos_, len)) return Fail("protobuf: bad length");
      // Adding `len` to pos_ instead could overflow for a huge length.
      if (len > in_.size() - pos_) return Fail("protobuf: truncated field");
      f.bytes = in_.subspan(pos_, static_cast<size_t>(len));
      pos_ += static_cast<size_t>(len);
      return true;
    }
    default:
      return Fail("protobuf: unsupported wire type");
  }
}

}  // namespace qb::p2p
