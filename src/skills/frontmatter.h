// The "---" block at the head of a file as a flat string map. Not YAML:
// only single-line "key: value" pairs exist here.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qb::skills {

using Frontmatter = std::map<std::string, std::string>;

struct ParsedFrontmatter {
  Frontmatter fields;  // empty when there is no block
  std::string body;    // trimmed text after the block, or the content unchanged
};

ParsedFrontmatter ParseFrontmatter(std::string_view content);
// The map alone, without copying the body.
Frontmatter ParseFrontmatterFields(std::string_view content);

// The content with its block regenerated from `fields` (old keys in old
// order, new keys sorted); an empty map returns the content unchanged.
// Values that would not read back as they are (quotes, backslashes in
// quotes, surrounding space, newlines) are written double-quoted with C
// escapes, which ParseFrontmatter undoes: parse(replace(map)) == map for
// every map of valid keys.
std::string ReplaceFrontmatter(std::string_view content, const Frontmatter& fields);

// A key that a block line can hold and give back: not empty, no ":", no
// control character, no surrounding space, not starting with "---".
bool ValidFrontmatterKey(std::string_view key);

}  // namespace qb::skills
