/*
 * Writes and reads DNS packets. Encode puts out the header with its counts, the questions and the
 * three record sections; Decode checks size and counts, then moves one Reader across the packet in
 * the same order. Reader refuses reads past its view and the first failure is passed up, so a
 * caller gets a complete Message or an error.
 */
#include "p2p/codec/dns_message.h"

#include <cctype>

namespace qb::p2p::dns {
namespace {

constexpr size_t kMaxNameLength = 255;  // encoded, including length bytes
constexpr size_t kMaxLabel = 63;
constexpr size_t kHeaderSize = 12;

// High byte first, the DNS byte order: 0x8400 goes out as 84 00.
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Writes each label behind its length byte and closes with a zero byte: "a.local" takes 1 + 1 + 1
// + 5 + 1 = 9 bytes. An empty name or "." is the root, a single zero byte. After a failure `out`
// may hold part of the name, so callers must discard it.
Status PutName(Bytes& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Starts at 1 to count the closing zero byte.
  size_t total = 1;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty()) return Fail("dns name has an empty label");
    if (label.size() > kMaxLabel) return Fail("dns label too long");
    total += 1 + label.size();
    if (total > kMaxNameLength) return Fail("dns name too long");
    out.push_back(static_cast<uint8_t>(label.size()));
    Append(out, AsBytes(label));
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

Status PutRecord(Bytes& out, const Record& r) {
  if (auto s = PutName(out, r.name); !s) return s;
  Put16(out, r.type);
  Put16(out, r.rclass);
  Put32(out, r.ttl);
  // Built apart because its length goes out first and is known only once any name in it is
  // encoded.
  Bytes rdata;
  switch (r.type) {
    case kTypePtr:
      if (auto s = PutName(rdata, r.ptr); !s) return s;
      break;
    case kTypeTxt:
      for (const auto& t : r.txt) {
        if (t.size() > 255) return Fail("dns txt string too long");
        rdata.push_back(static_cast<uint8_t>(t.size()));
        Append(rdata, AsBytes(t));
      }
      if (r.txt.empty()) rdata.push_back(0);  // a TXT record holds at least one string
      break;
    case kTypeSrv:
      Put16(rdata, r.srv.priority);
      Put16(rdata, r.srv.weight);
      Put16(rdata, r.srv.port);
      if (auto s = PutName(rdata, r.srv.target); !s) return s;
      break;
    case kTypeA:
    case kTypeAaaa:
      if (r.addr.size() != (r.type == kTypeA ? 4u : 16u)) return Fail("dns address of the wrong size");
      rdata = r.addr;
      break;
    default:
      // Types without a decoded form are written from `raw`, the field where ReadRecord leaves
      // them.
      rdata = r.raw;
  }
  if (rdata.size() > 0xffff) return Fail("dns message too large");
  Put16(out, static_cast<uint16_t>(rdata.size()));
  Append(out, rdata);
  return {};
}

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}

  size_t pos() const { return pos_; }
  // pos_ never passes the end, so the subtraction cannot wrap; pos_ + n could for a huge n.
  bool Has(size_t n) const { return n <= b_.size() - pos_; }

  Result<uint16_t> U16() {
    if (!Has(2)) return Fail("dns message truncated");
    uint16_t v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = U16();
    if (!lo) return std::unexpected(lo.error());
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }

