// quillbay-web: the App and the embedded front end over HTTP on 127.0.0.1.
// Prints the page address (with its access token) as the first line of
// standard output, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/control_socket.h"
#include "app/method_table.h"
#include "web/bridge_server.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quillbay-web [--port N]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask
  std::signal(SIGPIPE, SIG_IGN);

  qb::app::App app;
  qb::app::MethodTable table;
  qb::app::BindAll(app, table);
  qb::app::ServeControlSocket(app, table);
  qb::web::BridgeServer server(table);
  if (auto r = server.Listen(port); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().c_str());
    return 1;
  }
  app.Startup(&server);
  std::printf("%s\n", server.PageURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  app.Shutdown();
  return 0;
}
