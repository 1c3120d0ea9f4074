/*
 * Converts between bytes and base-58 text by long multiplication: each input symbol multiplies the
 * number so far by the input's base and adds itself, in a digit array filled from the right.
 * Leading zeros add nothing to a number, so both directions count them first and put them back
 * separately.
 */
#include "p2p/codec/base58.h"

#include <fmt/format.h>

namespace qb::p2p {

namespace {
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int DigitOf(char c) {
  // The position in the alphabet is the digit's value, so the order of kAlphabet must not change.
  const size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}
}  // namespace

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, most significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits((data.size() - zeros) * 137 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    size_t j = 0;
    // Digits in use are visited even when the carry is 0, since each must still be multiplied.
    // Bytes 01 00: the second step makes 256, which leaves 24 and carries 4, so the text is "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  while (it != digits.end() && *it == 0) ++it;
  // Bytes 00 00 01 become "112".
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out += kAlphabet[*it];
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base-256 bytes, most significant first; log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes((text.size() - ones) * 74 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    const int d = DigitOf(text[i]);
    if (d < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Only printable ASCII is quoted in the message; other bytes are shown in hex.
      if (c >= 0x20 && c < 0x7f) return Fail(fmt::format("invalid base58 character '{}'", text[i]));
      return Fail(fmt::format("invalid base58 byte 0x{:02x}", c));
    }
    unsigned carry = static_cast<unsigned>(d);
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  auto it = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - used);
  while (it != bytes.end() && *it == 0) ++it;
  Bytes out(ones, 0);
  out.insert(out.end(), it, bytes.end());
  return out;
}

}  // namespace qb::p2p
