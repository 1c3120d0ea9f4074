// Writing a map into a block and reading it back gives the same map, and a
// second write of the same map leaves the text byte for byte as it was: the
// metadata editor saves what the page sent, and saving twice changes nothing.
// The input is cut at 0x01 bytes into key, value, key, value...; keys that no
// block line could hold are left out, values are any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skills/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qb::skills::Frontmatter fields;
  std::string key;
  bool want_key = true;
  for (;;) {
    size_t cut = in.find('\x01');
    std::string_view part = in.substr(0, cut);
    if (want_key) key = std::string(part);
    else if (qb::skills::ValidFrontmatterKey(key)) fields[key] = std::string(part);
    want_key = !want_key;
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  for (std::string_view body : {std::string_view(), std::string_view("# Title\n\nText\n")}) {
    std::string text = qb::skills::ReplaceFrontmatter(body, fields);
    if (qb::skills::ParseFrontmatterFields(text) != fields) std::abort();
    if (qb::skills::ReplaceFrontmatter(text, fields) != text) std::abort();
  }
  return 0;
}
