// The frontmatter reader and rewriter on arbitrary file content: parsing
// never fails, the fields-only reader agrees with the full one, and the
// block regenerated from the parsed fields parses again. (The format is not
// lossless, quotes and backslashes included, so no round trip is asked.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "skills/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto parsed = qb::skills::ParseFrontmatter(content);
  if (qb::skills::ParseFrontmatterFields(content) != parsed.fields) std::abort();
  if (parsed.fields.empty()) return 0;
  std::string rewritten = qb::skills::ReplaceFrontmatter(content, parsed.fields);
  (void)qb::skills::ParseFrontmatter(rewritten);
  return 0;
}
