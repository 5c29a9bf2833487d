// A libFuzzer target for the reading loop: each input is taken as the bytes
// of an archive, which is then listed, extracted into a scratch directory and
// compared with what the extraction left there, as the list, extract and
// compare commands do it.
//
// The program ends a fatal condition through FakeExit and std::exit. The
// target is linked with -Wl,--wrap=exit, so that an exit during a pass throws
// back into the pass (destructors run on the way) and the next pass starts
// from the modules' reset state; an exit outside a pass, libFuzzer's own,
// ends the process as usual.
//
// Options of a pass come from the input's length modulo 512 (the archive
// itself is padded with zeros to whole records), so that mutations of the
// bytes keep the options and any input reproduces exactly:
//   bit 0     -i (read past zero records)
//   bits 1-2  -v count: 0, 1, 2, 2
//   bits 3-4  blocking factor: 20, 1, 4, 13
//   bit 5     -B (reblock)
//   bit 6     -R (record numbers) for compare, -k for extract, and for
//             list -R with -N of the seeds' date and --show-omitted-dirs
//   bit 7     -M (record-by-record skipping, end of volume is fatal)
//   bit 8     -G for list, -O for extract, -P for compare
//   bits 0-4 all set: the partial last record is kept, not padded.
//
// Extraction writes where the archive says. Before the first input the
// process confines its writes with Landlock to the temporary directory,
// where the scratch directory lies, and to libFuzzer's own corpus and
// artifact directories; without Landlock the extract pass is left out. Each
// file written is limited to 64 MiB.
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/buffer.h"
#include "archive/diffarch.h"
#include "archive/extract.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive/sparse.h"
#include "core/exclude.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "dos/dosstat.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"
#include "windows/reset.h"

// Kernel headers older than the third Landlock ABI lack it.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

// Thrown by the wrapped exit while a pass runs.
struct program_exit {
  int status;
};

bool exit_returns_to_pass = false;

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!exit_returns_to_pass) __real_exit(status);
  throw program_exit{status};
}

namespace kipo {

namespace {

std::string start_dir;     // the process's working directory at start
std::string scratch_base;  // the scratch directories of this user's fuzz processes
std::string scratch_dir;   // this process's own directory in it
std::string archive_path;  // the input as an archive file
std::string extract_dir;   // where extraction writes and compare looks
bool may_extract = false;  // writes are confined to the directories above

constexpr std::size_t record_bytes = recordsize;
constexpr rlim_t largest_file = 64 << 20;       // a member may not fill the disk
constexpr std::int64_t seed_time = 1700000000;  // the modification time of the seeds' members

struct pass_options {
  unsigned bits;
  bool bit(int n) const { return (bits >> n) & 1; }
  int verbose() const { return std::min<int>((bits >> 1) & 3, 2); }
  int blocking_factor() const {
    static constexpr int factors[] = {20, 1, 4, 13};
    return factors[(bits >> 3) & 3];
  }
  bool keep_partial_record() const { return (bits & 31) == 31; }
};

std::string current_directory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

std::string absolute(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : start_dir + "/" + path;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes what lies inside dir. Directories an extraction left without
// permissions are opened up first, so that a run as an ordinary user can
// empty them too.
void empty_directory(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  DIR* const d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      empty_directory(path);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
}

void remove_scratch() {
  if (scratch_dir.empty()) return;
  empty_directory(scratch_dir);
  ::rmdir(scratch_dir.c_str());
}

// A process that crashed left its scratch directory behind.
void remove_orphaned_scratch() {
  DIR* const d = ::opendir(scratch_base.c_str());
  if (!d) return;
  std::vector<std::string> orphans;
  while (const dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      orphans.push_back(scratch_base + "/" + e->d_name);
  }
  ::closedir(d);
  for (const std::string& dir : orphans) {
    empty_directory(dir);
    ::rmdir(dir.c_str());
  }
}

void make_scratch() {
  scratch_base = "/tmp/kipo-fuzz-" + std::to_string(::getuid());
  ::mkdir(scratch_base.c_str(), 0700);
  remove_orphaned_scratch();
  scratch_dir = scratch_base + "/" + std::to_string(::getpid());
  empty_directory(scratch_dir);  // left by an earlier process of this number
  ::mkdir(scratch_dir.c_str(), 0700);
  archive_path = scratch_dir + "/archive.tar";
  extract_dir = scratch_dir + "/x";
  std::atexit(remove_scratch);
}

// The value of a libFuzzer flag "-name=value" among the arguments.
const char* flag_value(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args)
    if (arg.size() > name.size() + 1 && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=')
      return arg.c_str() + name.size() + 1;
  return nullptr;
}

// The directories libFuzzer writes to: the first corpus directory (new
// inputs go there), the directory of the artifacts, and the temporary
// directory, where -fork, -merge and -minimize_crash keep their work (the
// scratch directories are there too).
std::vector<std::string> fuzzer_directories(const std::vector<std::string>& args) {
  std::vector<std::string> dirs{start_dir};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] != '-' && is_directory(args[i])) {
      dirs.push_back(absolute(args[i]));
      break;
    }
  }
  if (const char* prefix = flag_value(args, "-artifact_prefix"))
    dirs.push_back(directory_of(absolute(prefix)));
  if (const char* path = flag_value(args, "-exact_artifact_path"))
    dirs.push_back(directory_of(absolute(path)));
  const char* tmp = std::getenv("TMPDIR");
  dirs.push_back(tmp && *tmp ? tmp : "/tmp");
  return dirs;
}

