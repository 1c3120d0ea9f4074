// Text output of quillbay-cli: aligned tables, "~" for the home directory in
// what people read (never in JSON), and GitHub Actions annotations.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cli {

// "~" or "~/rest" for paths in `home`; others unchanged.
std::string ShortenHome(std::string_view path, std::string_view home);

// For findings people open: relative to `cwd` when below it, else as
// ShortenHome.
std::string DisplayPath(std::string_view path, std::string_view cwd, std::string_view home);

// Rows of cells, columns padded to the widest cell (counting UTF-8 code
// points), two spaces between columns, no padding after the last. The header
// is bold when `bold_header`.
void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, bool bold_header);

// "::warning file=PATH,title=TITLE::MESSAGE" with the escapes GitHub expects.
std::string GithubAnnotation(std::string_view file, std::string_view title, std::string_view message);

}  // namespace qb::cli
