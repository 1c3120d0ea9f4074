// What every quillbay-cli command works with: its streams, the process's
// setting (terminal, home, working directory, control socket) and the two
// ways to reach the method table: the running program, or an App made here
// on the user's home for the duration of the command.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/control_client.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::cli {

struct Env {
  bool tty = false;    // standard output is a terminal
  bool color = false;  // and NO_COLOR is not set
  std::string home;
  std::string cwd;
  std::string socket_path;
};

// The current process's Env.
Env ProcessEnv();

class LocalApp;

class Context {
 public:
  Context(std::ostream& out, std::ostream& err, const Env& env);
  ~Context();

  std::ostream& out;
  std::ostream& err;
  const Env& env;
  bool json = false;

  // The method on an App of this process (created on first use, not started:
  // no watcher, no node).
  Result<Json> Local(const std::string& method, const Json& args = Json::array());
  // The method on the running program.
  std::expected<Json, ControlError> Running(const std::string& method, const Json& args = Json::array());
  // The running program's answer when it runs, else the local one.
  Result<Json> RunningOrLocal(const std::string& method, const Json& args = Json::array());

  // Prints `value` as indented JSON.
  void PrintJson(const Json& value);
  // "quillbay-cli: TEXT" on standard error; returns 2.
  int Error(std::string_view text);
  // The error, then a pointer to the command's help; returns 2.
  int Usage(std::string_view text, std::string_view command);

 private:
  std::unique_ptr<LocalApp> local_;
};

// A command: its words after the command name.
using Command = int (*)(Context& ctx, std::span<const std::string> words);

int ListCommand(Context& ctx, std::span<const std::string> words);
int SearchCommand(Context& ctx, std::span<const std::string> words);
int ValidateCommand(Context& ctx, std::span<const std::string> words);
int ShowCommand(Context& ctx, std::span<const std::string> words);
int SyncCommand(Context& ctx, std::span<const std::string> words);
int TeamCommand(Context& ctx, std::span<const std::string> words);

// Parses `words` for `command`; on --help prints `help` and sets `exit` to 0,
// on a bad word prints the usage error and sets `exit` to 2.
std::optional<Args> CommandArgs(Context& ctx, std::span<const std::string> words, const ArgSpec& accepted,
                                std::string_view command, std::string_view help, int& exit);

}  // namespace qb::cli
