// The waits of the program: reading from the user or from a slow source,
// running a command and waiting for it, and the message drain that every
// wait and every archive transfer runs, with the sections of work that a
// quit must not cut short. Every wait of the program is a drain of the
// message queue, so that a quit ends it and the socket layer's
// notifications are delivered.
#pragma once

#include <cstdio>
#include <string>

namespace kipo {

// Takes and dispatches every pending message without waiting. A quit
// message ends the program with quit_status (ex_quit_drain in archive I/O,
// ex_quit_wait while a started command runs), or inside a deferred section
// is kept for the end of the section.
void drain_messages(int quit_status);

// Waits for input from the user or from a slow source: reads as read(2)
// and getc do. A quit signal interrupts the wait (the signals do not restart
// it): the message drain takes the quit, which ends the program with
// ex_quit_drain outside a deferred section; otherwise the wait goes on. A
// quit that came before the wait began is taken first.
long wait_read(int fd, char* buffer, long count);
int wait_getc(std::FILE* stream);

// Runs a command through the command interpreter and waits for it ("-" runs
// the interpreter alone). A quit message while waiting ends with
// ex_quit_wait. Returns 0, also when the command cannot be started.
int system(const char* command);
// Starts an interactive command interpreter and waits for it. Returns 0.
int spawnl();
// Starts the words joined by blanks as a program, without waiting. Returns 0.
int execl(const std::string& command_line);

// A stretch of work that a quit must not cut short: the rewrite of an
// in-place edit, the tail written behind an archive's data.
enum class quit_section {
  deferred,  // the work cannot be undone: a quit waits for the end of the section
  undone,    // a quit ends the program at the next drain; an exit handler undoes the work
};

// Begins a section. Inside either kind the quit signals restart the calls
// they interrupt, and a second signal does not end the program at once.
// Sections do not nest: a section begun inside another one replaces it.
void begin_quit_section(quit_section kind);
// Ends the section. A quit kept meanwhile, or one that arrived and was not
// taken yet, then ends the program with ex_quit_drain.
void end_quit_section();

// Ends any section and forgets a kept quit (unit tests).
void quit_sections_reset_for_tests();

}  // namespace kipo
