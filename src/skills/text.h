// Text helpers shared by the skill library: letter-case folding and white
// space trimming that understand UTF-8 (validity: core/utf8.h). Lower-casing
// maps every rune through its simple lower-case mapping and turns each invalid
// byte into U+FFFD, so byte offsets into a lowered text are those of a text
// lowered rune by rune.
#pragma once

#include <string>
#include <string_view>

namespace qb::skills {

// True when every byte is below 0x80.
bool IsAscii(std::string_view s);

// Lower-cases `s` into `out` (replacing its content). ASCII input takes a
// byte-wise fast path that keeps every offset.
void LowerInto(std::string_view s, std::string& out);
std::string LowerText(std::string_view s);

// Whether `s` holds one of the few non-ASCII runes whose lower case is an
// ASCII letter (the Kelvin sign, which lowers to "k", and the like). Without
// them, the ASCII bytes of LowerText(s) are exactly those of `s`, lowered
// byte by byte.
bool MayLowerIntoAscii(std::string_view s);

// Removes leading and trailing white space, Unicode spaces included.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace qb::skills
