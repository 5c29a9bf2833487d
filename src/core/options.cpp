// The command line of the archiver: every option's action on the option
// state, the long-option table, the conversion of numeric arguments with
// their unit suffixes, the checks of refused combinations, and the --help
// summary. Every error of the command line ends the run with ex_usage.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/exclude.h"
#include "core/frame.h"
#include "core/getopt.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dates/getdate.h"
#include "devices/aspi.h"
#include "dos/dosargs.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

// A leading "-": file names come back in order, between the options.
constexpr const char* short_options = "-01234567Ab:BcC:df:F:g:GhikK:lL:mMN:oOpPrRsStT:uvV:wWxX:zZ";

// Codes of the long options that have no letter.
constexpr int code_file_name = 1;
constexpr int code_preserve = 10;
constexpr int code_version = 11;
constexpr int code_help = 12;
constexpr int code_newer_mtime = 13;
constexpr int code_delete = 14;
constexpr int code_exclude = 15;
constexpr int code_null = 16;
constexpr int code_volno_file = 17;
constexpr int code_compress_program = 18;
constexpr int code_physrecsz = 19;
constexpr int code_density = 20;

constexpr int default_blocking = 20;
constexpr int first_ar_files_len = 10;

// Letters that only count.
struct counting_letter {
  char letter;
  int* flag;
};
const counting_letter counting_letters[] = {
    {'B', &f_reblock},       {'h', &f_follow_links}, {'i', &f_ignorez},
    {'k', &f_keep},          {'l', &f_local_filesys}, {'m', &f_modified},
    {'M', &f_multivol},      {'O', &f_exstdout},     {'p', &f_use_protection},
    {'P', &f_absolute_paths}, {'R', &f_sayblock},    {'s', &f_sorted_names},
    {'S', &f_sparse_files},  {'v', &f_verbose},      {'w', &f_confirm},
    {'W', &f_verify},
};

// Codes that select the command.
struct command_code {
  int code;
  int mode;
};
constexpr command_code command_codes[] = {
    {'A', mode_catenate}, {'c', mode_create},  {'d', mode_diff},
    {'r', mode_append},   {'t', mode_list},    {'u', mode_update},
    {'x', mode_extract},  {code_delete, mode_delete}, {code_version, mode_version},
};

constexpr const char* help_commands[] = {
    "choose one of the following:",
    "-A, --catenate,",
    "    --concatenate\tappend tar files to an archive",
    "-c, --create\t\tcreate a new archive",
    "-d, --diff,",
    "    --compare\t\tfind differences between archive and file system",
    "    --delete\t\tdelete from the archive (not for use on mag tapes!)",
    "-r, --append\t\tappend files to the end of an archive",
    "-t, --list\t\tlist the contents of an archive",
    "-u, --update\t\tonly append files that are newer than copy in archive",
    "-x, --extract,",
    "    --get\t\textract files from an archive",
    "Other options:",
    "    --density N         SCSI tape density code (base 10, default 0)",
    "    --physrecsz N       SCSI tape blocksize (base 10)",
    "    --atime-preserve\tdon't change access times on dumped files",
};

constexpr const char* help_after_block_size[] = {
    "-B, --read-full-blocks\treblock as we read (for reading 4.2BSD pipes)",
    "-C, --directory DIR\tchange to directory DIR",
    "    --checkpoint\tprint directory names while reading the archive",
};

