/*
 * Refuses path texts holding control bytes, and escapes the path in the error text.
 */
#include "core/file_names.h"

#include "core/log.h"

namespace qb {

Status CheckPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("invalid path (NUL byte): " + EscapeForLog(path));
  return {};
}

Status CheckNewFileName(std::string_view path) {
  if (auto st = CheckPathText(path); !st) return st;
  for (char c : path) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("invalid file name (control character): " + EscapeForLog(path));
  }
  return {};
}

}  // namespace qb
