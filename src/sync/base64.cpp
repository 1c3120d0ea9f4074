#include "sync/base64.h"

#include <array>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace qb::sync {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character's value, 0xff for anything else: one lookup per character
// and one test per group of four, where the rules below would branch.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

// The slow, exact decoder: its error messages name the first bad byte. Used
// for the last group (padding) and for any text the fast loop refused.
Result<size_t> DecodeGroups(std::string_view text, size_t from, char* out) {
  size_t o = 0;
  for (size_t i = from; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = ValueOf(c)) < 0)
        return Fail(fmt::format("illegal base64 data at input byte {}", i + static_cast<size_t>(k)));
    }
    const uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                       static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // Bits below the last full byte must be zero, so every text has one decoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return Fail(fmt::format("illegal base64 data at input byte {}", i + 3 - static_cast<size_t>(pad)));
    out[o++] = static_cast<char>(n >> 16);
    if (pad < 2) out[o++] = static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out[o++] = static_cast<char>(n & 0xff);
  }
  return o;
}
}  // namespace

void Base64EncodeTo(std::string& out, std::string_view data) {
  const size_t at = out.size();
  const size_t n = (data.size() + 2) / 3 * 4;
  // Written in place: no zero fill of megabytes first.
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    char* o = buf + at;
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
      const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = kAlphabet[v & 63];
      o += 4;
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
      uint32_t v = uint32_t{in[i]} << 16;
      if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return at + n;
  });
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeTo(out, data);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(fmt::format("illegal base64 data: length {} is not a multiple of 4", text.size()));
  std::string out;
  Result<size_t> tail = size_t{0};
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buf, size_t) {
    char* o = buf;
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    // Every group but the last has no padding: four values, three bytes.
    const size_t full = text.empty() ? 0 : text.size() - 4;
    size_t i = 0;
    for (; i < full; i += 4) {
      const uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
      if ((a | b | c | d) & 0x80) break;  // the exact decoder names the byte
      const uint32_t n = a << 18 | b << 12 | c << 6 | d;
      o[0] = static_cast<char>(n >> 16);
      o[1] = static_cast<char>((n >> 8) & 0xff);
      o[2] = static_cast<char>(n & 0xff);
      o += 3;
    }
    tail = DecodeGroups(text, i, o);
    return tail ? static_cast<size_t>(o - buf) + *tail : size_t{0};
  });
  if (!tail) return std::unexpected(tail.error());
  return out;
}

bool IsBase64Text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen at a time. The compares are signed, so bytes from 0x80 up fail
  // every range, as they should.
  auto range = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ok = _mm_or_si128(range(v, 'A', 'Z'), range(v, 'a', 'z'));
    ok = _mm_or_si128(ok, range(v, '0', '9'));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    if (_mm_movemask_epi8(ok) != 0xffff) return false;
  }
#endif
  for (; i < text.size(); ++i)
    if (p[i] != '=' && kValues[p[i]] == 0xff) return false;
  return true;
}

}  // namespace qb::sync
