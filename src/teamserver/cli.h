// The command line of quillbay-team-server: serve, and the administration
// commands (init, user add, token create|revoke, publish, publish-dir,
// withdraw, list), each with --help.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qb::teamserver {

// Runs one command; returns the process exit status (0 ok, 1 failure,
// 2 usage error).
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qb::teamserver
