// fork and exec for system, spawnl and execl.
#include "host/process.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kipo::host {

std::string command_interpreter() {
  const char* comspec = std::getenv("COMSPEC");
  return comspec && *comspec ? comspec : "/bin/sh";
}

pid_t start_command(const std::string& command, bool detached) {
  const std::string shell = command_interpreter();
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  if (detached) {
    // A detached program outlives us: put it in its own session, and let a
    // grandchild run it so that nobody has to wait for it.
    ::setsid();
    if (::fork() != 0)
      _exit(0);
  }
  if (command.empty())
    ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
  else
    ::execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

bool command_finished(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || r < 0;
}

}  // namespace kipo::host
