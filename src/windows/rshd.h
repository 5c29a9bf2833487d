// The remote-shell daemon and trigger mode.
#pragma once

namespace kipo {

// Waits for a remote caller and replaces argc and argv by its command line.
void get_rsh_cmd(int& argc, char**& argv);
// Starts the program again to wait for the next remote command.
void do_rsh_restart();

}  // namespace kipo
