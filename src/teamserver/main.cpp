// quillbay-team-server: the server a team's members connect Quill Bay to,
// and its administration commands.
#include <iostream>

#include "teamserver/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qb::teamserver::RunCli(args, std::cout, std::cerr);
}
