// The option state and the core entry main: the words of the command line
// are expanded, possibly replaced by a command line from a remote caller,
// parsed into the option state, and the one command they select is run. The
// run ends through FakeExit with the count of files that failed.
#include "core/tar.h"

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
#include "core/getopt.h"
#include "core/names.h"
#include "core/port.h"
#include "dos/dosargs.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"
#include "windows/rshd.h"

namespace kipo {

int cmd_mode = mode_none;
const char* tar = nullptr;
const char* f_prog_path = nullptr;
const char* f_envnames = "USER:NAME:HOME";
char filename_terminator = '\n';
int errors = 0;

std::vector<const char*> ar_files;
int n_ar_files = 0;
int ar_files_len = 0;
int cur_ar_file = 0;

int blocking = 20;
int blocksize = 20 * 512;
std::int64_t start = 0;
std::int64_t now = 0;
std::uint64_t tot_written = 0;
std::int64_t new_time = 0;
int f_rsh_restart = 0;
int f_rsh_exit = 0;

int f_verbose = 0;
int f_confirm = 0;
int f_exstdout = 0;
int f_absolute_paths = 0;
int f_use_protection = 0;
int f_sorted_names = 0;
int f_do_chown = 0;
int f_modified = 0;
int f_keep = 0;
int f_ignorez = 0;
int f_reblock = 0;
int f_sayblock = 0;
int f_follow_links = 0;
int f_local_filesys = 0;
int f_multivol = 0;
std::int32_t tape_length = 0;
int f_run_script_at_end = 0;
const char* info_script = nullptr;
const char* f_volno_file = nullptr;
const char* f_volhdr = nullptr;
int f_verify = 0;
int f_checkpoint = 0;
int f_totals = 0;
const char* f_compressprog = nullptr;
int f_compress_block = 0;
int f_oldarch = 0;
int f_orvdump = 0;
const char* orv_dumpfile = nullptr;
int f_new_files = 0;
int f_startfile = 0;
int f_namefile = 0;
const char* name_file = nullptr;
int f_exclude = 0;
int f_remove_files = 0;
int f_ignore_failed_read = 0;
int f_show_omitted_dirs = 0;
int f_atime_preserve = 0;
int f_archive = 0;
int f_reset_archive = 0;
int f_sparse_files = 0;
int f_force_local = 0;

const char* f_uname = nullptr;
std::int32_t f_uid = 0;
const char* f_gname = nullptr;
std::int32_t f_gid = 0;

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

void tar_reset_for_tests() {
  cmd_mode = mode_none;
  tar = nullptr;
  f_prog_path = nullptr;
  f_envnames = "USER:NAME:HOME";
  filename_terminator = '\n';
  errors = 0;
  ar_files.clear();
  n_ar_files = 0;
  ar_files_len = 0;
  cur_ar_file = 0;
  blocking = 20;
  blocksize = 20 * 512;
  start = now = 0;
  tot_written = 0;
  new_time = 0;
  f_rsh_restart = f_rsh_exit = 0;
  for (int* flag : {&f_verbose, &f_confirm, &f_exstdout, &f_absolute_paths, &f_use_protection,
                    &f_sorted_names, &f_do_chown, &f_modified, &f_keep, &f_ignorez, &f_reblock,
                    &f_sayblock, &f_follow_links, &f_local_filesys, &f_multivol,
                    &f_run_script_at_end, &f_verify, &f_checkpoint, &f_totals,
                    &f_compress_block, &f_oldarch, &f_orvdump, &f_new_files, &f_startfile,
                    &f_namefile, &f_exclude, &f_remove_files, &f_ignore_failed_read,
                    &f_show_omitted_dirs, &f_atime_preserve, &f_archive, &f_reset_archive,
                    &f_sparse_files, &f_force_local, &f_keep_window})
    *flag = 0;
  tape_length = 0;
  for (const char** text : {&info_script, &f_volno_file, &f_volhdr, &f_compressprog,
                            &orv_dumpfile, &name_file, &f_uname, &f_gname})
    *text = nullptr;
  f_uid = f_gid = 0;
  getopt_reset_for_tests();
  getoldopt_reset_for_tests();
}

}  // namespace kipo
