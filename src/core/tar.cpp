// The option state: the definitions of every option's global with its
// start value, and their reset for unit tests.
#include "core/tar.h"

namespace kipo {

// Holds the option values as plain globals with external linkage, so one copy is shared by all
// modules that include the header. Each start value is written twice, in the definition and again
// in tar_reset_for_tests, and the two must agree or a test after a reset starts from a different
// state than a fresh program.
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
// Bytes, kept equal to blocking * 512: 20 records give 10240. Changing blocking alone leaves this
// value stale.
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

void tar_reset_for_tests() {
  cmd_mode = mode_none;
  tar = nullptr;
  f_prog_path = nullptr;
  f_envnames = "USER:NAME:HOME";
  filename_terminator = '\n';
  errors = 0;
  // Drops only the pointers; the name texts are not freed here. The counters below are separate
  // variables that clear() does not touch, so they are zeroed by hand.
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
  // The list holds addresses so that the assignment reaches the globals themselves. A new int
  // option has to be added here, or its value carries over from one test to the next.
  for (int* flag : {&f_verbose, &f_confirm, &f_exstdout, &f_absolute_paths, &f_use_protection,
                    &f_sorted_names, &f_do_chown, &f_modified, &f_keep, &f_ignorez, &f_reblock,
                    &f_sayblock, &f_follow_links, &f_local_filesys, &f_multivol,
                    &f_run_script_at_end, &f_verify, &f_checkpoint, &f_totals,
                    &f_compress_block, &f_oldarch, &f_orvdump, &f_new_files, &f_startfile,
                    &f_namefile, &f_exclude, &f_remove_files, &f_ignore_failed_read,
                    &f_show_omitted_dirs, &f_atime_preserve, &f_archive, &f_reset_archive,
                    &f_sparse_files, &f_force_local})
    *flag = 0;
  tape_length = 0;
  // Pointers whose start value is null; f_envnames is set apart above because it starts with a
  // text. The old strings are forgotten, not released.
  for (const char** text : {&info_script, &f_volno_file, &f_volhdr, &f_compressprog,
                            &orv_dumpfile, &name_file, &f_uname, &f_gname})
    *text = nullptr;
  f_uid = f_gid = 0;
}

}  // namespace kipo
