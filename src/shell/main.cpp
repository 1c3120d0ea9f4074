// quillbay: the desktop program. Builds the App and opens its window; takes
// no command-line options.
#include <csignal>
#include <cstdio>

#include "app/app.h"
#include "app/control_socket.h"
#include "app/method_table.h"
#include "shell/window.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  qb::app::App app;
  qb::app::MethodTable table;
  qb::app::BindAll(app, table);
  qb::app::ServeControlSocket(app, table);
  qb::shell::Window window(app, table, qb::shell::WindowOptions{});
  if (auto r = window.Run(); !r) std::fprintf(stderr, "Error: %s\n", r.error().c_str());
  return 0;
}
