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

}  // namespace qb
