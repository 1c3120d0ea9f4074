#include "core/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace qb {

namespace {

// Grows `s` to `n` characters without filling the new ones: read() writes
// them, and a file of megabytes would otherwise be zeroed first.
void GrowForRead(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
}

}  // namespace

Status ReadToEnd(int fd, std::string& out, const std::string& path_for_errors, size_t size_hint, size_t limit) {
  size_t got = out.size();
  // One byte past the size seen, so the end shows without another grow.
  GrowForRead(out, got + (size_hint > 0 ? size_hint + 1 : 65536));
  for (;;) {
    if (got == out.size()) {
      if (got > limit) break;
      GrowForRead(out, got + 1 + (got < 65536 ? 65536 : got / 2));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.resize(got);
      return Fail(SysError("read", path_for_errors, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_for_errors, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
}

}  // namespace qb
