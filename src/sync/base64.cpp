#include "sync/base64.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QB_BASE64_AVX2 1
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
std::atomic<bool> g_avx2{
#ifdef QB_BASE64_AVX2
    __builtin_cpu_supports("avx2") != 0
#else
    false
#endif
};

#ifdef QB_BASE64_AVX2
// Wojciech Muła's and Daniel Lemire's AVX2 loops: 24 bytes to 32 characters
// and back per step, a tenth of the time of the table loops on megabytes.
// They run only where the CPU has AVX2 (checked once at start).

// 24 input bytes, read as 32 from four bytes before them, to 32 indices.
__attribute__((target("avx2"))) inline __m256i EncodeIndices(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Indices 0..63 to their characters: an offset per range, looked up.
__attribute__((target("avx2"))) inline __m256i EncodeChars(__m256i in) {
  const __m256i lut = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i idx = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  idx = _mm256_sub_epi8(idx, _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(lut, idx));
}

// Encodes whole steps of 24 bytes while 28 remain (each load reads 32 from
// four bytes before); returns the input bytes used.
__attribute__((target("avx2"))) size_t EncodeAvx2(const uint8_t* in, size_t n, char* out) {
  if (n < 28) return 0;
  alignas(32) uint8_t first[32] = {};
  std::memcpy(first + 4, in, 28);  // nothing is read before the input
  __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  size_t i = 0;
  for (;;) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), EncodeChars(EncodeIndices(v)));
    i += 24;
    out += 32;
    if (n - i < 28) return i;
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
  }
}

// Decodes steps of 32 characters while more than 44 remain (so the last
// group, which may hold padding, and the 8 bytes each store writes beyond
// its 24 stay inside); stops before a step holding any other character.
// Returns the characters used; the output holds three bytes per four.
__attribute__((target("avx2"))) size_t DecodeAvx2(const uint8_t* in, size_t n, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  size_t i = 0;
  while (n - i >= 45) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(v, mask_2f));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a character outside the alphabet
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, mask_2f), hi_nibbles));
    v = _mm256_add_epi8(v, roll);  // each character's value
    // Four 6-bit values to three bytes per 32-bit lane, then 24 bytes in a row.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    out += 24;
    i += 32;
  }
  return i;
}
#endif

}  // namespace

void SetBase64Avx2ForTests(bool on) {
#ifdef QB_BASE64_AVX2
  g_avx2.store(on && __builtin_cpu_supports("avx2"));
#else
  (void)on;
#endif
}

void Base64EncodeTo(std::string& out, std::string_view data) {
  const size_t at = out.size();
  const size_t n = (data.size() + 2) / 3 * 4;
  // Written in place: no zero fill of megabytes first.
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    char* o = buf + at;
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    size_t i = 0;
#ifdef QB_BASE64_AVX2
    if (g_avx2.load(std::memory_order_relaxed)) {
      i = EncodeAvx2(in, data.size(), o);
      o += i / 3 * 4;
    }
#endif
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
#ifdef QB_BASE64_AVX2
    if (g_avx2.load(std::memory_order_relaxed)) {
      i = DecodeAvx2(in, text.size(), o);
      o += i / 4 * 3;
    }
#endif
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
