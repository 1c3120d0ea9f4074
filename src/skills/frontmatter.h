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
std::string ReplaceFrontmatter(std::string_view content, const Frontmatter& fields);

}  // namespace qb::skills
