/*
 * Join, Abs and Dir shape their results through Clean, which works on the text alone and never
 * asks the file system, so "a/link/.." becomes "a" wherever the link points. RealPathOr is the one
 * that follows links. The helpers at the end work byte by byte on plain strings.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

namespace qb {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // The call also returns 0 when the user has no entry, leaving `res` null, so both are tested.
  // `pw_dir` points into `buf`, and the returned string copies it before `buf` goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string ConfigDir() {
  std::string h = HomeDir();
  // Without the empty test, Join would yield the relative ".quillbay", which depends on the
  // working directory.
  return h.empty() ? "" : Join(h, ".quillbay");
}

std::string Join(std::string_view a, std::string_view b) {
  // An empty side adds no slash, so Join("", "x") stays relative instead of becoming "/x"; two
  // empty sides give ".".
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return Join(Join(a, b), c);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the element before it unless that is itself a kept ".."; with nothing to
      // remove it is dropped at the root and kept otherwise: "/../a" gives "/a", "a/../../b" gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return Fail("getwd: cannot determine working directory");
  return Join(buf, path);
}

std::string Dir(std::string_view path) {
  size_t k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  return Clean(path.substr(0, k + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::string Ext(std::string_view path) {
  // Scanning backwards finds the last dot first and stops at a slash: "a.tar.gz" gives ".gz",
  // "a.d/b" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string StripExt(std::string_view name) {
  std::string e = Ext(name);
  return std::string(name.substr(0, name.size() - e.size()));
}

std::string RealPathOr(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed once it has been
  // copied.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;
  std::string s = Clean(r);
  std::free(r);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qb
