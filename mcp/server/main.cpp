// quorvalent-mcp: the MCP server on standard input and output.

#include <csignal>
#include <cstdio>
#include <string>

#include "mcp/server/stdio_loop.h"

int main() {
  // A closed standard output must surface as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto outcome = qv::run_stdio();
  if (!outcome.ok()) {
    std::string line = "quorvalent-mcp error: " + outcome.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