  // Reads a possibly compressed name at the cursor. A pointer must point
  // before the label that holds it, so every jump goes strictly backwards and
  // the walk ends.
  Result<std::string> Name() {
    std::string out;
    size_t p = pos_;
    size_t end_of_name = 0;  // where the cursor resumes after the first jump
    bool jumped = false;
    size_t total = 1;
    size_t floor = pos_;  // pointers must land below this
    for (;;) {
      if (p >= b_.size()) return Fail("dns message truncated");
      uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b_.size()) return Fail("dns message truncated");
        // The low 14 bits are an offset from the start of the view: C0 0C points to byte 12, right
        // after the header.
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | b_[p + 1];
        if (target >= floor) return Fail("dns name pointer loop");
        // The record goes on behind the first pointer; later ones lie elsewhere in the message and
        // must not move this mark.
        if (!jumped) end_of_name = p + 2;
        jumped = true;
        // Each jump lowers the limit, so the next pointer has to land before this target.
        floor = target;
        p = target;
        continue;
      }
      // The two remaining prefixes, 01 and 10, are refused, which also keeps a label within 63
      // bytes.
      if ((len & 0xc0) != 0) return Fail("dns bad label type");
      if (len == 0) {
        pos_ = jumped ? end_of_name : p + 1;
        return out;
      }
      // Counted across jumps, so pointers cannot assemble a name beyond the limit.
      total += 1 + len;
      if (total > kMaxNameLength) return Fail("dns name too long");
      if (p + 1 + len > b_.size()) return Fail("dns message truncated");
      std::string_view label = AsText(b_.subspan(p + 1, len));
      // The result is dotted text, where such a dot would look like a label boundary.
      if (label.find('.') != std::string_view::npos) return Fail("dns label holds a dot");
      if (!out.empty()) out += '.';
      out += label;
      p += 1 + len;
    }
  }

  // The view borrows the packet; data kept in a Record has to be copied out of it.
  Result<ByteView> Take(size_t n) {
    if (!Has(n)) return Fail("dns message truncated");
    ByteView v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  ByteView whole() const { return b_; }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

// Declares `var` from a successful result or returns the error from the enclosing function. It
// expands to several statements, so it cannot be the body of an unbraced `if`, and a `case` that
// uses it needs its own braces.
#define QB_TRY(var, expr)                                     \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(var##_r.error());      \
  auto var = *var##_r

Result<Record> ReadRecord(Reader& r) {
  Record rec;
  QB_TRY(name, r.Name());
  QB_TRY(type, r.U16());
  QB_TRY(rclass, r.U16());
  QB_TRY(ttl, r.U32());
  QB_TRY(rdlen, r.U16());
  rec.name = std::move(name);
  rec.type = type;
  rec.rclass = rclass;
  rec.ttl = ttl;
  const size_t start = r.pos();
  // Moves the main cursor past the data whatever its type, so the next record starts in the right
  // place; names inside are read by a second Reader.
  QB_TRY(rdata, r.Take(rdlen));
  switch (type) {
    case kTypePtr: {
      // The name may point back into the message; read it from a view that
      // ends with this record's data.
      Reader sub(r.whole().first(start + rdlen));
      (void)sub.Take(start);
      QB_TRY(ptr, sub.Name());
      // The name must fill the record's data exactly, with no bytes left over.
      if (sub.pos() != start + rdlen) return Fail("dns record data length mismatch");
      rec.ptr = std::move(ptr);
      break;
    }
    case kTypeSrv: {
      Reader sub(r.whole().first(start + rdlen));
      (void)sub.Take(start);
      QB_TRY(prio, sub.U16());
      QB_TRY(weight, sub.U16());
      QB_TRY(port, sub.U16());
      QB_TRY(target, sub.Name());
      if (sub.pos() != start + rdlen) return Fail("dns record data length mismatch");
      rec.srv = SrvData{prio, weight, port, std::move(target)};
      break;
    }
    case kTypeTxt: {
      size_t i = 0;
      // Splits length-prefixed strings: 03 61 3D 31 gives "a=1". A single 00 gives one empty
      // string, and empty data gives none.
      while (i < rdata.size()) {
        size_t n = rdata[i];
        if (i + 1 + n > rdata.size()) return Fail("dns message truncated");
        rec.txt.emplace_back(AsText(rdata.subspan(i + 1, n)));
        i += 1 + n;
      }
      break;
    }
    case kTypeA:
    case kTypeAaaa:
      if (rdata.size() != (type == kTypeA ? 4u : 16u)) return Fail("dns address of the wrong size");
      rec.addr.assign(rdata.begin(), rdata.end());
      break;
    default:
      rec.raw.assign(rdata.begin(), rdata.end());
  }
  return rec;
}

}  // namespace

Result<Bytes> Encode(const Message& m) {
  Bytes out;
  Put16(out, m.id);
  Put16(out, m.flags);
  // The order of the counts must match the order in which the sections are written below.
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return Fail("dns message too large");
    Put16(out, static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto s = PutName(out, q.name); !s) return std::unexpected(s.error());
    Put16(out, q.type);
    Put16(out, q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto s = PutRecord(out, r); !s) return std::unexpected(s.error());
  // Uses Decode's own limit, so a packet it would refuse for size is not returned.
  if (out.size() > kMaxDnsMessageSize) return Fail("dns message too large");
  return out;
}

Result<Message> Decode(ByteView packet) {
  if (packet.size() > kMaxDnsMessageSize) return Fail("dns message too large");
  if (packet.size() < kHeaderSize) return Fail("dns message truncated");
  Reader r(packet);
  Message m;
  uint16_t counts[4];
  // The size check above covers the 12 header bytes, so these six reads cannot fail and are
  // dereferenced directly.
  m.id = *r.U16();
  m.flags = *r.U16();
  for (auto& c : counts) c = *r.U16();
  // Every question takes at least 5 bytes and every record 11, so counts
  // beyond what the packet can hold are refused before anything is reserved.
  const size_t min_size = kHeaderSize + size_t{counts[0]} * 5 + (size_t{counts[1]} + counts[2] + counts[3]) * 11;
  // One question and two answers need at least 12 + 5 + 22 = 39 bytes.
  if (min_size > packet.size()) return Fail("dns message truncated");
  for (uint16_t i = 0; i < counts[0]; ++i) {
    QB_TRY(name, r.Name());
    QB_TRY(type, r.U16());
    QB_TRY(qclass, r.U16());
    m.questions.push_back(Question{std::move(name), type, qclass});
  }
  // Must stay in wire order, since section s is filled from counts[s + 1].
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      QB_TRY(rec, ReadRecord(r));
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

#undef QB_TRY

bool NameEquals(std::string_view a, std::string_view b) {
  // "A.local." and "a.local" compare equal. The dots go before the sizes are compared, and equal
  // sizes let one index serve both names.
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace qb::p2p::dns
