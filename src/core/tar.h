// The option state: every option's global, set once by `options` (the
// command frame, core/frame.h) and read everywhere else. It sits low in the
// program, with the messages, so that every module below the frame may read
// it.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

namespace kipo {

// Values of cmd_mode: the one command a run carries out.
inline constexpr int mode_none = 0;
inline constexpr int mode_catenate = 1;  // -A
inline constexpr int mode_create = 2;    // -c
inline constexpr int mode_diff = 3;      // -d
inline constexpr int mode_append = 4;    // -r
inline constexpr int mode_list = 5;      // -t
inline constexpr int mode_update = 6;    // -u
inline constexpr int mode_extract = 7;   // -x
inline constexpr int mode_delete = 8;    // --delete
inline constexpr int mode_version = 9;   // --version

extern int cmd_mode;               // the selected command, mode_none at start
extern const char* tar;            // program name prefixing every message
extern const char* f_prog_path;    // first word before expansion, for the restart
extern const char* f_envnames;     // variables consulted for the user name
extern char filename_terminator;   // ends a name in a -T file: '\n', or NUL (--null)
extern int errors;                 // files that could not be added or appended

extern std::vector<const char*> ar_files;  // archive names (-f, -0..-7, TAPE, default)
extern int n_ar_files;             // entries of ar_files filled
extern int ar_files_len;           // capacity: 10 at start, doubled when full
extern int cur_ar_file;            // index of the archive in use (volume changes)

extern int blocking;               // -b: records per block, 20 by default
extern int blocksize;              // blocking * 512, set when parsing ends
extern std::int64_t start;         // time before the command runs
extern std::int64_t now;           // time after a create finished
extern std::uint64_t tot_written;  // bytes written to the archive (--totals)
extern std::int64_t new_time;      // -N / --newer-mtime date
extern int f_rsh_restart;          // --rshd: restart after the run
extern int f_rsh_exit;             // --exit: veto the restart

extern int f_verbose;              // -v, -t: count
extern int f_confirm;              // -w
extern int f_exstdout;             // -O
extern int f_absolute_paths;       // -P
extern int f_use_protection;       // -p
extern int f_sorted_names;         // -s
extern int f_do_chown;             // --same-owner
extern int f_modified;             // -m
extern int f_keep;                 // -k
extern int f_ignorez;              // -i
extern int f_reblock;              // -B; also set for stdin and network archives
extern int f_sayblock;             // -R
extern int f_follow_links;         // -h
extern int f_local_filesys;        // -l
extern int f_multivol;             // -M, -F, -L
extern std::int32_t tape_length;   // -L, units of 1024 bytes
extern int f_run_script_at_end;    // -F
extern const char* info_script;    // -F script
extern const char* f_volno_file;   // --volno-file
extern const char* f_volhdr;       // -V label
extern int f_verify;               // -W
extern int f_checkpoint;           // --checkpoint
extern int f_totals;               // --totals
extern const char* f_compressprog; // -z, -Z, --use-compress-program
extern int f_compress_block;       // --block-compress
extern int f_oldarch;              // -o
extern int f_orvdump;              // -G, -g
extern const char* orv_dumpfile;   // -g snapshot file
extern int f_new_files;            // -N (1), --newer-mtime (2)
extern int f_startfile;            // -K
extern int f_namefile;             // -T
extern const char* name_file;      // -T names file
extern int f_exclude;              // --exclude, -X
extern int f_remove_files;         // --remove-files
extern int f_ignore_failed_read;   // --ignore-failed-read
extern int f_show_omitted_dirs;    // --show-omitted-dirs
extern int f_atime_preserve;       // --atime-preserve
extern int f_archive;              // --archive: only files with the archive attribute
extern int f_reset_archive;        // --reset-archive
extern int f_sparse_files;         // -S (no module consults it)
extern int f_force_local;          // --force-local (no module consults it)

// User and group defaults of the option state; no option sets them.
extern const char* f_uname;
extern std::int32_t f_uid;
extern const char* f_gname;
extern std::int32_t f_gid;

// Resets the option state to its start values (unit tests; the scanner has
// its own reset).
void tar_reset_for_tests();

}  // namespace kipo
