// The change from one volume of a multi-volume archive to the next: the
// volume in hand is closed, the next name of -f is taken (the names in turn,
// then over again), and once the names have all been used the operator is
// asked to prepare the volume, or the volume script (-F) is run. Also the
// volume-number file of --volno-file, which carries the number of the
// prompt from one run to the next.
//
// A file volume is created afresh when it is written, so a name answered
// twice would truncate a volume this run has already written: the change
// keeps the identity of every file volume of the run and refuses such a
// name, asking for another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "archive/volume.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"
#include "windows/waits.h"

namespace kipo {

int label_volume_number = 1;
int global_volume_number = 1;
int names_cycled = 0;

namespace {

// The console, where the answers come from when the archive is standard
// input.
constexpr const char* console_name = "/dev/tty";

constexpr const char help_text[] =
    " n [name]   Give a new filename for the next (and subsequent) volume(s)\n"
    " q          Abort tar\n"
    " !          Spawn a subshell\n"
    " ?          Print this list\n";

struct stream_close {
  void operator()(std::FILE* stream) const noexcept {
    if (stream != stdin) std::fclose(stream);
  }
};

// Where the operator's answers are read; opened at the first change.
std::unique_ptr<std::FILE, stream_close> answers;
bool answers_opened = false;

// Names the operator gave with "n", kept for ar_files.
std::deque<std::string> given_names;

// A regular file that holds a volume written or read in this run.
struct volume_file {
  dev_t device;
  ino_t inode;
  int volume;  // its global_volume_number
};
std::vector<volume_file> volume_files;

const char* current_name() { return ar_files[static_cast<std::size_t>(cur_ar_file)]; }

// The names of the volumes and of the volume-number file, the script and
// the operator's shell are taken from the directory the run started in, as
// the first volume's name was: -C changes the directory while the names are
// worked through.
class in_start_directory {
 public:
  in_start_directory() : here_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (here_ >= 0 && resetcwd() != 0) {
      ::close(here_);
      here_ = -1;
    }
  }
  ~in_start_directory() {
    if (here_ < 0) return;
    if (::fchdir(here_) != 0) msg_perror("can't return to the working directory");
    ::close(here_);
  }
  in_start_directory(const in_start_directory&) = delete;
  in_start_directory& operator=(const in_start_directory&) = delete;

