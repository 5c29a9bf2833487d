// The option state and the core entry main.
#include "core/tar.h"

#include <cstdio>

#include "core/port.h"
#include "windows/kipo.h"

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

// FIXME: the option parser and the dispatch land with the command frame.
void main(int argc, char** argv) {
  tar = "kipo";
  std::printf("This is ORV tar, the tape archiving program.\n");
  FakeExit(ex_usage);
}

}  // namespace kipo
