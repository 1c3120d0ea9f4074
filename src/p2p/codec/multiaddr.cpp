/*
 * Converts network addresses between slash-separated text, a compact binary form and a list of
 * protocol and value components. The kProtos table drives both directions: it maps names and codes
 * to a Kind, and the Kind decides how a value is parsed, printed and sized. Parse and FromBytes
 * validate values before storing them, and ToString and ToBytes rely on that and do no checks of
 * their own. With appends a component as given, so its value must already have the size and form
 * its protocol calls for.
 */
#include "p2p/codec/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "p2p/codec/base58.h"
#include "p2p/codec/varint.h"

namespace qb::p2p {
namespace {

// Value shapes, shared between protocols: tcp and udp are both kPort, and the four dns protocols
// are kName.
enum class Kind { kNone, kIp4, kIp6, kPort, kName, kMultihash };

struct ProtoInfo {
  Proto proto;
  std::string_view name;
  Kind kind;
};

// A Proto without a row here counts as unknown: parsing refuses it, and ToString and ToBytes skip
// it.
constexpr ProtoInfo kProtos[] = {
    {Proto::kIp4, "ip4", Kind::kIp4},           {Proto::kTcp, "tcp", Kind::kPort},
    {Proto::kIp6, "ip6", Kind::kIp6},           {Proto::kDns, "dns", Kind::kName},
    {Proto::kDns4, "dns4", Kind::kName},        {Proto::kDns6, "dns6", Kind::kName},
    {Proto::kDnsaddr, "dnsaddr", Kind::kName},  {Proto::kUdp, "udp", Kind::kPort},
    {Proto::kP2pCircuit, "p2p-circuit", Kind::kNone}, {Proto::kP2p, "p2p", Kind::kMultihash},
    {Proto::kQuicV1, "quic-v1", Kind::kNone},
};

const ProtoInfo* ByName(std::string_view name) {
  // Both names lead to the same row, so "/ipfs/X" is printed back as "/p2p/X".
  if (name == "ipfs") name = "p2p";  // the old name of the same code
  for (const auto& p : kProtos) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ProtoInfo* ByCode(uint64_t code) {
  for (const auto& p : kProtos) {
    if (static_cast<uint64_t>(p.proto) == code) return &p;
  }
  return nullptr;
}

constexpr size_t kMaxValueLen = 255;
// Text takes up to six characters per binary byte (the 2-byte "/p2p-circuit"),
// so the text cap is higher: every binary address accepted has a text form
// that parses back.
constexpr size_t kMaxBinaryLen = 1024;
// The densest case is 512 circuit components of 2 bytes, 1024 in binary and 512 * 12 = 6144
// characters in text, which fits in these 8192.
constexpr size_t kMaxTextLen = 8 * kMaxBinaryLen;

// A multihash: code varint, length varint, then exactly that many bytes.
bool ValidMultihash(ByteView b) {
  uint64_t code = 0, len = 0;
  size_t used = 0, used2 = 0;
  if (DecodeUvarint(b, code, used) != VarintStatus::kOk) return false;
  if (DecodeUvarint(b.subspan(used), len, used2) != VarintStatus::kOk) return false;
  // For a SHA-256 multihash (12 20, then 32 bytes) this compares 32 with 34 - 1 - 1. The
  // subtraction cannot wrap, because a successful decode used no more bytes than it was given.
  return len == b.size() - used - used2 && len > 0;
}

bool ValidName(ByteView b) {
  if (b.empty() || b.size() > kMaxValueLen) return false;
  for (uint8_t c : b) {
    // A slash inside a name would split it into two tokens when the text form is parsed again.
    // Spaces and control characters are refused too, while bytes from 0x80 up pass, so UTF-8 names
    // are accepted.
    if (c == '/' || c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

Result<Bytes> ValueFromText(const ProtoInfo& p, std::string_view text) {
  Bytes out;
  switch (p.kind) {
    case Kind::kNone:
      return out;
    case Kind::kIp4:
    case Kind::kIp6: {
      const int af = p.kind == Kind::kIp4 ? AF_INET : AF_INET6;
      uint8_t buf[16];
      // inet_pton needs a terminated string, and `text` is usually a slice from the middle of the
      // address.
      std::string s(text);
      if (inet_pton(af, s.c_str(), buf) != 1) return Fail("invalid " + std::string(p.name) + " address \"" + s + "\"");
      out.assign(buf, buf + (af == AF_INET ? 4 : 16));
      return out;
    }
    case Kind::kPort: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first non-digit, so `ptr` must have reached the end or "80x" would
      // pass as 80. Signs are refused because `v` is unsigned.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > 65535)
        return Fail("invalid port \"" + std::string(text) + "\"");
      // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      out = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      return out;
    }
    case Kind::kName:
      if (!ValidName(AsBytes(text))) return Fail("invalid name \"" + std::string(text) + "\"");
      return ToBytes(text);
    case Kind::kMultihash: {
      auto b = Base58Decode(text);
      if (!b || !ValidMultihash(*b)) return Fail("invalid peer id \"" + std::string(text) + "\"");
      return std::move(*b);
    }
  }
  return Fail("unknown protocol");
}

std::string ValueToText(const ProtoInfo& p, const Bytes& v) {
  switch (p.kind) {
    case Kind::kNone:
      return {};
    case Kind::kIp4:
    case Kind::kIp6: {
      char buf[INET6_ADDRSTRLEN] = {};
      // Reads 4 or 16 bytes from `v` by family without knowing its length. The output is the
      // normalized spelling, so "0:0:0:0:0:0:0:1" comes back as "::1".
      inet_ntop(p.kind == Kind::kIp4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::kPort:
      return std::to_string(static_cast<unsigned>(v[0]) << 8 | v[1]);
    case Kind::kName:
      return std::string(AsText(v));
    case Kind::kMultihash:
      return Base58Encode(v);
  }
  return {};
}

// The fixed value size in bytes, or -1 for a varint-length-prefixed value.
int FixedSize(Kind k) {
  // Names and multihashes fall to the default. FromBytes and ToBytes both ask this function
  // whether a length prefix is present, which keeps reader and writer in step.
  switch (k) {
    case Kind::kNone: return 0;
    case Kind::kIp4: return 4;
    case Kind::kIp6: return 16;
    case Kind::kPort: return 2;
    default: return -1;
  }
}

}  // namespace

std::string_view ProtoName(Proto p) {
  const ProtoInfo* info = ByCode(static_cast<uint64_t>(p));
  return info ? info->name : "unknown";
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.size() > kMaxTextLen) return Fail("invalid multiaddr: too long");
  if (text.empty() || text[0] != '/') return Fail("invalid multiaddr \"" + std::string(text) + "\": must begin with /");
  Multiaddr ma;
  size_t pos = 1;
  auto next = [&](std::string_view& tok) {
    // `pos` equal to the text size still yields one empty token; that is how a trailing slash
    // shows up. In "/tcp/80/" (size 8) the tokens are "tcp", "80" and then "" at position 8, after
    // which `pos` is 9 and the walk ends.
    if (pos > text.size()) return false;
    const size_t end = std::min(text.find('/', pos), text.size());
    tok = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string_view name;
  while (next(name)) {
    if (name.empty()) {
      // A double slash inside the text leaves `pos` within it and is an error instead. A lone "/"
      // also leaves the loop here and is then refused for having no components.
      if (pos > text.size()) break;  // a trailing slash
      return Fail("invalid multiaddr \"" + std::string(text) + "\": empty protocol");
    }
    const ProtoInfo* p = ByName(name);
    if (!p) return Fail("invalid multiaddr \"" + std::string(text) + "\": unknown protocol " + std::string(name));
    std::string_view value;
    // Reached for "/tcp", which has no further token. "/tcp/" does yield an empty value, and
    // ValueFromText refuses that as a port.
    if (p->kind != Kind::kNone && !next(value))
      return Fail("invalid multiaddr \"" + std::string(text) + "\": missing value for " + std::string(name));
    auto v = ValueFromText(*p, value);
    if (!v) return Wrap("invalid multiaddr \"" + std::string(text) + "\"", v.error());
    ma.parts_.push_back({p->proto, std::move(*v)});
  }
  if (ma.parts_.empty()) return Fail("invalid multiaddr \"" + std::string(text) + "\": empty");
  // Both forms accept the same addresses.
  if (ma.ToBytes().size() > kMaxBinaryLen) return Fail("invalid multiaddr: too long");
  return ma;
}

Result<Multiaddr> Multiaddr::FromBytes(ByteView b) {
  if (b.empty()) return Fail("invalid multiaddr: empty");
  if (b.size() > kMaxBinaryLen) return Fail("invalid multiaddr: too long");
  Multiaddr ma;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t code = 0;
    size_t used = 0;
    if (DecodeUvarint(b.subspan(pos), code, used) != VarintStatus::kOk) return Fail("invalid multiaddr: bad protocol code");
    pos += used;
    const ProtoInfo* p = ByCode(code);
    if (!p) return Fail("invalid multiaddr: unknown protocol code " + std::to_string(code));
    size_t len = 0;
    const int fixed = FixedSize(p->kind);
    if (fixed >= 0) {
      len = static_cast<size_t>(fixed);
    } else {
      uint64_t l = 0;
      if (DecodeUvarint(b.subspan(pos), l, used) != VarintStatus::kOk) return Fail("invalid multiaddr: bad value length");
      pos += used;
      if (l > kMaxValueLen) return Fail("invalid multiaddr: value too long");
      len = static_cast<size_t>(l);
    }
    // Compares with the bytes left, which cannot wrap because `pos` stays within the input.
    if (len > b.size() - pos) return Fail("invalid multiaddr: truncated");
    Bytes v(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
    // Addresses and ports need no such check, since every bit pattern of the right size is a valid
    // value.
    if (p->kind == Kind::kName && !ValidName(v)) return Fail("invalid multiaddr: bad name");
    if (p->kind == Kind::kMultihash && !ValidMultihash(v)) return Fail("invalid multiaddr: bad peer id");
    ma.parts_.push_back({p->proto, std::move(v)});
  }
  return ma;
}

std::string Multiaddr::ToString() const {
  std::string s;
  for (const auto& c : parts_) {
    const ProtoInfo* p = ByCode(static_cast<uint64_t>(c.proto));
    if (!p) continue;
    s += '/';
    s += p->name;
    if (p->kind != Kind::kNone) {
      s += '/';
      s += ValueToText(*p, c.value);
    }
  }
  return s;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : parts_) {
    const ProtoInfo* p = ByCode(static_cast<uint64_t>(c.proto));
    if (!p) continue;
    AppendUvarint(out, static_cast<uint64_t>(c.proto));
    if (FixedSize(p->kind) < 0) AppendUvarint(out, c.value.size());
    Append(out, c.value);
  }
  return out;
}

std::optional<Bytes> Multiaddr::PeerIdBytes() const {
  // Looks at the last component alone. An address ending in /p2p-circuit gives nothing, even if a
  // relay's /p2p component comes earlier.
  if (parts_.empty() || parts_.back().proto != Proto::kP2p) return std::nullopt;
  return parts_.back().value;
}

Multiaddr Multiaddr::WithoutPeerId() const {
  Multiaddr m = *this;
  // Drops a single component, so a relay's ID ahead of /p2p-circuit stays in place.
  if (!m.parts_.empty() && m.parts_.back().proto == Proto::kP2p) m.parts_.pop_back();
  return m;
}

Multiaddr Multiaddr::With(MultiaddrComponent c) const {
  Multiaddr m = *this;
  m.parts_.push_back(std::move(c));
  return m;
}

}  // namespace qb::p2p
