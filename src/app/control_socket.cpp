#include "app/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "app/control_protocol.h"
#include "app/method_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace qb::app {

namespace {

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when something accepts connections at `path`.
bool Answers(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  bool ok = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  return ok;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string Answer(const MethodTable& table, const std::string& request) {
  Json req = ParseJson(request);
  Json out = Json::object();
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
    out["error"] = "bad request: expected {\"method\": NAME, \"args\": [...]}";
    return DumpJson(out);
  }
  Json args = req.contains("args") ? req["args"] : Json::array();
  auto r = table.CallReply(req["method"].get<std::string>(), args);
  if (!r) {
    out["error"] = r.error();
    return DumpJson(out);
  }
  return std::move(*r).Wrap("{\"result\":", "}");
}

}  // namespace

ControlSocket::ControlSocket(const MethodTable& table, ControlSocketOptions opts) : table_(table), opts_(opts) {
  if (opts_.max_request_bytes == 0) opts_.max_request_bytes = kMaxControlRequestBytes;
  if (opts_.workers == 0) opts_.workers = 1;
}

ControlSocket::~ControlSocket() { Stop(); }

Status ControlSocket::Listen(const std::string& path) {
  if (listen_fd_ >= 0) return Fail("control socket already listening");
  if (auto r = EnsurePrivateDir(Dir(path)); !r) return r;
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(fmt::format("{}: exists and is not a socket", path));
    if (Answers(*addr)) return Fail(fmt::format("another Quill Bay already serves {}", path));
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(SysError("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0 || ::lstat(path.c_str(), &st) != 0)
    return Fail(SysError("listen", path, errno));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Fail(SysError("eventfd", path, err));
  }
  listen_fd_ = fd.release();
  path_ = path;
  inode_ = st.st_ino;
  stopping_ = false;
  pool_ = std::make_unique<WorkerPool>(opts_.workers);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void ControlSocket::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  pool_.reset();  // answers what is queued (closing it at once when stopping)
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  // Only our own socket file: a later program may have taken the name.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

void ControlSocket::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Logf("control socket: poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    UniqueFd c(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;  // EAGAIN, a peer that left, or fd exhaustion
    auto uid = PeerUid(c.get());
    if (!uid || *uid != ::geteuid() || in_hand_ >= opts_.max_connections) continue;
    ++in_hand_;
    pool_->Post([this, fd = c.release()] { Serve(UniqueFd(fd)); });
  }
}

void ControlSocket::Serve(UniqueFd fd) {
  if (!stopping_) {
    SetTimeouts(fd.get(), opts_.io_timeout_ms);
    if (auto req = ReadFrame(fd.get(), opts_.max_request_bytes)) {
      // The method may take long (a team pass); the reply's write has the
      // timeout again from here.
      (void)WriteFrame(fd.get(), Answer(table_, *req));
    }
  }
  fd.reset();
  --in_hand_;
}

void ServeControlSocket(App& app, const MethodTable& table) {
  auto sock = std::make_shared<ControlSocket>(table);
  app.AddSubsystem({"control-socket",
                    [sock] {
                      if (auto r = sock->Listen(ControlSocketPath()); !r) Logf("control socket: {}", r.error());
                    },
                    [sock] { sock->Stop(); }});
}

}  // namespace qb::app
