#include "app/control_protocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/paths.h"

namespace qb::app {

std::string ControlSocketDir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && d[0] == '/') return Join(d, "quillbay");
  return fmt::format("/tmp/quillbay-{}", ::geteuid());
}

std::string ControlSocketPath() { return Join(ControlSocketDir(), "control.sock"); }

Status EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat", dir, errno));
  // In a shared /tmp someone else may have made the name first, or made it a
  // link to their own directory.
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{}: not a directory", dir));
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("{}: owned by another user", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod", dir, errno));
  return {};
}

namespace {

Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(errno == EAGAIN ? "write timed out" : std::string("write: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(errno == EAGAIN ? "read timed out" : std::string("read: ") + std::strerror(errno));
    if (r == 0) return Fail("connection closed");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Status WriteFrame(int fd, std::string_view payload) {
  if (payload.size() > UINT32_MAX) return Fail("frame too large");
  auto n = static_cast<uint32_t>(payload.size());
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  if (auto r = WriteAll(fd, head, 4); !r) return r;
  return WriteAll(fd, payload.data(), payload.size());
}

Result<std::string> ReadFrame(int fd, size_t max_bytes) {
  unsigned char head[4];
  if (auto r = ReadAll(fd, reinterpret_cast<char*>(head), 4); !r) return Fail(r.error());
  size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | size_t{head[3]};
  if (n > max_bytes) return Fail(fmt::format("frame of {} bytes exceeds the limit of {}", n, max_bytes));
  std::string body(n, '\0');
  if (auto r = ReadAll(fd, body.data(), n); !r) return Fail(r.error());
  return body;
}

Result<uint32_t> PeerUid(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(std::string("SO_PEERCRED: ") + std::strerror(errno));
  return cred.uid;
}

}  // namespace qb::app