constexpr const char* help_after_file[] = {
    "    --force-local\tarchive file is local even if has a colon",
    "-F, --info-script F",
    "    --new-volume-script F run script at end of each tape (implies -M)",
    "-G, --incremental\tcreate/list/extract old ORV-format incremental backup",
    "-g, --listed-incremental F create/list/extract new ORV-format incremental backup",
    "-h, --dereference\tdon't dump symlinks; dump the files they point to",
    "-i, --ignore-zeros\tignore blocks of zeros in archive (normally mean EOF)",
    "    --ignore-failed-read don't exit with non-zero status on unreadable files",
    "-k, --keep-old-files\tkeep existing files; don't overwrite them from archive",
    "-K, --starting-file F\tbegin at file F in the archive",
    "-l, --one-file-system\tstay in local file system when creating an archive",
    "-L, --tape-length N\tchange tapes after writing N*1024 bytes",
    "-m, --modification-time\tdon't extract file modified time",
    "-M, --multi-volume\tcreate/list/extract multi-volume archive",
    "-N, --after-date DATE,",
    "    --newer DATE\tonly store files newer than DATE",
    "-o, --old-archive,",
    "    --portability\twrite a V7 format archive, rather than ANSI format",
    "-O, --to-stdout\t\textract files to standard output",
    "-p, --same-permissions,",
    "    --preserve-permissions extract all protection information",
    "-P, --absolute-paths\tdon't strip leading `/'s from file names",
    "    --preserve\t\tlike -p -s",
    "-R, --record-number\tshow record number within archive with each message",
    "    --remove-files\tremove files after adding them to the archive",
    "-s, --same-order,",
    "    --preserve-order\tlist of names to extract is sorted to match archive",
    "    --same-owner\tcreate extracted files with the same ownership ",
    "-S, --sparse\t\thandle sparse files efficiently",
    "-T, --files-from F\tget names to extract or create from file F",
    "    --null\t\t-T reads null-terminated names, disable -C",
    "    --totals\t\tprint total bytes written with --create",
    "-v, --verbose\t\tverbosely list files processed",
    "-V, --label NAME\tcreate archive with volume name NAME",
    "    --version\t\tprint tar program version number",
    "-w, --interactive,",
    "    --confirmation\task for confirmation for every action",
    "-W, --verify\t\tattempt to verify the archive after writing it",
    "    --exclude FILE\texclude file FILE",
    "-X, --exclude-from FILE\texclude files listed in FILE",
    "-Z, --compress,",
    "    --uncompress      \tfilter the archive through compress",
    "-z, --gzip,",
    "    --ungzip\t\tfilter the archive through gzip",
    "    --use-compress-program PROG",
    "\t\t\tfilter the archive through PROG (which must accept -d)",
    "    --block-compress\tblock the output of compression program for tapes",
    "-[0-7][lmh]\t\tspecify drive and density",
};

[[noreturn]] void unknown_option() {
  msg("Unknown option.  Use '%s --help' for a complete list of options.", tar);
  FakeExit(ex_usage);
}

// A refused combination: reports text and ends the run.
void refuse_if(bool refused, const char* text) {
  if (!refused)
    return;
  msg_text(text);
  FakeExit(ex_usage);
}

[[noreturn]] void invalid_number(const char* text) {
  std::fprintf(stderr, "Invalid number '%s' specified\n", text);
  FakeExit(ex_usage);
}

// The multiplier a suffix letter selects, or 0 for a letter that is none.
std::int64_t suffix_multiplier(char suffix) {
  switch (suffix) {
    case 'b': case 'B': return static_cast<std::int64_t>(blocking) * 512;
    case 'k': case 'K': return 1024;
    case 'm': case 'M': return 1048576;
    case 'r': case 'R': return 512;
    default: return 0;
  }
}

// Selects the command; a second one, even the same again, is refused.
void set_command(int mode) {
  if (cmd_mode != mode_none)
    unknown_option();
  cmd_mode = mode;
}

// Appends to ar_files, doubling its capacity when it is full.
void add_archive_name(const char* name) {
  if (n_ar_files == ar_files_len) {
    ar_files_len = ar_files_len ? ar_files_len * 2 : first_ar_files_len;
    ar_files.resize(static_cast<std::size_t>(ar_files_len), nullptr);
  }
  ar_files[static_cast<std::size_t>(n_ar_files++)] = name;
}

// -z, -Z and --use-compress-program: only one of them.
void set_compression(const char* program) {
  refuse_if(f_compressprog != nullptr, "Only one compression option permitted\n");
  f_compressprog = program;
}

// -N: files newer than the date text.
void set_newer(const char* text) {
  ++f_new_files;
  new_time = get_date(text, nullptr);
  if (new_time == -1) {
    msg("invalid date format `%s'", text);
    FakeExit(ex_usage);
  }
}

// -g and -G: the incremental dump cannot be written in the old format.
void set_incremental(const char* snapshot) {
  if (f_oldarch)
    unknown_option();
  ++f_orvdump;
  orv_dumpfile = snapshot;
}

// -0 .. -7: the density letter that must follow names the tape device. It
// is the next letter of the same dash word, or the next word beginning with
// "-"; in the old style that is the next word the letter group left unused.
void add_drive(int digit, int argc, char** argv) {
  int offset = 0;
  switch (getopt(argc, argv, "lmh")) {
    case 'l': offset = 0; break;
    case 'm': offset = 8; break;
    case 'h': offset = 16; break;
    default: unknown_option();
  }
  add_archive_name(keep_word("/dev/rmt" + std::to_string(digit + offset)));
}

// The codes of long options without a letter. False for any other code.
bool act_on_long_code(int code, char* arg) {
  switch (code) {
    case code_file_name: name_add(arg); break;
    case code_preserve:
      f_sorted_names = 1;
      f_use_protection = 1;
      break;
    case code_help:
      std::printf("This is ORV tar, the tape archiving program.\n");
      describe();
      FakeExit(ex_usage);
    case code_newer_mtime:
      ++f_new_files;
      set_newer(arg);
      break;
    case code_exclude:
      ++f_exclude;
      add_exclude(arg);
      break;
    case code_null: filename_terminator = '\0'; break;
    case code_volno_file: f_volno_file = arg; break;
    case code_compress_program: set_compression(arg); break;
    case code_physrecsz: aspiPhysRec(intconv(arg, 1)); break;
    case code_density: aspiDenCode(intconv(arg, 1)); break;
    default: return false;
  }
  return true;
}

