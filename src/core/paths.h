// Path text helpers ("/" separators only) and the two well-known directories.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qb {

// The user's home directory: $HOME, else the password database; "" if neither.
std::string HomeDir();
// The data directory: HOME/.quillbay, or "" when the home is unknown.
std::string ConfigDir();

std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// Lexical clean: collapses "//", resolves "." and "..", drops a trailing "/".
std::string Clean(std::string_view path);
// Absolute and clean; relative paths are taken against the working directory.
Result<std::string> Abs(std::string_view path);
// Everything before the last element ("." if none; "/" for "/x"), cleaned.
std::string Dir(std::string_view path);
// The last element.
std::string Base(std::string_view path);
// From the last "." of the last element on, or "" (".cursorrules" -> itself).
std::string Ext(std::string_view path);
// Name without Ext.
std::string StripExt(std::string_view name);
// Every symbolic link resolved and the result cleaned; `path` itself if that fails.
std::string RealPathOr(const std::string& path);
std::string Lower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);

}  // namespace qb
