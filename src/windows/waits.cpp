// The waits and the one message drain. A quit message found by the drain
// ends the program with the status its caller gives, except inside a
// deferred section, whose work cannot be undone: the quit is kept and taken
// when the section ends. The waits for input drain before every read and
// after every read that a quit signal interrupted; the wait for a started
// command drains while it polls for the command's end.
#include "windows/waits.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "core/port.h"
#include "host/msgqueue.h"
#include "host/process.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

// The quit section in force, and whether a quit was kept for its end.
bool section_in_force = false;
quit_section section_kind = quit_section::deferred;
bool quit_kept = false;

// How long the wait for a started command sleeps between two looks.
constexpr useconds_t command_poll_us = 20000;

}  // namespace

void drain_messages(int quit_status) {
  host::Message message;
  while (host::PeekMessage(message)) {
    if (message.message == host::WM_QUIT) {
      if (section_in_force && section_kind == quit_section::deferred) {
        quit_kept = true;
        continue;
      }
      FakeExit(quit_status);
    }
    host::DispatchMessage(message);
  }
}

long wait_read(int fd, char* buffer, long count) {
  for (;;) {
    drain_messages(ex_quit_drain);
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(count));
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

int wait_getc(std::FILE* stream) {
  for (;;) {
    drain_messages(ex_quit_drain);
    const int c = std::getc(stream);
    if (c != EOF || !std::ferror(stream) || errno != EINTR)
      return c;
    std::clearerr(stream);
  }
}

int system(const char* command) {
  const bool alone = std::strcmp(command, "-") == 0;
  const pid_t pid = host::start_command(alone ? std::string() : std::string(command), false);
  if (pid < 0)
    return 0;
  while (!host::command_finished(pid)) {
    drain_messages(ex_quit_wait);
    ::usleep(command_poll_us);
  }
  return 0;
}

int spawnl() { return system("-"); }

int execl(const std::string& command_line) {
  const pid_t pid = host::start_command(command_line, true);
  // The detached program's first process ends at once; a quit signal does
  // not restart the wait for it, and it must not be left a zombie.
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  return 0;
}

void begin_quit_section(quit_section kind) {
  section_in_force = true;
  section_kind = kind;
  quit_kept = false;
  host::shield_quit_signals(true);
}

void end_quit_section() {
  const bool kept = quit_kept;
  section_in_force = false;
  quit_kept = false;
  host::shield_quit_signals(false);
  if (kept) FakeExit(ex_quit_drain);
  drain_messages(ex_quit_drain);
}

void quit_sections_reset_for_tests() {
  section_in_force = false;
  quit_kept = false;
  host::shield_quit_signals(false);
}

}  // namespace kipo
