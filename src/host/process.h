// Starting programs: through the command interpreter named by COMSPEC, or
// /bin/sh when it is not set.
#pragma once

#include <string>
#include <sys/types.h>

namespace kipo::host {

// The command interpreter: COMSPEC, or /bin/sh.
std::string command_interpreter();

// Starts the interpreter with "-c" and the command, or alone when the command
// is empty. Returns the child's process id, or -1 when it could not start.
pid_t start_command(const std::string& command, bool detached);

// True once the child has ended (reaps it).
bool command_finished(pid_t pid);

}  // namespace kipo::host
