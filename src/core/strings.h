// Small text helpers used across the layers; path helpers are in paths.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The items of a `sep`-separated list with spaces around each trimmed and
// empty items dropped: "a, b,,c " -> {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view s, char sep = ',');

// Whether `url` is an http:// or https:// address (scheme in any case),
// the only kind the program hands to a browser.
bool IsWebAddress(std::string_view url);

// A control character (below 0x20, or DEL).
inline bool IsControlChar(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Appends `s` with C-style escapes: backslash, \n, \r, \t, other control
// characters as \xHH and, when `quote` is set, '"' as \".
void AppendEscaped(std::string& out, std::string_view s, bool quote);

// `s` double-quoted with the escapes above, as error texts quote paths.
std::string Quoted(std::string_view s);

}  // namespace qb
