// Bearer tokens: 256 random bits from OpenSSL, shown once as text and kept
// only as their SHA-256 digest.
#pragma once

#include <string>
#include <string_view>

namespace qb::teamserver {

std::string NewToken();                              // "qbt_" + 64 hex digits
std::string Sha256Hex(std::string_view data);        // lower-case hex digest
inline std::string TokenHash(std::string_view t) { return Sha256Hex(t); }

}  // namespace qb::teamserver
