/*
 * Gives the commands their surroundings and their two routes to the method table. Local builds an
 * App on the first call and keeps it in the Context, so later calls of the same command work on
 * the same App; Running goes over the control socket instead. Error, Usage and CommandArgs settle
 * the form of failures and the exit status that the commands return.
 */
#include "cli/context.h"

#include <unistd.h>

#include <cstdlib>

#include "app/app.h"
#include "app/control_protocol.h"
#include "app/method_table.h"
#include "core/paths.h"

namespace qb::cli {

class LocalApp {
 public:
  LocalApp() { app::BindAll(app_, table_); }
  Result<Json> Call(const std::string& method, const Json& args) { return table_.Call(method, args); }

 private:
  app::App app_;  // outlives the table, as in the programs
  app::MethodTable table_;
};

Env ProcessEnv() {
  Env e;
  e.tty = ::isatty(STDOUT_FILENO) == 1;
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  e.color = e.tty && !(no_color && *no_color);
  e.home = HomeDir();
  if (auto cwd = Abs(".")) e.cwd = *cwd;
  e.socket_path = app::ControlSocketPath();
  return e;
}

Context::Context(std::ostream& o, std::ostream& e, const Env& en) : out(o), err(e), env(en) {}
// Defined here because the unique_ptr needs LocalApp to be complete to delete it.
Context::~Context() = default;

Result<Json> Context::Local(const std::string& method, const Json& args) {
  if (!local_) local_ = std::make_unique<LocalApp>();
  return local_->Call(method, args);
}

std::expected<Json, ControlError> Context::Running(const std::string& method, const Json& args) {
  return CallRunning(env.socket_path, method, args);
}

Result<Json> Context::RunningOrLocal(const std::string& method, const Json& args) {
  auto r = Running(method, args);
  if (r) return *r;
  // Falls back only when nothing listens: after another failure the running program may already
  // have carried out the call, and a local one would repeat it.
  if (r.error().not_running) return Local(method, args);
  return Fail(r.error().text);
}

void Context::PrintJson(const Json& value) { out << DumpJson(value, 2) << '\n'; }

int Context::Error(std::string_view text) {
  err << "quillbay-cli: " << text << '\n';
  return 2;
}

int Context::Usage(std::string_view text, std::string_view command) {
  err << "quillbay-cli: " << text << '\n'
      << "Try 'quillbay-cli " << command << (command.empty() ? "" : " ") << "--help'.\n";
  return 2;
}

std::optional<Args> CommandArgs(Context& ctx, std::span<const std::string> words, const ArgSpec& accepted,
                                std::string_view command, std::string_view help, int& exit) {
  auto a = ParseArgs(words, accepted);
  if (!a) {
    exit = ctx.Usage(a.error(), command);
    return std::nullopt;
  }
  if (a->help) {
    ctx.out << help;
    exit = 0;
    return std::nullopt;
  }
  // The choice may already have been made by a --json before the command, so it is only ever
  // switched on here.
  ctx.json = ctx.json || a->json;
  return std::move(*a);
}

}  // namespace qb::cli
