// The core entry main: the words of the command line are expanded,
// possibly replaced by a command line from a remote caller, parsed into the
// option state, and the one command they select is run. The run ends
// through FakeExit with the count of files that failed.
#include "core/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive/buffer.h"
#include "archive/create.h"
#include "archive/diffarch.h"
#include "archive/extract.h"
#include "archive/list.h"
#include "archive/update.h"
#include "archive/volume.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosargs.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"
#include "windows/rshd.h"

namespace kipo {

namespace {

// The expanded words: the option state points into them for the whole run.
arg_vector expanded_words;

bool is_wait_word(const char* word) {
  return std::strcmp(word, "--wait") == 0 || std::strcmp(word, "--rshd") == 0;
}

// "--wait" (or "--rshd") as the first of one or two words: the command line
// comes from a remote caller, and a second such word asks for the restart
// after it. Anywhere else these words go to the option parser.
void take_remote_command(int& argc, char**& argv) {
  if ((argc != 2 && argc != 3) || !is_wait_word(argv[1]))
    return;
  if (argc == 3 && is_wait_word(argv[2]))
    f_rsh_restart = 1;
  get_rsh_cmd(argc, argv);
}

[[noreturn]] void no_command() {
  msg("you must specify exactly one of the r, c, t, x, or d options\n");
  std::fprintf(stderr, "For more information, type ``%s --help''.\n", tar);
  FakeExit(ex_usage);
}

void run_command() {
  switch (cmd_mode) {
    case mode_catenate:
    case mode_append:
    case mode_update: update_archive(); break;
    case mode_create: create_archive(); break;
    case mode_diff:
      diff_init();
      read_and(diff_archive);
      break;
    case mode_list: read_and(list_archive); break;
    case mode_extract:
      extr_init();
      read_and(extract_archive);
      extr_finish();
      break;
    case mode_delete: junk_archive(); break;
    case mode_version: std::fprintf(stderr, "%s\n", version_string); break;
    default: no_command();
  }
}

// --totals after a create.
void print_totals() {
  now = std::time(nullptr);
  // A clock set back during the run must not show as an enormous time.
  const std::int64_t elapsed = now > start ? now - start : 0;
  std::fprintf(stderr, "Total bytes written: %lu\n", static_cast<unsigned long>(tot_written));
  std::fprintf(stderr, "Time: %lu seconds\n", static_cast<unsigned long>(elapsed));
  if (elapsed > 0)
    std::fprintf(stderr, "Time: %lu bytes/second\n",
                 static_cast<unsigned long>(tot_written / static_cast<std::uint64_t>(elapsed)));
}

}  // namespace

void main(int argc, char** argv) {
  tar = argv[0];
  f_prog_path = argv[0];
  filename_terminator = '\n';
  errors = 0;
  f_envnames = "USER:NAME:HOME";
  savecwd();

  expanded_words = expargs(argc, argv);
  argc = static_cast<int>(expanded_words.size()) - 1;
  argv = expanded_words.data();
  take_remote_command(argc, argv);

  options(argc, argv);
  // Runs before the shell's ExitCleanUp, which was registered first.
  if (f_rsh_restart && !f_rsh_exit)
    std::atexit(do_rsh_restart);
  start = std::time(nullptr);
  name_init(argc, argv);
  if (f_volno_file)
    init_volume_number();

  run_command();
  if (cmd_mode == mode_create && f_totals)
    print_totals();
  if (f_volno_file)
    closeout_volume_number();
  FakeExit(errors);
}

}  // namespace kipo
