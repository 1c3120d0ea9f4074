// The local control channel between a running Quill Bay and quillbay-cli: a
// Unix socket in a directory only this user can enter, one request per
// connection. A frame is a 4-byte big-endian length and that many bytes of
// JSON; the request is {"method": NAME, "args": [...]}, the reply
// {"result": VALUE} or {"error": TEXT}, the method table's own answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qb::app {

// Requests are small (a method name and a few strings); replies may carry a
// whole scan.
inline constexpr size_t kMaxControlRequestBytes = 1 << 20;
inline constexpr size_t kMaxControlReplyBytes = size_t{512} << 20;

// $XDG_RUNTIME_DIR/quillbay, or /tmp/quillbay-UID when the runtime directory
// is not set (or not absolute).
std::string ControlSocketDir();
std::string ControlSocketPath();

// Creates `dir` with mode 0700 when missing and checks that it is a real
// directory owned by this user that nobody else can enter.
Status EnsurePrivateDir(const std::string& dir);

// Whole-frame I/O on a blocking descriptor (timeouts are the socket's own).
Status WriteFrame(int fd, std::string_view payload);
Result<std::string> ReadFrame(int fd, size_t max_bytes);

// The uid of the process at the other end of a connected Unix socket.
Result<uint32_t> PeerUid(int fd);

}  // namespace qb::app
