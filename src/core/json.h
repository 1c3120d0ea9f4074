// JSON for the whole program: ordered objects (keys come out in the order the
// records define) and encoding that replaces invalid UTF-8 instead of failing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qb {

using Json = nlohmann::ordered_json;

// Compact when indent < 0, else pretty with `indent` spaces. Invalid UTF-8 in
// strings becomes U+FFFD; never throws. The text is the JSON library's own.
std::string DumpJson(const Json& value, int indent = -1);

// Appends the compact text of `value` to `out` in one allocation, with room
// for `room_after` more bytes (a closing bracket of a script, say) so that
// appending them does not copy the text again.
void AppendJson(std::string& out, const Json& value, size_t room_after = 0);

// Parses without throwing; discarded (is_discarded()) on invalid input.
Json ParseJson(std::string_view text);

// How deep a request from the page may nest: far beyond any real call, far
// below what a recursive walk of the value could not survive.
inline constexpr int kMaxRequestDepth = 128;

// A request body: parsed like ParseJson, but arrays and objects nested deeper
// than `max_depth` are not built and `too_deep` is set; what lies above them
// (a call's id and method name) is kept so the caller can answer.
Json ParseRequestJson(std::string_view text, bool& too_deep, int max_depth = kMaxRequestDepth);
inline constexpr const char* kTooDeepError = "request nested too deeply";

// Typed reads that tolerate absence and wrong types (the default instead).
std::string JsonString(const Json& obj, const char* key, std::string def = "");
int64_t JsonInt(const Json& obj, const char* key, int64_t def = 0);
bool JsonBool(const Json& obj, const char* key, bool def = false);

}  // namespace qb
