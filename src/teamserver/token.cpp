/*
 * Draws new token texts from OpenSSL's random generator and turns given data into its SHA-256 hex
 * digest, with no state kept between calls.
 */
#include "teamserver/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

#include "core/hex.h"

namespace qb::teamserver {

std::string NewToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // No token may be made from weak randomness.
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  // 32 bytes become 64 digits, 68 characters with the prefix.
  return "qbt_" + HexEncode(buf, sizeof buf);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

}  // namespace qb::teamserver