// The letters that take an argument or do more than count; any other code
// (0 for a long option that set its flag) does nothing.
void act_on_letter(int letter, char* arg) {
  switch (letter) {
    case 'b': blocking = intconv(arg, 1); break;
    case 'C':
      // The directory change travels in the name stream, in its place among the names.
      name_add("-C");
      name_add(arg);
      break;
    case 'f': add_archive_name(arg); break;
    case 'F':
      ++f_run_script_at_end;
      info_script = arg;
      ++f_multivol;
      break;
    case 'g': set_incremental(arg); break;
    case 'G': set_incremental(nullptr); break;
    case 'K':
      ++f_startfile;
      addname(arg);
      break;
    case 'L':
      tape_length = intconv(arg, 1024);
      ++f_multivol;
      break;
    case 'N': set_newer(arg); break;
    case 'o':
      if (f_orvdump)
        unknown_option();
      ++f_oldarch;
      break;
    case 'T':
      name_file = arg;
      ++f_namefile;
      break;
    case 'V': f_volhdr = arg; break;
    case 'X':
      ++f_exclude;
      add_exclude_file(arg);
      break;
    case 'z': set_compression("gzip"); break;
    case 'Z': set_compression("compress"); break;
    default: break;
  }
}

// Carries out one code returned by the scanner.
void act_on(int code, char* arg, int argc, char** argv) {
  if (code == '?')
    unknown_option();
  if (code >= '0' && code <= '7')
    return add_drive(code - '0', argc, argv);
  for (const command_code& command : command_codes) {
    if (command.code == code) {
      set_command(command.mode);
      // A plain list shows the names; -t with -v gives the long listing.
      if (code == 't')
        ++f_verbose;
      return;
    }
  }
  for (const counting_letter& counting : counting_letters) {
    if (counting.letter == code) {
      ++*counting.flag;
      return;
    }
  }
  if (!act_on_long_code(code, arg))
    act_on_letter(code, arg);
}

// The state that only the whole command line settles, and its refusals.
void finish_options() {
  // A blocking factor whose block does not even fit an int must not wrap
  // round to a size that looks valid: it gets a block size that matches no
  // blocking factor, and the archive's open refuses it.
  const std::int64_t bytes = static_cast<std::int64_t>(blocking) * 512;
  blocksize = bytes >= INT_MIN && bytes <= INT_MAX ? static_cast<int>(bytes) : INT_MAX;
  if (n_ar_files == 0) {
    const char* tape = std::getenv("TAPE");
    add_archive_name(tape ? tape : GetDefArFile());
  }
  refuse_if(n_ar_files > 1 && !f_multivol, "Multiple archive files requires --multi-volume\n");
  refuse_if(f_compress_block && !f_compressprog,
            "You must use a compression option (--gzip, --compress\n"
            "or --use-compress-program) with --block-compress.\n");
}

}  // namespace

