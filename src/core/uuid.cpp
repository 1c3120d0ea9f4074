/*
 * Draws bytes from getrandom and formats 16 of them as a version-4 UUID, with the version and
 * variant bits forced on the way out.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/hex.h"

namespace qb {

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: random source failed\n", stderr);
      std::abort();
    }
    // getrandom may fill less than was asked for, so the next round continues behind the bytes
    // already written.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void UuidFromRandom(const unsigned char* b, std::string& out) {
  out.clear();
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = b[i];
    if (i == 6) c = static_cast<unsigned char>((c & 0x0f) | 0x40);  // version 4
    // Only the top two bits change: 0xFF becomes 0xBF.
    if (i == 8) c = static_cast<unsigned char>((c & 0x3f) | 0x80);  // RFC 4122 variant
    AppendHex(out, c);
  }
}

std::string NewUuid() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  std::string s;
  UuidFromRandom(b, s);
  return s;
}

}  // namespace qb
