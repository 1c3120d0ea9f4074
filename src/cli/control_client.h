// quillbay-cli's side of the control channel: one method call on the running
// program, answered by its method table.
#pragma once

#include <expected>
#include <string>

#include "core/json.h"

namespace qb::cli {

struct ControlError {
  bool not_running = false;  // nothing listens on the socket
  std::string text;
};

// Calls `method` with `args` (a JSON array) on the program serving
// `socket_path`. The method's own rejection comes back as text.
std::expected<Json, ControlError> CallRunning(const std::string& socket_path, const std::string& method,
                                              const Json& args, int timeout_ms = 120000);

}  // namespace qb::cli
