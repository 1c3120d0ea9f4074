// Errors are values. `Result<T>` holds a T or the error's exact text, the
// text a bound method hands the page. `Wrap` builds "context: cause" texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qb {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// "context: cause", as a wrapped error reads.
inline std::unexpected<std::string> Wrap(std::string_view context, std::string_view cause) {
  std::string s(context);
  s += ": ";
  s += cause;
  return std::unexpected<std::string>(std::move(s));
}

// The file system's own error text for an operation on a path, in the form
// "open /a/b: no such file or directory" (op, path, lower-case errno text).
std::string SysError(std::string_view op, std::string_view path, int err);

}  // namespace qb
