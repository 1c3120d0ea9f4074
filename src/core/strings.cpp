/*
 * Splits lists, recognises web addresses and makes text fit for one line of output. The quoting
 * helper only adds the outer quotes and leaves each character to the escaping one.
 */
#include "core/strings.h"

#include "core/hex.h"
#include "core/paths.h"

namespace qb {

std::vector<std::string> SplitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  // `<=` lets an empty last item be visited; i then becomes size + 1 and the loop ends.
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view item = s.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

bool IsWebAddress(std::string_view url) {
  const std::string l = Lower(url.substr(0, 8));
  return HasPrefix(l, "http://") || HasPrefix(l, "https://");
}

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        if (quote) out += '\\';
        out += c;
        break;
      default:
        // Bytes from 0x80 up are not control characters here, so UTF-8 text passes through
        // unchanged, while 0x07 becomes \x07.
        if (IsControlChar(c)) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

}  // namespace qb
