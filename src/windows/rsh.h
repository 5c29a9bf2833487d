// Remote archives over TCP: an archive name "/dev/rsh/HOST:USER:COMMAND"
// (or HOST:USER:USER:COMMAND) runs COMMAND through the remote-shell service
// of HOST, "/dev/rexec/HOST:USER:PASSWORD:COMMAND" through the
// remote-execution service, and the command's standard input and output
// are the archive. Also the driver entries shared with the daemon.
#pragma once

#include <string>

namespace kipo {

// The parts of a remote archive name.
struct remote_name {
  std::string service;  // "shell" or "exec"
  std::string host;
  std::string user1;    // this side's user (shell), the account (exec)
  std::string user2;    // the remote account (shell), the password (exec)
  std::string command;
};

// Splits a remote archive name. A missing host or user field ends the
// program with "Syntax error in remote command\n" (ex_usage); a name with
// neither "/dev/rsh/" nor "/dev/rexec/" in front with "How did we get
// here?\n" (ex_system).
remote_name check_ar_file(const char* name);

// Connects to the service of the host from a reserved local port, sends
// the request and reads the reply byte. Every failure ends the program
// through the network error table; a refusal with status ne_refused.
void do_rsh(const remote_name& name);

// The driver entries of a remote archive: open and creat connect (open
// also switches re-blocking on) and return the handle 1; read returns 1
// to count bytes; write sends all count bytes (-1: a NUL-terminated text);
// close closes every socket of the layer and returns 0.
int tcpopen(const char* name, int flags, int mode);
int tcpcreat(const char* name, int mode);
long tcpread(int handle, char* buffer, long count);
long tcpwrite(int handle, const char* buffer, long count);
int tcpclose(int handle);

// Sets the piece size of sends and the no-delay option of the connection,
// as both the client and the daemon do once connected.
void tune_connection();

// Forgets the next reserved port to try (unit tests).
void rsh_reset_for_tests();

}  // namespace kipo
