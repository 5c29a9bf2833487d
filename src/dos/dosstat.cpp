// The DOS host layer on a Linux file system. The archive code sees files as
// a DOS program would: one owner (user id 0), a group that names the file's
// DOS attributes, the hidden and system attributes folded into the mode.
// What DOS could not deliver (inode numbers, link counts, exact times, hard
// links) is the file's own here, so that links, renamed directories and
// compares after an extraction come out right.
#include "dos/dosstat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/port.h"
#include "core/tar.h"
#include "host/dosattr.h"

namespace kipo {

const dos_attr_row dos_attr_table[9] = {
    {99, "DOS----", 0},
    {98, "DOS-a--", dos_archive},
    {97, "DOS--s-", dos_system},
    {96, "DOS---h", dos_hidden},
    {95, "DOS-as-", dos_archive | dos_system},
    {94, "DOS-a-h", dos_archive | dos_hidden},
    {93, "DOS--sh", dos_system | dos_hidden},
    {92, "DOS-ash", dos_archive | dos_system | dos_hidden},
    {-1, "", -1},
};

namespace {

constexpr int dos_fail_answer = 3;  // critical-error answer "fail"
constexpr int no_text_errno = 41;   // an error number the host has no text for
constexpr std::size_t name_field = 32;

// The start directory, held open so that later changes find it even when
// its path was renamed meanwhile; -1 until savecwd runs.
int start_dir_fd = -1;

// dos_user_name: chosen by the first header and kept for the run.
std::string dos_user_name;
bool user_name_chosen = false;

// The DOS error code that reading attributes would have met for errno.
int dos_error_code(int error) {
  switch (error) {
    case ENOENT: return 2;   // file not found
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return 3;    // path not found
    case EMFILE:
    case ENFILE: return 4;   // too many open files
    case EACCES:
    case EPERM: return 5;    // access denied
    case ENOMEM: return 8;   // insufficient memory
    default: return 31;      // general failure
  }
}

// The DOS attributes of a file whose status is st: the stored bits without
// the directory bit, which comes from the real type. -1 with errno when they
// cannot be read.
int attributes_of(const char* path, const struct stat& st) {
  const int stored = host::get_dos_attributes(path);
  if (stored < 0)
    return -1;
  return (stored & ~dos_directory) | (S_ISDIR(st.st_mode) ? dos_directory : 0);
}

// As attributes_of, taking the status itself.
int attributes_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0)
    return -1;
  return attributes_of(path, st);
}

// These messages go straight to the error stream, without the program name.
void report_attributes(const char* format, const char* path) {
  std::fflush(msg_file);
  std::fprintf(stderr, format, path);
  std::fflush(stderr);
}

// Stores attributes (without the directory bit, which is the file's type).
void store_attributes(const char* path, int attributes) {
  if (host::set_dos_attributes(path, attributes & ~dos_directory) != 0)
    report_attributes("Can't set attributes of %s\n", path);
}

const dos_attr_row& row_of_attributes(int attributes) {
  const int key = attributes & (dos_archive | dos_system | dos_hidden);
  for (const dos_attr_row& row : dos_attr_table)
    if (row.attributes == key)
      return row;
  return dos_attr_table[0];  // unreachable: every combination has a row
}

// Copies text into a header name field: at most 32 characters, NUL padded.
void fill_name_field(char (&field)[name_field], std::string_view text) {
  std::memset(field, 0, name_field);
  std::memcpy(field, text.data(), std::min(text.size(), name_field));
}

// The user name of the run: f_uname, the first set variable of
// f_envnames, or "DOS".
std::string choose_user_name() {
  if (f_uname && *f_uname)
    return f_uname;
  std::string_view names = f_envnames ? f_envnames : "";
  while (!names.empty()) {
    const std::size_t colon = names.find(':');
    const std::string variable(names.substr(0, colon));
    const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
    if (value && *value)
      return value;
    names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
  }
  return "DOS";
}


// Copies the bytes of in to out: true, or false on a read or write error.
// A read error ends the copy as a failure: a cut copy must not pass for the
// file.
bool copy_bytes(int in, int out) {
  char piece[65536];
  for (;;) {
    const ssize_t got = ::read(in, piece, sizeof piece);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    if (!write_all(out, piece, static_cast<std::size_t>(got)))
      return false;
  }
}

// The copy that stands in for a refused hard link: 0, or -1 with errno and
// no new file left behind.
int copy_file(const char* existing, const char* new_path) {
  const int in = ::open(existing, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return -1;
  const int out = ::open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    errno = saved;
    return -1;
  }
  bool ok = copy_bytes(in, out);
  int saved = errno;
  if (::close(in) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok)
    return 0;
  ::unlink(new_path);
  errno = saved;
  return -1;
}

}  // namespace