const option long_options[] = {
    {"create", no_argument, nullptr, 'c'},
    {"append", no_argument, nullptr, 'r'},
    {"extract", no_argument, nullptr, 'x'},
    {"get", no_argument, nullptr, 'x'},
    {"list", no_argument, nullptr, 't'},
    {"update", no_argument, nullptr, 'u'},
    {"catenate", no_argument, nullptr, 'A'},
    {"concatenate", no_argument, nullptr, 'A'},
    {"compare", no_argument, nullptr, 'd'},
    {"diff", no_argument, nullptr, 'd'},
    {"delete", no_argument, nullptr, code_delete},
    {"help", no_argument, nullptr, code_help},
    {"null", no_argument, nullptr, code_null},
    {"directory", required_argument, nullptr, 'C'},
    {"record-number", no_argument, &f_sayblock, 1},
    {"files-from", required_argument, nullptr, 'T'},
    {"label", required_argument, nullptr, 'V'},
    {"exclude-from", required_argument, nullptr, 'X'},
    {"exclude", required_argument, nullptr, code_exclude},
    {"file", required_argument, nullptr, 'f'},
    {"block-size", required_argument, nullptr, 'b'},
    {"version", no_argument, nullptr, code_version},
    {"verbose", no_argument, nullptr, 'v'},
    {"totals", no_argument, &f_totals, 1},
    {"read-full-blocks", no_argument, &f_reblock, 1},
    {"starting-file", required_argument, nullptr, 'K'},
    {"to-stdout", no_argument, &f_exstdout, 1},
    {"ignore-zeros", no_argument, &f_ignorez, 1},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"same-permissions", no_argument, &f_use_protection, 1},
    {"preserve-permissions", no_argument, &f_use_protection, 1},
    {"modification-time", no_argument, &f_modified, 1},
    {"preserve", no_argument, nullptr, code_preserve},
    {"same-order", no_argument, &f_sorted_names, 1},
    {"same-owner", no_argument, &f_do_chown, 1},
    {"preserve-order", no_argument, &f_sorted_names, 1},
    {"newer", required_argument, nullptr, 'N'},
    {"after-date", required_argument, nullptr, 'N'},
    {"newer-mtime", required_argument, nullptr, code_newer_mtime},
    {"incremental", no_argument, nullptr, 'G'},
    {"listed-incremental", required_argument, nullptr, 'g'},
    {"multi-volume", no_argument, &f_multivol, 1},
    {"info-script", required_argument, nullptr, 'F'},
    {"new-volume-script", required_argument, nullptr, 'F'},
    {"absolute-paths", no_argument, &f_absolute_paths, 1},
    {"interactive", no_argument, &f_confirm, 1},
    {"confirmation", no_argument, &f_confirm, 1},
    {"verify", no_argument, &f_verify, 1},
    {"dereference", no_argument, &f_follow_links, 1},
    {"one-file-system", no_argument, &f_local_filesys, 1},
    {"old-archive", no_argument, nullptr, 'o'},
    {"portability", no_argument, nullptr, 'o'},
    {"compress", no_argument, nullptr, 'Z'},
    {"uncompress", no_argument, nullptr, 'Z'},
    {"block-compress", no_argument, &f_compress_block, 1},
    {"gzip", no_argument, nullptr, 'z'},
    {"ungzip", no_argument, nullptr, 'z'},
    {"use-compress-program", required_argument, nullptr, code_compress_program},
    // Listed twice, so that only the whole name selects it: every
    // abbreviation is ambiguous.
    {"same-permissions", no_argument, &f_use_protection, 1},
    {"sparse", no_argument, &f_sparse_files, 1},
    {"tape-length", required_argument, nullptr, 'L'},
    {"remove-files", no_argument, &f_remove_files, 1},
    {"ignore-failed-read", no_argument, &f_ignore_failed_read, 1},
    {"checkpoint", no_argument, &f_checkpoint, 1},
    {"show-omitted-dirs", no_argument, &f_show_omitted_dirs, 1},
    {"volno-file", required_argument, nullptr, code_volno_file},
    {"force-local", no_argument, &f_force_local, 1},
    {"atime-preserve", no_argument, &f_atime_preserve, 1},
    {"physrecsz", required_argument, nullptr, code_physrecsz},
    {"density", required_argument, nullptr, code_density},
    {"archive", no_argument, &f_archive, 1},
    {"reset-archive", no_argument, &f_reset_archive, 1},
    {"keep-window", no_argument, &f_keep_window, 1},
    {"rshd", no_argument, &f_rsh_restart, 1},
    {"exit", no_argument, &f_rsh_exit, 1},
    {nullptr, 0, nullptr, 0},
};

void options(int argc, char** argv) {
  blocking = default_blocking;
  ar_files.assign(first_ar_files_len, nullptr);
  ar_files_len = first_ar_files_len;
  n_ar_files = 0;
  cur_ar_file = 0;

  int code;
  int index = 0;
  while ((code = getoldopt(argc, argv, short_options, long_options, &index)) != -1)
    act_on(code, optarg, argc, argv);
  finish_options();
}

void describe() {
  for (const char* line : help_commands)
    std::printf("%s\n", line);
  std::printf("-b, --block-size N\tblock size of Nx512 bytes (default N=%d)\n", default_blocking);
  for (const char* line : help_after_block_size)
    std::printf("%s\n", line);
  std::printf("-f, --file [HOSTNAME:]F\tuse archive file or device F (default %s)\n",
              GetDefArFile());
  for (const char* line : help_after_file)
    std::printf("%s\n", line);
}

std::int32_t intconv(const char* text, std::int32_t unit) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 0);
  if (end == text)
    invalid_number(text);
  std::int64_t multiplier = unit;
  if (*end != '\0') {
    multiplier = suffix_multiplier(*end);
    if (multiplier == 0 || end[1] != '\0')
      invalid_number(text);
  }
  // A value that does not fit 32 bits, before or after the multiplier, is
  // refused rather than cut to a different number.
  std::int64_t product = 0;
  if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX ||
      __builtin_mul_overflow(static_cast<std::int64_t>(number), multiplier, &product))
    invalid_number(text);
  const std::int64_t result = product / unit;
  if (result < INT32_MIN || result > INT32_MAX)
    invalid_number(text);
  return static_cast<std::int32_t>(result);
}

}  // namespace kipo
