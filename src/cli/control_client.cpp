/*
 * Makes one method call on the running program over its Unix socket: connect, check who serves it,
 * send one request frame, read one reply frame. Failures come back as a ControlError, and only a
 * connect that finds nobody listening sets not_running, the mark Context::RunningOrLocal needs to
 * fall back.
 */
#include "cli/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/control_protocol.h"
#include "core/unique_fd.h"

namespace qb::cli {

namespace {

std::unexpected<ControlError> Error(std::string text) { return std::unexpected(ControlError{false, std::move(text)}); }

}  // namespace

std::expected<Json, ControlError> CallRunning(const std::string& socket_path, const std::string& method,
                                              const Json& args, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing NUL, hence >=; the copy below takes size() + 1 bytes
  // to include it.
  if (socket_path.size() >= sizeof addr.sun_path) return Error(fmt::format("socket path too long: {}", socket_path));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error(std::string("socket: ") + std::strerror(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept at once, since later calls may change errno.
    int err = errno;
    // No socket file, or one left behind by a program that is gone.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
      return std::unexpected(ControlError{true, "Quill Bay is not running"});
    return Error(fmt::format("connect {}: {}", socket_path, std::strerror(err)));
  }
  // Only a program of this user may answer for it.
  auto uid = app::PeerUid(s.get());
  if (!uid) return Error(uid.error());
  // Checked before anything is written, so the method and its arguments do not reach another
  // user's process.
  if (*uid != ::geteuid()) return Error(fmt::format("{} is served by another user", socket_path));
  // 1500 ms becomes 1 s and 500000 microseconds. The limit holds for each blocking read or write,
  // not for the exchange as a whole.
  timeval tv{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  Json req = Json::object();
  req["method"] = method;
  req["args"] = args.is_null() ? Json::array() : args;
  if (auto w = app::WriteFrame(s.get(), DumpJson(req)); !w) return Error(w.error());
  auto body = app::ReadFrame(s.get(), app::kMaxControlReplyBytes);
  if (!body) return Error(fmt::format("no answer from Quill Bay: {}", body.error()));
  Json reply = ParseJson(*body);
  // Text that is not JSON at all ends here too.
  if (!reply.is_object()) return Error("malformed answer from Quill Bay");
  if (reply.contains("error")) return Error(JsonString(reply, "error", "error"));
  // A reply with neither key gives null.
  return reply.contains("result") ? reply["result"] : Json();
}

}  // namespace qb::cli
