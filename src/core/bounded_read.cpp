#include "core/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

namespace qb {

Result<FileContent> ReadUserFile(const std::string& path, ReadOptions opts) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && opts.no_follow) return Fail("not a regular file: " + path);
    return Fail(SysError("open", path, errno));
  }
  FileContent out;
  if (::fstat(fd, &out.st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("stat", path, e));
  }
  auto too_large = [&] {
    ::close(fd);
    return Fail(fmt::format("file too large: {} (over {} bytes)", path, opts.max_bytes));
  };
  if (!S_ISREG(out.st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(out.st.st_mode)) return Fail(SysError("read", path, EISDIR));
    return Fail("not a regular file: " + path);
  }
  if (static_cast<uint64_t>(out.st.st_size) > opts.max_bytes) return too_large();
  out.data.resize(static_cast<size_t>(out.st.st_size));
  size_t got = 0;
  // One byte past the size seen, to notice a file that grew meanwhile.
  for (;;) {
    if (got == out.data.size()) {
      if (got > opts.max_bytes) return too_large();
      out.data.resize(got + 1 + (got < 65536 ? 65536 : got / 2));
    }
    ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > opts.max_bytes) return Fail(fmt::format("file too large: {} (over {} bytes)", path, opts.max_bytes));
  out.data.resize(got);
  return out;
}

std::string FileVersion(const struct stat& st, std::string_view data) {
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}-{}-{:016x}", data.size(), ns, std::hash<std::string_view>{}(data));
}

}  // namespace qb
