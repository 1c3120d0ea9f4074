// quillbay-cli: see cli/cli.h.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // `quillbay-cli list | head` ends quietly
  std::vector<std::string> words(argv + 1, argv + argc);
  qb::cli::Env env = qb::cli::ProcessEnv();
  int code = qb::cli::RunCli(words, std::cout, std::cerr, env);
  std::cout.flush();
  return code;
}