// A crash found during a pass is written while the working directory is the
// scratch directory: the artifacts get an absolute place. A file that meets
// the size limit is refused with EFBIG, which the program reports; libFuzzer
// must not take the signal for a crash.
void fix_fuzzer_flags(int* argc, char*** argv) {
  static std::vector<std::string> kept;
  static std::vector<char*> pointers;
  kept.assign(*argv, *argv + *argc);
  bool placed = false;
  for (std::string& arg : kept) {
    for (const std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      if (arg.compare(0, flag.size(), flag) != 0) continue;
      placed = true;
      arg = std::string(flag) + absolute(arg.substr(flag.size()));
    }
  }
  if (!placed) kept.push_back("-artifact_prefix=" + start_dir + "/");
  kept.push_back("-handle_xfsz=0");
  pointers.clear();
  for (std::string& arg : kept) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(kept.size());
  *argv = pointers.data();
}

long landlock(long call, const void* attr, std::size_t size, unsigned flags) {
  return ::syscall(call, attr, size, flags);
}

bool add_rule(int ruleset, const std::string& path, std::uint64_t access) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  const bool added =
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  ::close(fd);
  return added;
}

// Lets this process (and what it starts) write only beneath dirs, and to
// /dev/null. Returns false when the kernel offers no Landlock.
bool confine_writes(const std::vector<std::string>& dirs) {
  const long abi =
      landlock(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  std::uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  std::uint64_t rights = file_rights | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  const int ruleset =
      static_cast<int>(landlock(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  bool ok = add_rule(ruleset, "/dev/null", file_rights);
  for (const std::string& dir : dirs) ok = add_rule(ruleset, dir, rights) && ok;
  ok = ok && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
       ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return ok;
}

// Writes the input as the archive file: padded to whole records unless the
// options keep the partial record.
void write_archive(const std::uint8_t* data, std::size_t size, const pass_options& options) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!options.keep_partial_record())
    bytes.resize((size + record_bytes - 1) / record_bytes * record_bytes, '\0');
  const int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* const d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The archive and the files of a member stay open when a fatal exit ends a
// pass; nothing else in the process opens files during an input.
void close_descriptors_since(const std::vector<int>& before) {
  for (const int fd : open_descriptors())
    if (!std::binary_search(before.begin(), before.end(), fd)) ::close(fd);
}


// The option state of one command on the scratch archive.
void set_options(int mode, const pass_options& options) {
  static const char* names[1];
  names[0] = archive_path.c_str();
  tar = "kipo";
  cmd_mode = mode;
  ar_files.assign(names, names + 1);
  n_ar_files = 1;
  cur_ar_file = 0;
  blocking = options.blocking_factor();
  blocksize = blocking * static_cast<int>(record_bytes);
  f_verbose = options.verbose();
  f_ignorez = options.bit(0);
  f_reblock = options.bit(5);
  f_multivol = options.bit(7);
  if (mode == mode_extract) {
    f_keep = options.bit(6);
    f_exstdout = options.bit(8);
  } else {
    f_sayblock = options.bit(6);
  }
  if (mode == mode_list) {
    f_orvdump = options.bit(8);
    // Older members are passed over unseen by the command.
    f_new_files = f_show_omitted_dirs = options.bit(6);
    new_time = seed_time;
  }
  if (mode == mode_diff) f_absolute_paths = options.bit(8);
}

void list_pass() { read_and(list_archive); }

void extract_pass() {
  extr_init();
  read_and(extract_archive);
}

void compare_pass() {
  diff_init();
  read_and(diff_archive);
}

// Runs one command on the archive in dir; a fatal exit ends only the pass.
void run_pass(int mode, void (*pass)(), const std::string& dir, const pass_options& options) {
  reset_program_for_tests();
  set_options(mode, options);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  if (::chdir(dir.c_str()) != 0) return;
  exit_returns_to_pass = true;
  try {
    pass();
  } catch (const program_exit&) {
  }
  exit_returns_to_pass = false;
  std::fflush(stdout);
  std::fflush(stderr);
  ::umask(mask);
  ::chdir(start_dir.c_str());
}

}  // namespace

}  // namespace kipo

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace kipo;
  start_dir = current_directory();
  fix_fuzzer_flags(argc, argv);
  const std::vector<std::string> args(*argv, *argv + *argc);
  // A question or a volume prompt must not wait for an answer.
  if (!std::freopen("/dev/null", "r", stdin)) std::perror("/dev/null");
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{largest_file, largest_file};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  make_scratch();
  // The processes libFuzzer starts (-jobs, -fork, -minimize_crash) inherit
  // the confinement and make their own scratch directories beside this one.
  std::vector<std::string> writable = fuzzer_directories(args);
  writable.push_back(scratch_base);
  may_extract = confine_writes(writable);
  if (!may_extract)
    std::fprintf(stderr, "fuzz_read: no Landlock to confine extraction; extract pass left out\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kipo;
  const pass_options options{static_cast<unsigned>(size % record_bytes)};
  const std::vector<int> descriptors = open_descriptors();
  write_archive(data, size, options);
  ::mkdir(extract_dir.c_str(), 0700);
  run_pass(mode_list, list_pass, scratch_dir, options);
  if (may_extract) run_pass(mode_extract, extract_pass, extract_dir, options);
  run_pass(mode_diff, compare_pass, extract_dir, options);
  reset_program_for_tests();
  close_descriptors_since(descriptors);
  empty_directory(scratch_dir);
  return 0;
}
