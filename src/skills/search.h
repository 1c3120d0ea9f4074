// Case-insensitive full-text search over the scanned files: up to 100
// matching lines, newest files first, each with a short snippet. Binary
// files (by their first 512 bytes or their extension) are never searched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "skills/skill.h"

namespace qb::skills {

struct SearchResult {
  std::string path;
  std::string name;
  std::string tool;
  int64_t line = 0;     // counting from 1
  std::string content;  // the trimmed line, or the part around the match
  std::string match;    // the matched text in the file's own letter case
};

Json ToJson(const SearchResult& r);
// Null when there are no results, as the page expects.
Json ToJson(const std::vector<SearchResult>& results);

inline constexpr size_t kMaxSearchResults = 100;

// Scans with `dirs` as extra directories and searches the files found. An
// empty query returns nothing without scanning.
std::vector<SearchResult> SearchFiles(std::string_view query, const std::vector<std::string>& dirs);

// The same search over records already scanned, using their content.
std::vector<SearchResult> SearchSkillList(std::string_view query, const std::vector<Skill>& skills);

// True when a file with this path and content is not searched: empty, a zero
// byte or invalid UTF-8 in the first 512 bytes, or a binary extension.
bool IsBinaryContent(std::string_view path, std::string_view content);

}  // namespace qb::skills