 private:
  int here_;
};

void open_answers() {
  answers_opened = true;
  const bool archive_on_stdin =
      archive == 0 || (std::strcmp(current_name(), "-") == 0 && ar_reading != ar_mode_write);
  if (!archive_on_stdin) {
    answers.reset(stdin);
    return;
  }
  answers.reset(std::fopen(console_name, "r"));
  if (!answers) msg_perror("can't open %s", console_name);
}

// Notes the volume in hand when it is a regular file.
void remember_volume() {
  struct stat st {};
  const int fd = rmtdescriptor(archive);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (const volume_file& v : volume_files)
    if (v.device == st.st_dev && v.inode == st.st_ino) return;
  volume_files.push_back({st.st_dev, st.st_ino, global_volume_number});
}

// The volume of this run that the file name holds, or 0.
int volume_held_by(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  for (const volume_file& v : volume_files)
    if (v.device == st.st_dev && v.inode == st.st_ino) return v.volume;
  return 0;
}

// The operator gave up (or the answers ended): what was written so far is
// no whole archive, unless the command only reads it.
[[noreturn]] void give_up() {
  if (cmd_mode != mode_extract && cmd_mode != mode_list && cmd_mode != mode_diff)
    msg("Warning:  Archive is INCOMPLETE!");
  FakeExit(ex_badarch);
}

// One line of the answers, without its newline. False at the end of input.
bool read_answer(std::string& line) {
  line.clear();
  if (!answers) return false;
  for (;;) {
    const int c = wait_getc(answers.get());
    if (c == EOF) return !line.empty();
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
}

// Asks the operator until the answer is to go on.
void ask_operator() {
  for (;;) {
    std::fprintf(msg_file, "\007Prepare volume #%d for %s and hit return: ", global_volume_number,
                 quote_name(current_name()).c_str());
    std::fflush(msg_file);
    std::string line;
    if (!read_answer(line)) {
      std::fputs("EOF?  What does that mean?", msg_file);
      give_up();
    }
    switch (line.empty() ? '\n' : line[0]) {
      case '\n':
      case 'y':
      case 'Y':
        return;
      case '?':
        std::fputs(help_text, msg_file);
        break;
      case 'q':
        std::fputs("No new volume; exiting.\n", msg_file);
        give_up();
      case 'n': {
        const std::size_t start = line.find_first_not_of(" \t", 1);
        given_names.push_back(start == std::string::npos ? std::string() : line.substr(start));
        ar_files[static_cast<std::size_t>(cur_ar_file)] = given_names.back().c_str();
        break;
      }
      case '!':
        spawnl();
        break;
      default:
        break;
    }
  }
}

// The volume script, or the operator.
void ask_for_volume() {
  if (f_run_script_at_end && info_script) {
    // The script may read the number of the volume it prepares.
    if (f_volno_file) closeout_volume_number();
    system(info_script);
    return;
  }
  ask_operator();
}

bool open_volume(volume_mode mode) {
  const char* const name = current_name();
  // Each volume's name chooses its driver afresh, as the first one's did.
  set_dos_devices();
  switch (mode) {
    case volume_mode::update:
      archive = rmtopen(name, o_rdwr | o_creat | o_binary, archive_permission);
      break;
    case volume_mode::read:
      archive = rmtopen(name, o_rdonly | o_binary, archive_permission);
      break;
    case volume_mode::write:
      archive = rmtcreat(name, archive_permission);
      break;
  }
  return archive >= 0;
}

}  // namespace

int new_volume(volume_mode mode, volume_ask ask) {
  if (!answers_opened && !(f_run_script_at_end && info_script)) open_answers();
  if (reading_again) return -1;
  if (f_verify) run_verify_hook();
  remember_volume();
  use_own_block();
  if (const int result = rmtclose(archive); result < 0)
    msg_perror("Warning: can't close %s(%d,%d)", current_name(), archive, result);
  ++global_volume_number;
  ++label_volume_number;
  if (++cur_ar_file == n_ar_files) {
    cur_ar_file = 0;
    names_cycled = 1;
  }
  bool asking = names_cycled || ask == volume_ask::always;
  const in_start_directory from_start;
  for (;;) {
    if (asking) ask_for_volume();
    // A name that fails is never tried again without the operator.
    asking = true;
    if (mode == volume_mode::write) {
      if (const int held = volume_held_by(current_name()); held != 0) {
        msg("%s holds volume %d of this archive; give another name with n", current_name(), held);
        // A script that left the name as it was would only be run again
        // and again; no operator is there to give another.
        if (f_run_script_at_end && info_script) give_up();
        continue;
      }
    }
    if (open_volume(mode)) break;
    msg_perror("can't open %s", current_name());
  }
  rmtsetmode(archive, o_binary);
  forget_bulk_state();
  note_archive_identity();
  return 0;
}

void init_volume_number() {
  const in_start_directory from_start;
  std::FILE* const file = std::fopen(f_volno_file, "r");
  if (!file) {
    if (errno != ENOENT) msg_perror("%s", f_volno_file);
    return;
  }
  int number = 0;
  char rest = 0;
  // One number and a newline; anything else leaves the count where it is.
  const int got = std::fscanf(file, "%d%c", &number, &rest);
  std::fclose(file);
  if (got < 1 || (got == 2 && rest != '\n' && rest != ' ' && rest != '\r') || number < 0) {
    msg("%s holds no volume number; counting from %d", f_volno_file, global_volume_number);
    return;
  }
  global_volume_number = number;
}

void closeout_volume_number() {
  const in_start_directory from_start;
  std::FILE* const file = std::fopen(f_volno_file, "w");
  if (!file) {
    msg_perror("%s", f_volno_file);
    return;
  }
  std::fprintf(file, "%d\n", global_volume_number);
  if (std::fclose(file) != 0) msg_perror("%s", f_volno_file);
}

void volume_reset_for_tests() {
  label_volume_number = 1;
  global_volume_number = 1;
  names_cycled = 0;
  answers.reset();
  answers_opened = false;
  given_names.clear();
  volume_files.clear();
}

}  // namespace kipo
