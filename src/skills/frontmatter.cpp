#include "skills/frontmatter.h"

#include <algorithm>
#include <vector>

#include "core/hex.h"
#include "core/strings.h"
#include "skills/text.h"

namespace qb::skills {

namespace {

// The block between the opening "---" and the first "\n---" after it, and
// the position just past that closing "\n---"; false when there is none.
bool FindBlock(std::string_view content, std::string_view& block, size_t& after_close) {
  if (content.substr(0, 3) != "---") return false;
  std::string_view rest = content.substr(3);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return false;
  block = rest.substr(0, close);
  after_close = 3 + close + 4;
  return true;
}

template <class F>
void ForEachLine(std::string_view block, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t nl = block.find('\n', start);
    f(block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

bool NeedsQuotes(std::string_view v) {
  if (v.find_first_of(":#{}[]|>&*!%@`") != std::string_view::npos) return true;
  if (v.empty()) return false;
  // The reader drops quotes at either end and trims space.
  if (v.front() == '"' || v.front() == '\'' || v.back() == '"' || v.back() == '\'') return true;
  if (TrimUnicodeSpace(v).size() != v.size()) return true;
  return std::any_of(v.begin(), v.end(), IsControlChar);
}

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  AppendEscaped(out, v, true);
  out += '"';
}

// A value written by AppendQuoted (a double-quoted string whose only bare
// quote is the last byte): its text with the escapes undone. Anything else
// is not ours and reads by the old rule.
bool Unquote(std::string_view v, std::string& out) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return false;
    if (c != '\\' || i + 2 >= v.size()) {
      out += c;
      continue;
    }
    char e = v[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 3 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
          out += static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2]));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:  // not an escape of ours: both bytes stay (a Windows path, say)
        out += '\\';
        out += e;
    }
  }
  return true;
}

void ParseBlock(std::string_view block, Frontmatter& fields) {
  ForEachLine(block, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = TrimUnicodeSpace(line.substr(0, colon));
    std::string_view val = TrimUnicodeSpace(line.substr(colon + 1));
    std::string unquoted;
    if (Unquote(val, unquoted)) {
      fields.insert_or_assign(std::string(key), std::move(unquoted));
      return;
    }
    size_t b = val.find_first_not_of("\"'");
    val = b == std::string_view::npos ? std::string_view() : val.substr(b, val.find_last_not_of("\"'") - b + 1);
    fields.insert_or_assign(std::string(key), std::string(val));
  });
}

}  // namespace

Frontmatter ParseFrontmatterFields(std::string_view content) {
  Frontmatter fields;
  std::string_view block;
  size_t after = 0;
  if (FindBlock(content, block, after)) ParseBlock(block, fields);
  return fields;
}

ParsedFrontmatter ParseFrontmatter(std::string_view content) {
  ParsedFrontmatter out;
  std::string_view block;
  size_t after = 0;
  if (!FindBlock(content, block, after)) {
    out.body = std::string(content);
    return out;
  }
  ParseBlock(block, out.fields);
  out.body = std::string(TrimUnicodeSpace(content.substr(after)));
  return out;
}

std::string ReplaceFrontmatter(std::string_view content, const Frontmatter& fields) {
  if (fields.empty()) return std::string(content);
  std::vector<std::string> old_keys;
  std::string_view body = content;
  std::string_view block;
  size_t after = 0;
  if (FindBlock(content, block, after)) {
    ForEachLine(block, [&](std::string_view line) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      std::string_view key = TrimUnicodeSpace(line.substr(0, colon));
      if (!key.empty()) old_keys.emplace_back(key);
    });
    body = content.substr(after);
    if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  }

  std::string out = "---\n";
  auto write = [&](const std::string& key, const std::string& val) {
    out += key;
    if (NeedsQuotes(val)) {
      out += ": ";
      AppendQuoted(out, val);
      out += '\n';
    } else {
      out += ": ";
      out += val;
      out += '\n';
    }
  };
  for (const std::string& k : old_keys)
    if (auto it = fields.find(k); it != fields.end()) write(k, it->second);
  // std::map iterates in byte order already.
  for (const auto& [k, v] : fields)
    if (std::find(old_keys.begin(), old_keys.end(), k) == old_keys.end()) write(k, v);
  out += "---\n";
  out += body;
  return out;
}

bool ValidFrontmatterKey(std::string_view key) {
  // An empty key would not keep its place on the next rewrite.
  if (key.empty()) return false;
  if (key.find(':') != std::string_view::npos || key.starts_with("---")) return false;
  if (std::any_of(key.begin(), key.end(), IsControlChar)) return false;
  return TrimUnicodeSpace(key).size() == key.size();
}

}  // namespace qb::skills
