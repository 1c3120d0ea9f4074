// Hexadecimal digits: lower case for digests, tokens and IDs, upper case
// for %-escapes, and the reading of either (%-escapes undone included).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends the two digits of `b`.
inline void AppendHex(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? kHexUpper : kHexLower;
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Lower-case hex of n bytes.
std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(std::string_view bytes) { return HexEncode(bytes.data(), bytes.size()); }

// The value of one hex digit of either case, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even run of hex digits; nullopt for an odd length or a
// character that is not a digit.
std::optional<std::string> HexDecode(std::string_view hex);

// Undoes %-escapes ("%2F" -> "/"); a "%" not followed by two digits stays
// as it is. With plus_is_space, "+" reads as a space (form encoding).
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace qb
