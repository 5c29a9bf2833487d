// The remote-shell daemon and trigger mode: waiting for one caller on the
// remote-shell port, its request and the access check, the secondary
// connection back to it, the check of a received command line, the status
// service on the "quote" port, and the restart after a daemon run.
#pragma once

#include <cstdint>

#include "host/winsock.h"

namespace kipo {

// Waits for a remote caller and replaces argc and argv by its command line
// (daemon mode). Every failure ends the program.
void get_rsh_cmd(int& argc, char**& argv);
// Starts the program again to wait for the next remote command (the exit
// handler of a daemon run with restart).
void do_rsh_restart();

// Waits for and accepts one caller: daemon mode when name is empty, else
// trigger mode (the open and create entry of the daemon driver set; the
// received command is shown and ignored). Returns the handle 129.
int do_rshd(const char* name, int flags, int mode);

// Daemon mode's command check: 0 when the command names a tar program
// (its first word's last component ends with "tar"; the words are then the
// daemon's command line), 1 when refused.
int check_cmd(const char* command);

// The access check of the daemon and the status service: false when both
// Servers and People are empty, or when a list that is not empty lacks the
// caller's dotted address or user name.
bool caller_admitted(const char* address, const char* user);

// Opens the secondary connection to the caller's port (nothing for 0).
void CreateErrSocket(int port);
// Handler of the secondary connection's notifications. Returns 0.
int DoErrInOut(host::SOCKET sock, std::intptr_t event_and_error);
// Starts the status service (no service when "quote" over UDP is unknown).
void do_quote();
// Handler of the status socket's notifications. Returns 0.
int DoUdpInOut(host::SOCKET sock, std::intptr_t event_and_error);

// Forgets the daemon's state (unit tests).
void rshd_reset_for_tests();

}  // namespace kipo
