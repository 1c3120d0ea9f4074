// quillbay-cli: the program's files, search, checks, device sync and team
// sync from a shell or a CI job, through the same method table as the page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"

namespace qb::cli {

// Runs the words after the program name; returns the exit status: 0 ok,
// 1 findings, 2 a usage or runtime error.
int RunCli(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, const Env& env);

}  // namespace qb::cli
