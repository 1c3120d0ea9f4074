// Standard base64 (RFC 4648 alphabet, with padding), the form of file content
// inside sync messages. Decoding is strict: no whitespace, correct padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qb::sync {

std::string Base64Encode(std::string_view data);
// Appends the encoding of `data` to `out`.
void Base64EncodeTo(std::string& out, std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// Whether every character of `text` is one of the alphabet or '=' (what
// JSON carries in a string without any escape).
bool IsBase64Text(std::string_view text);
// For tests: false runs the portable loops even where the CPU has AVX2
// (true restores the check). Not for use while other threads encode.
void SetBase64Avx2ForTests(bool on);

}  // namespace qb::sync
