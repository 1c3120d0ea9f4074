/*
 * Reads a file under a byte limit and derives a text that changes with its content. Type and size
 * are checked on the open descriptor, not on the path, so replacing the file after the open cannot
 * change what was checked.
 */
#include "core/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/unique_fd.h"

namespace qb {

Result<FileContent> ReadUserFile(const std::string& path, ReadOptions opts) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (opts.no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // O_NOFOLLOW reports a link as ELOOP; without it, ELOOP keeps the system's text.
    if (errno == ELOOP && opts.no_follow) return Fail("not a regular file: " + path);
    return Fail(SysError("open", path, errno));
  }
  FileContent out;
  if (::fstat(fd.get(), &out.st) != 0) return Fail(SysError("stat", path, errno));
  auto too_large = [&] { return Fail(fmt::format("file too large: {} (over {} bytes)", path, opts.max_bytes)); };
  if (!S_ISREG(out.st.st_mode)) {
    if (S_ISDIR(out.st.st_mode)) return Fail(SysError("read", path, EISDIR));
    return Fail("not a regular file: " + path);
  }
  if (static_cast<uint64_t>(out.st.st_size) > opts.max_bytes) return too_large();
  // Reads past the size seen, to notice a file that grew meanwhile.
  if (auto r = ReadToEnd(fd.get(), out.data, path, static_cast<size_t>(out.st.st_size), opts.max_bytes); !r)
    return Fail(r.error());
  // Catches growth after the fstat; a file of exactly max_bytes still passes.
  if (out.data.size() > opts.max_bytes) return too_large();
  return out;
}

std::string FileVersion(const struct stat& st, std::string_view data) {
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // std::hash may differ between library builds, so compare versions but do not store them.
  return fmt::format("{}-{}-{:016x}", data.size(), ns, std::hash<std::string_view>{}(data));
}

}  // namespace qb
