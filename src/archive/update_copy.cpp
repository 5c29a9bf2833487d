// The new copy of a delete. Rewriting an archive over itself destroys the
// members still to be moved when the run ends half-way (a crash, a kill, a
// full disk); so a delete on a regular file writes the archive as it will
// be into a temporary file beside it, in the same directory and so on the
// same file system, and renames that over the archive once it is complete
// and on the disk. The blocks before the first deleted member are copied by
// the kernel, holes kept; the rebuilt blocks are gathered in runs of about a
// megabyte, so that the copy costs about what copying the file costs. Space
// for the whole copy is reserved before it starts: where it cannot be had,
// or the directory takes no new file, the archive is rewritten in place as
// before. Until the rename, any end of the program removes the copy and
// leaves the archive untouched.
#include "archive/update_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

// Blocks are written out in runs of this many bytes (or one block, when
// blocks are larger).
constexpr std::int64_t run_bytes = 1 << 20;

// Long members move inside the kernel in pieces of this many bytes.
constexpr std::int64_t kernel_piece_bytes = 16 << 20;

struct new_copy_state {
  bool active = false;
  int fd = -1;
  std::string path;             // the temporary file
  std::string target;           // the archive's file, symbolic links resolved
  struct stat original {};      // the archive's status
  std::vector<record> run;      // blocks not written yet
  std::size_t filled = 0;       // blocks of run filled
  std::int64_t written = 0;     // bytes of the copy in the file
  std::int64_t reserved_end = 0;  // room reserved up to here
};

new_copy_state copy;
bool removal_registered = false;

const char* archive_name() { return ar_files[cur_ar_file]; }

std::size_t run_blocks() {
  return static_cast<std::size_t>(std::max<std::int64_t>(1, run_bytes / blocksize));
}

// The exit handler: a copy not renamed yet is not wanted.
void remove_new_copy() {
  if (!copy.active) return;
  copy.active = false;
  ::unlink(copy.path.c_str());
}

void drop_new_copy() {
  if (copy.fd >= 0) ::close(copy.fd);
  if (copy.active) ::unlink(copy.path.c_str());
  copy = new_copy_state{};
}

// The copy cannot be made: said, and the archive is rewritten in place.
bool refuse_new_copy(int error) {
  drop_new_copy();
  errno = error;
  msg_perror("can't write a new copy of %s beside it; rewriting it in place", archive_name());
  return false;
}

[[noreturn]] void cannot_write_copy() {
  msg_perror("can't write to %s", copy.path.c_str());
  FakeExit(ex_badarch);
}

// In a directory with the sticky bit only the owner of the file or of the
// directory may rename over the file.
bool may_replace_in(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_ISVTX)) return true;
  const uid_t me = ::geteuid();
  return me == 0 || me == st.st_uid || me == copy.original.st_uid;
}

// The path of the file the archive is, symbolic links resolved: the file
// that was opened, even where a name on the way changed since. Returns 0
// or the errno.
int find_target() {
  const std::string link = "/proc/self/fd/" + std::to_string(archive_descriptor());
  char* const resolved = ::realpath(link.c_str(), nullptr);
  char* const by_name = resolved ? nullptr : ::realpath(archive_name(), nullptr);
  if (!resolved && !by_name) return errno;
  copy.target = resolved ? resolved : by_name;
  std::free(resolved);
  std::free(by_name);
  // The rename must replace the very file that was read.
  struct stat st {};
  if (::stat(copy.target.c_str(), &st) != 0) return errno;
  if (st.st_dev != copy.original.st_dev || st.st_ino != copy.original.st_ino) return ENOENT;
  return 0;
}

// Creates the temporary file beside the archive. Returns 0 or the errno.
int make_temporary() {
  if (const int error = find_target()) return error;
  const auto slash = copy.target.rfind('/');
  const std::string dir = copy.target.substr(0, std::max<std::size_t>(slash, 1));
  if (!may_replace_in(dir)) return EPERM;
  std::string pattern = copy.target + ".new-XXXXXX";
  copy.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (copy.fd < 0) return errno;
  copy.path = pattern;
  copy.active = true;
  if (!removal_registered) {
    removal_registered = true;
    std::atexit(remove_new_copy);
  }
  return 0;
}