void savecwd() {
  if (start_dir_fd >= 0)
    ::close(start_dir_fd);
  // O_PATH needs no permission on the directory itself, only that we are in it.
  start_dir_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int resetcwd() {
  if (start_dir_fd < 0) {
    errno = EBADF;
    return -1;
  }
  return ::fchdir(start_dir_fd) == 0 ? 0 : -1;
}

int dos_chdir(const char* dir) {
  // The start directory first, so that a relative dir never builds on the
  // change before it. A drive letter names no drive on this host: the
  // whole text is the directory, and the one file system is the drive.
  if (resetcwd() < 0)
    return -1;
  return ::chdir(dir) == 0 ? 0 : -1;
}

int dos_error_handler(int, int) { return dos_fail_answer; }

int dos_stat(const char* path, struct stat* st) {
  if (::stat(path, st) != 0)
    return -1;
  // DOS has one owner; the group carries the attributes.
  st->st_uid = 0;
  st->st_gid = 0;
  const int attributes = attributes_of(path, *st);
  if (attributes < 0)
    return dos_error_code(errno);
  // DOS reported every directory as open to its owner; here a directory
  // keeps its own permission bits, so that one without them is archived as
  // it is and compares clean after extraction.
  if (attributes & dos_hidden)
    st->st_mode |= 0010;
  if (attributes & dos_system)
    st->st_mode |= 0001;
  st->st_gid = static_cast<gid_t>(row_of_attributes(attributes).gid);
  if (attributes & dos_directory)
    return dos_stat_directory;
  return attributes & dos_archive ? dos_stat_archive : 0;
}

void dos_fixmodes(const char* path, unsigned mode) {
  int wanted = 0;
  if (f_use_protection) {
    if (mode & 0010)
      wanted |= dos_hidden;
    if (mode & 0001)
      wanted |= dos_system;
  }
  if (wanted == 0 && !f_reset_archive)
    return;
  const int current = attributes_of(path);
  if (current < 0) {
    report_attributes("Can't get attributes of %s\n", path);
    return;
  }
  int updated = current | wanted;
  if (f_reset_archive)
    updated &= ~dos_archive;
  if (updated != current)
    store_attributes(path, updated);
}

void reset_archive(const char* path) {
  const int current = attributes_of(path);
  if (current < 0) {
    report_attributes("Can't get attributes of %s\n", path);
    return;
  }
  if (current & dos_archive)
    store_attributes(path, current & ~dos_archive);
}

int get_archive_bit(const char* path) {
  const int current = attributes_of(path);
  if (current < 0) {
    // Unknown counts as changed, so the file is archived.
    report_attributes("Can't get attributes of %s\n", path);
    return 1;
  }
  return (current & (dos_directory | dos_archive)) ? 1 : 0;
}

void dos_finduname(char (&field)[32], int) {
  if (!user_name_chosen) {
    dos_user_name = choose_user_name().substr(0, name_field);
    user_name_chosen = true;
  }
  fill_name_field(field, dos_user_name);
}

void dos_findgname(char (&field)[32], int gid) {
  if (f_gname) {
    fill_name_field(field, f_gname);
    return;
  }
  for (const dos_attr_row& row : dos_attr_table) {
    if (row.attributes >= 0 && row.gid == gid) {
      fill_name_field(field, row.name);
      return;
    }
  }
  fill_name_field(field, " ");
}

int mknod(const char*, unsigned, unsigned) {
  errno = no_text_errno;
  return -1;
}

int link(const char* existing, const char* new_path) {
  if (::link(existing, new_path) == 0)
    return 0;
  if (!link_refused(errno))
    return -1;
  std::fflush(msg_file);
  std::fprintf(stderr, "%s: %s: cannot link to %s, copying instead\n", tar ? tar : "", existing,
               new_path);
  std::fflush(stderr);
  return copy_file(existing, new_path);
}

int chown(const char*, int, int) { return 0; }

int geteuid() { return static_cast<int>(::geteuid()); }

int utime(const char* path, const struct timespec times[2]) {
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

bool link_refused(int error) {
  return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP ||
         error == ENOSYS;
}

bool write_all(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t done = ::write(fd, data, count);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      if (done == 0)
        errno = EIO;
      return false;
    }
    data += done;
    count -= static_cast<std::size_t>(done);
  }
  return true;
}

void dosstat_reset_for_tests() {
  if (start_dir_fd >= 0)
    ::close(start_dir_fd);
  start_dir_fd = -1;
  dos_user_name.clear();
  user_name_chosen = false;
}

}  // namespace kipo
