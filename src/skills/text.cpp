/*
 * Lowercases UTF-8 text, recognises plain ASCII and trims Unicode white space. LowerInto and
 * MayLowerIntoAscii rest on the same rune mapping, so the second can tell what the first will do.
 * Bytes that do not decode are replaced when lowering but end the trimming. Lowering can change
 * the byte length of text that is not ASCII, so offsets in the result need not fit the source.
 */
#include "skills/text.h"

#include <locale.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <vector>

#include "core/utf8.h"

namespace qb::skills {

namespace {

// Encodes one code point as one to four bytes; 0xE9 becomes 0xC3 0xA9. There is no range check, so
// the caller must pass a valid code point.
void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Made once and kept, without touching the process's own locale. It is null when neither name is
// known, and LowerRune then leaves nearly all runes beyond ASCII unchanged.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

uint32_t LowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (locale_t l = Utf8Locale()) return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), l));
  if (cp == 0x212A) return 'k';  // Kelvin sign, the one that folds into ASCII paths
  return cp;
}

bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool IsAscii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter. For 19
    // bytes, two words are tested here and the last three bytes singly.
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

// Replaces what `out` held but can reuse its memory across calls. `s` must not point into `out`,
// which is resized or cleared before `s` is read.
void LowerInto(std::string_view s, std::string& out) {
  if (IsAscii(s)) {
    out.resize(s.size());
    char* o = out.data();
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The unsigned subtraction makes one comparison do for both ends: 'A' gives 0 and 'Z' 25,
      // '[' gives 26, and '@' wraps to a huge number.
      o[i] = static_cast<char>(c + ((static_cast<unsigned>(c) - 'A' < 26u) ? 32 : 0));
    }
    return;
  }
  out.clear();
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t w = DecodeUtf8(s, i, cp);
    // Each undecodable byte becomes U+FFFD, three bytes long, and the loop moves on by one byte so
    // that it always advances.
    if (w == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    if (w == 1) {
      out += static_cast<char>(LowerRune(cp));
    } else {
      uint32_t lc = LowerRune(cp);
      if (lc == cp) out.append(s.substr(i, w));
      else AppendRune(out, lc);
    }
    i += w;
  }
}

// False means that ASCII letters in the lowered text come only from ASCII letters in `s`. The
// Kelvin sign is the typical exception, as it lowers to 'k'.
bool MayLowerIntoAscii(std::string_view s) {
  // Found once by asking the same mapping LowerInto uses about every rune.
  static const std::vector<std::string> runes = [] {
    std::vector<std::string> out;
    // The first call walks about 1.1 million code points; later calls only search for the few that
    // were kept. Surrogates are skipped because UTF-8 cannot encode them.
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (LowerRune(cp) >= 0x80) continue;
      std::string enc;
      AppendRune(enc, cp);
      out.push_back(std::move(enc));
    }
    return out;
  }();
  for (const std::string& r : runes)
    if (s.find(r) != std::string_view::npos) return true;
  return false;
}

std::string LowerText(std::string_view s) {
  std::string out;
  LowerInto(s, out);
  return out;
}

// Returns a view into the caller's text, empty if it is all white space, so that text must outlive
// the result.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!IsSpaceRune(c)) break;
      s.remove_prefix(1);
      continue;
    }
    uint32_t cp = 0;
    size_t w = DecodeUtf8(s, 0, cp);
    if (w == 0 || !IsSpaceRune(cp)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!IsSpaceRune(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Find the start of the last rune (at most four bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    size_t w = DecodeUtf8(s, start, cp);
    // The rune must end exactly at the end of the text. For 'a' followed by a stray 0x80, the step
    // back reaches 'a', whose width 1 falls short of 2, and trimming stops.
    if (w == 0 || start + w != s.size() || !IsSpaceRune(cp)) break;
    s.remove_suffix(w);
  }
  return s;
}

}  // namespace qb::skills