// Reserves room for everything behind the prefix: at most the archive's
// size, rounded up to a block. Returns 0 or the errno.
int reserve_rest(std::int64_t prefix) {
  const std::int64_t size = copy.original.st_size;
  const std::int64_t most = (size + blocksize - 1) / blocksize * blocksize;
  if (most <= prefix) return 0;
  if (::fallocate(copy.fd, FALLOC_FL_KEEP_SIZE, prefix, most - prefix) == 0) {
    copy.reserved_end = most;
    return 0;
  }
  // A file system that cannot reserve room writes the copy all the same.
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

void write_run() {
  const auto bytes = static_cast<std::int64_t>(copy.filled) * blocksize;
  const char* const data = copy.run.front().charptr;
  for (std::int64_t done = 0; done < bytes;) {
    const ssize_t n = ::pwrite(copy.fd, data + done, static_cast<std::size_t>(bytes - done),
                               copy.written + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      cannot_write_copy();
    }
    done += n;
  }
  copy.written += bytes;
  copy.filled = 0;
}

// The archive's mode, owner and extended attributes (its DOS attributes
// among them) go to the copy; an owner that may not be given stays ours.
void copy_attributes() {
  (void)::fchown(copy.fd, copy.original.st_uid, copy.original.st_gid);
  (void)::fchmod(copy.fd, copy.original.st_mode & 07777);
  const int file = archive_descriptor();
  const ssize_t length = ::flistxattr(file, nullptr, 0);
  if (length <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(length));
  const ssize_t got = ::flistxattr(file, names.data(), names.size());
  for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    const char* const name = &names[at];
    const ssize_t size = ::fgetxattr(file, name, nullptr, 0);
    if (size < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(size));
    if (::fgetxattr(file, name, value.data(), value.size()) == size)
      (void)::fsetxattr(copy.fd, name, value.data(), value.size(), 0);
  }
}

// The rename is on the disk once the directory is.
void sync_directory() {
  const auto slash = copy.target.rfind('/');
  const std::string dir = copy.target.substr(0, std::max<std::size_t>(slash, 1));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool begin_new_copy(std::int64_t prefix) {
  drop_new_copy();
  const int file = archive_descriptor();
  if (archive == 0 || f_multivol || tape_length || file < 0) return false;
  // A rename would part the archive from its other names.
  if (::fstat(file, &copy.original) != 0 || copy.original.st_nlink > 1) return false;
  if (const int error = make_temporary()) return refuse_new_copy(error);
  if (!rmtcopyprefix(archive, copy.fd, prefix)) return refuse_new_copy(errno);
  if (const int error = reserve_rest(prefix)) return refuse_new_copy(error);
  copy.written = prefix;
  copy.run.assign(run_blocks() * static_cast<std::size_t>(blocking), record{});
  copy.filled = 0;
  return true;
}

bool new_copy_active() { return copy.active; }

record* new_copy_block() {
  return copy.run.data() + copy.filled * static_cast<std::size_t>(blocking);
}

record* new_copy_block_done() {
  note_block_written();
  if (++copy.filled == run_blocks()) write_run();
  return new_copy_block();
}

std::int64_t new_copy_move(std::int64_t from, std::int64_t bytes) {
  write_run();
  std::int64_t moved = 0;
  while (moved < bytes) {
    // A quit is taken between pieces, as between blocks read.
    const std::int64_t piece = std::min(bytes - moved, kernel_piece_bytes);
    const std::int64_t got =
        rmtcopyrange(archive, from + moved, copy.fd, copy.written + moved, piece);
    const std::int64_t whole = std::max<std::int64_t>(got, 0) / blocksize * blocksize;
    moved += whole;
    if (whole < piece) break;
  }
  for (std::int64_t block = 0; block < moved; block += blocksize) note_block_written();
  copy.written += moved;
  return moved;
}

void commit_new_copy() {
  write_run();
  // A piece moved in part leaves bytes behind the copy's end; and the
  // reservation beyond it is given back.
  if (::ftruncate(copy.fd, copy.written) != 0) cannot_write_copy();
  if (copy.reserved_end > copy.written)
    (void)::fallocate(copy.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, copy.written,
                      copy.reserved_end - copy.written);
  if (::fsync(copy.fd) != 0) cannot_write_copy();
  copy_attributes();
  if (::rename(copy.path.c_str(), copy.target.c_str()) != 0) {
    msg_perror("can't rename %s to %s", copy.path.c_str(), copy.target.c_str());
    FakeExit(ex_badarch);
  }
  copy.active = false;
  sync_directory();
  // The old archive has no name any more; the copy is the archive now,
  // standing at its end, where the delete cuts the archive.
  ::lseek(copy.fd, copy.written, SEEK_SET);
  replace_archive_file(copy.fd);
  copy = new_copy_state{};
}

void new_copy_reset_for_tests() { drop_new_copy(); }

}  // namespace kipo
