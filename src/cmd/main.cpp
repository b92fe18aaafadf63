#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  // Folders 0700 and files 0600 unless a file asks for more: the database's
  // -wal and -shm files must never be wider than the database itself.
  ::umask(077);
  // A peer that goes away must give a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tallowmere::FdReader in(0);
  tallowmere::FdWriter out(1);
  tallowmere::FdWriter err(2);
  auto result = tallowmere::cmd::run(args, in, out, err);
  if (!result) {
    (void)err.Write("error: " + result.error().Message() + "\n");
    return 1;
  }
  return 0;
}
