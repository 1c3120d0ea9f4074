// Standard base64 (RFC 4648 alphabet, with padding), the form of file content
// inside sync messages. Decoding is strict: no whitespace, correct padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qb::sync {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qb::sync
