// One JSON string written as the compact dump writes it, for callers that
// write a record's text field by field (the skill list) instead of building
// a value first.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// Appends `s` quoted and escaped exactly as AppendJson would write it,
// invalid UTF-8 replaced the same way.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace qb
