/*
 * Shapes text for the terminal and for CI: shorter paths, aligned columns and GitHub warning
 * lines. The path functions work on the text alone, without the file system, and DisplayPath falls
 * back to ShortenHome. PrintTable measures all cells before it prints the first line.
 */
#include "cli/output.h"

#include <algorithm>

namespace qb::cli {

namespace {

// The match must end at a slash, so /home/u2 is not below /home/u; a path equal to dir is not
// below it either.
bool Below(std::string_view path, std::string_view dir) {
  if (dir.empty() || path.size() <= dir.size() || path.substr(0, dir.size()) != dir) return false;
  return dir.back() == '/' || path[dir.size()] == '/';
}

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx): an accented letter stored
// in two bytes counts as 1.
size_t Width(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One pass over the input, so the % of an escape is not escaped again. As a property "a:b,50%"
// becomes "a%3Ab%2C50%25"; in a message only its % changes.
std::string Escape(std::string_view s, bool property) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case ':': out += property ? "%3A" : ":"; break;
      case ',': out += property ? "%2C" : ","; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string ShortenHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/") return std::string(path);
  if (path == home) return "~";
  if (Below(path, home)) return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::string DisplayPath(std::string_view path, std::string_view cwd, std::string_view home) {
  while (cwd.size() > 1 && cwd.back() == '/') cwd.remove_suffix(1);
  if (Below(path, cwd)) return std::string(path.substr(cwd == "/" ? 1 : cwd.size() + 1));
  return ShortenHome(path, home);
}

void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, bool bold_header) {
  size_t columns = header.size();
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<size_t> widths(columns, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  auto line = [&](const std::vector<std::string>& row, bool bold) {
    std::string s;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      s += row[i];
      // Two spaces separate the columns: in a column of width 5, "TOOL" gets 5 - 4 + 2 = 3. The
      // last cell is not padded.
      if (i + 1 < row.size()) s += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // The codes go on after padding and trimming, so they count toward no width.
    out << (bold ? "\x1b[1m" + s + "\x1b[0m" : s) << '\n';
  };
  if (!header.empty()) line(header, bold_header);
  for (const auto& r : rows) line(r, false);
}

std::string GithubAnnotation(std::string_view file, std::string_view title, std::string_view message) {
  return "::warning file=" + Escape(file, true) + ",title=" + Escape(title, true) + "::" + Escape(message, false);
}

}  // namespace qb::cli
