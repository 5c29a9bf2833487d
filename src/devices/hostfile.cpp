// The host file driver set: archives that are plain files, standard input
// and standard output. The record buffer calls it once per block; for a
// regular file opened here, blocks are read ahead and written behind in
// runs, so that a system call moves many blocks. Seen from above nothing
// changes: positions are those of one call per block, a read error belongs
// to the block that meets it (a failed run is read again block by block),
// and written-behind blocks have their space reserved before they are taken,
// so that a full disk is met by the very block that does not fit. Reads
// longer than a block, the record buffer's own read-ahead, go straight into
// the caller's buffer. The set also copies member data from a file into the
// archive, and from the archive into a file, inside the kernel.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "devices/devices.h"

namespace kipo {

namespace {

// The most one read-ahead or write-behind moves: large enough to make a
// system call rare, small enough to stay in the processor's cache.
constexpr auto run_bytes = static_cast<std::size_t>(host_write_behind_bytes);

// Reads longer than any block are a caller's own read-ahead.
constexpr std::size_t direct_read_bytes = 64 << 10;

enum class cache_use { none, reading, writing };

// The one regular file the set has open, with its read-ahead or
// write-behind bytes. The kernel's offset is `physical`; the position seen
// by the callers is physical minus the unread bytes, or plus the pending ones.
struct host_file {
  int fd = -1;
  std::vector<char> bytes;  // the run: read ahead, or written behind
  std::size_t next = 0;     // reading: next byte of the run to hand out
  std::size_t length = 0;   // bytes of the run in use
  cache_use use = cache_use::none;
  std::int64_t physical = 0;      // the kernel's file offset
  std::size_t window = 0;         // read-ahead size, grows while reading on
  std::int64_t reserved_end = 0;  // space reserved up to here for written-behind bytes
  bool may_write_behind = true;   // cleared when space cannot be reserved
  std::int64_t lost_from = -1;    // bytes written behind from here on never reached the file
};

host_file tracked;
bool exit_flush_registered = false;

// What the file closed last lost of its written-behind bytes, for a later
// question through another descriptor of it.
struct closed_loss {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t lost_from = -1;
};
closed_loss last_closed;

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t logical_position(const host_file& f) {
  if (f.use == cache_use::reading) return f.physical - static_cast<std::int64_t>(f.length - f.next);
  if (f.use == cache_use::writing) return f.physical + static_cast<std::int64_t>(f.length);
  return f.physical;
}

// Writes the written-behind bytes. Returns false with errno set when the
// file refused them; the bytes are dropped then, as a failed write drops them.
// FIXME: reserved space makes a full disk impossible here, but an I/O error
// of the device is reported by the block that comes after the run.
bool write_pending(host_file& f) {
  bool ok = true;
  std::size_t done = 0;
  while (done < f.length) {
    const ssize_t n = ::write(f.fd, f.bytes.data() + done, f.length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  f.physical += static_cast<std::int64_t>(done);
  f.length = f.next = 0;
  f.use = cache_use::none;
  if (!ok && f.lost_from < 0) f.lost_from = f.physical;
  return ok;
}

// Brings the kernel's offset to the callers' position and empties the run.
bool settle(host_file& f) {
  if (f.use == cache_use::writing) return write_pending(f);
  if (f.use == cache_use::reading) {
    const std::int64_t position = logical_position(f);
    f.length = f.next = 0;
    f.use = cache_use::none;
    if (::lseek(f.fd, position, SEEK_SET) < 0) return false;
    f.physical = position;
  }
  return true;
}

// Gives back reserved space that no byte came to use.
void release_reservation(host_file& f) {
  struct stat st {};
  if (f.reserved_end > 0 && ::fstat(f.fd, &st) == 0 && f.reserved_end > st.st_size)
    ::fallocate(f.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                f.reserved_end - st.st_size);
  f.reserved_end = 0;
}

// Blocks written behind must not be lost when the program ends early.
void flush_at_exit() {
  if (tracked.fd >= 0) {
    settle(tracked);
    release_reservation(tracked);
  }
}

void track(int fd) {
  if (tracked.fd >= 0) {
    settle(tracked);
    release_reservation(tracked);
  }
  tracked = host_file{};
  if (fd < 0 || !is_regular(fd)) return;
  tracked.fd = fd;  // a file just opened stands at its start
  if (!exit_flush_registered) {
    exit_flush_registered = true;
    std::atexit(flush_at_exit);
  }
}

host_file* tracked_file(int handle) {
  return handle >= 0 && handle == tracked.fd ? &tracked : nullptr;
}

// Fills the run from the file; a failed run is not an error yet.
ssize_t read_run(host_file& f, std::size_t asked) {
  const std::size_t want = std::min(run_bytes, std::max(asked, f.window));
  if (f.bytes.size() < want) f.bytes.resize(want);
  ssize_t n;
  do n = ::read(f.fd, f.bytes.data(), want);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    f.physical += n;
    f.length = static_cast<std::size_t>(n);
    f.next = 0;
    f.use = cache_use::reading;
    f.window = std::min(run_bytes, f.window * 2 + asked);
  }
  return n;
}

// Reads into the caller's buffer, past the run; the run stays empty.
ssize_t read_direct(host_file& f, char* buffer, std::size_t count) {
  ssize_t n;
  do n = ::read(f.fd, buffer, count);
  while (n < 0 && errno == EINTR);
  if (n > 0) f.physical += n;
  return n;
}

long read_tracked(host_file& f, char* buffer, long count) {
  if (f.use == cache_use::writing && !write_pending(f)) return -1;
  const auto wanted = static_cast<std::size_t>(count);
  std::size_t got = 0;
  while (got < wanted) {
    if (f.use == cache_use::reading && f.next < f.length) {
      const std::size_t n = std::min(wanted - got, f.length - f.next);
      std::memcpy(buffer + got, f.bytes.data() + f.next, n);
      f.next += n;
      got += n;
      continue;
    }
    f.use = cache_use::none;
    f.length = f.next = 0;
    if (wanted > direct_read_bytes) {
      // A caller that reads ahead itself gets the bytes straight into its
      // buffer: passing them through the run would copy them twice.
      const ssize_t direct = read_direct(f, buffer + got, wanted - got);
      if (direct == 0) break;
      if (direct < 0) return got > 0 ? static_cast<long>(got) : -1;
      got += static_cast<std::size_t>(direct);
      continue;
    }
    const ssize_t n = read_run(f, wanted - got);
    if (n == 0) break;
    if (n < 0) {
      // Read exactly what was asked, so that the error is this block's.
      const ssize_t direct = ::read(f.fd, buffer + got, wanted - got);
      if (direct <= 0) return got > 0 ? static_cast<long>(got) : direct;
      f.physical += direct;
      got += static_cast<std::size_t>(direct);
      f.window = 0;
    }
  }
  return static_cast<long>(got);
}

// Reserves room for the bytes that will be pending; false when the file
// system cannot promise it, and from then on blocks are written one by one.
bool reserve(host_file& f, std::size_t more) {
  const std::int64_t end = f.physical + static_cast<std::int64_t>(f.length + more);
  if (end <= f.reserved_end) return true;
  const std::int64_t from = std::max(f.reserved_end, f.physical);
  const std::int64_t to = f.physical + static_cast<std::int64_t>(run_bytes + more);
  // Space beyond the file size limit can be reserved but not written.
  struct rlimit limit {};
  const bool limited = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                       static_cast<std::int64_t>(limit.rlim_cur) < to;
  if (limited || ::fallocate(f.fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
    f.may_write_behind = false;
    return false;
  }
  f.reserved_end = to;
  return true;
}

long write_tracked(host_file& f, const char* buffer, long count) {
  if (count == 0) {
    if (!settle(f)) return -1;
    release_reservation(f);
    return ::ftruncate(f.fd, f.physical) == 0 ? 0 : -1;
  }
  if (f.use == cache_use::reading && !settle(f)) return -1;
  const auto n = static_cast<std::size_t>(count);
  if (!f.may_write_behind || n > run_bytes || !reserve(f, n)) {
    if (f.use == cache_use::writing && !write_pending(f)) return -1;
    const ssize_t written = ::write(f.fd, buffer, n);
    if (written > 0) f.physical += written;
    return written;
  }
  if (f.bytes.size() < run_bytes) f.bytes.resize(run_bytes);
  if (f.length + n > run_bytes && !write_pending(f)) return -1;
  std::memcpy(f.bytes.data() + f.length, buffer, n);
  f.length += n;
  f.use = cache_use::writing;
  return count;
}

std::int64_t lseek_tracked(host_file& f, std::int64_t offset, int whence) {
  if (f.use == cache_use::writing && !write_pending(f)) return -1;
  if (whence == SEEK_CUR) {
    offset += logical_position(f);
    whence = SEEK_SET;
  }
  // A position inside the run read ahead needs no system call.
  if (whence == SEEK_SET && f.use == cache_use::reading) {
    const std::int64_t run_start = f.physical - static_cast<std::int64_t>(f.length);
    if (offset >= run_start && offset <= f.physical) {
      f.next = static_cast<std::size_t>(offset - run_start);
      return offset;
    }
  }
  const std::int64_t before = logical_position(f);
  f.use = cache_use::none;
  f.length = f.next = 0;
  f.window = 0;
  const off_t reached = ::lseek(f.fd, offset, whence);
  if (reached >= 0) {
    f.physical = reached;
  } else {
    // A refused seek leaves the position where it was.
    const int saved = errno;
    f.physical = ::lseek(f.fd, before, SEEK_SET);
    errno = saved;
  }
  return reached;
}

int open_flags(int flags) {
  int oflags = (flags & o_rdwr) ? O_RDWR : (flags & o_wronly) ? O_WRONLY : O_RDONLY;
  if (flags & o_creat) oflags |= O_CREAT;
  if (flags & o_trunc) oflags |= O_TRUNC;
  return oflags | O_CLOEXEC;
}

// Copies with sendfile where copy_file_range cannot (other file systems).
ssize_t copy_some(int from, int to, std::size_t count, bool& use_sendfile) {
  if (!use_sendfile) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, count, 0);
    if (n >= 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
      return n;
    use_sendfile = true;
  }
  return ::sendfile(to, from, nullptr, count);
}

constexpr std::int64_t mapping_window = 2 << 20;

// Writes count bytes of from, from offset start on, to `to` out of a
// mapping of from: at to_offset, or at to's position when it is negative.
// Returns the bytes written, or -1 when from cannot be mapped at all; error
// as copy_by_mapping sets it. from's position stays as it was, and so does
// to's when the bytes go to to_offset.
std::int64_t map_and_write(int from, std::int64_t start, int to, std::int64_t to_offset,
                           std::int64_t count, int* error) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  struct stat st {};
  if (::fstat(from, &st) != 0) return -1;
  // Past its end the last page of a file reads as zeros: never map beyond it.
  count = std::min<std::int64_t>(count, std::max<std::int64_t>(st.st_size - start, 0));
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t offset = start + done;
    const std::int64_t base = offset / page * page;
    const std::int64_t want = std::min(count - done, mapping_window);
    const auto length = static_cast<std::size_t>(offset - base + want);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, from, base);
    if (map == MAP_FAILED) {
      if (done == 0) return -1;
      *error = errno;
      break;
    }
    ::madvise(map, length, MADV_SEQUENTIAL);
    const char* data = static_cast<const char*>(map) + (offset - base);
    std::int64_t written = 0;
    while (written < want) {
      const auto left = static_cast<std::size_t>(want - written);
      const ssize_t n = to_offset < 0 ? ::write(to, data + written, left)
                                      : ::pwrite(to, data + written, left,
                                                 to_offset + done + written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EFAULT: the file ended before its mapping did.
        *error = n < 0 && errno != EFAULT ? errno : 0;
        break;
      }
      written += n;
    }
    ::munmap(map, length);
    done += written;
    if (written < want) break;
  }
  // A short count without an error is the end of the file only if the file
  // says so; otherwise the record path meets and reports what it was.
  if (*error == 0 && done < count && ::fstat(from, &st) == 0 && st.st_size > start + done)
    *error = EIO;
  return done;
}

// Writes count bytes of from, at its offset, to `to` out of a mapping of
// the file: the kernel copies once, and it copies whole pages even when the
// member's data and its place in the archive lie differently within their
// pages, which the kernel's own copy handles poorly. The mapping is never
// touched here: a file cut short meanwhile makes the write fail (EFAULT),
// not the program. Returns the bytes written, or -1 when the file cannot be
// mapped at all.
std::int64_t copy_by_mapping(int from, int to, std::int64_t count, int* error) {
  const off_t start = ::lseek(from, 0, SEEK_CUR);
  if (start < 0) return -1;
  const std::int64_t done = map_and_write(from, start, to, -1, count, error);
  if (done >= 0) ::lseek(from, start + done, SEEK_SET);
  return done;
}

// Copies length bytes at offset of from to the same offset of to, inside
// the kernel where the two file systems let it, else through a buffer.
bool copy_range(int from, int to, std::int64_t offset, std::int64_t length) {
  loff_t in = offset;
  loff_t out = offset;
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30));
    const ssize_t n = ::copy_file_range(from, &in, to, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS))
      break;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file is shorter than it was
      return false;
    }
    length -= n;
  }
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 20)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size()));
    const ssize_t got = ::pread(from, buffer.data(), want, in);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done),
                                 out + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        return false;
      }
      done += n;
    }
    in += got;
    out += got;
    length -= got;
  }
  return true;
}

// True when the two offsets lie alike within their pages, so that the
// kernel's copy moves whole pages.
bool pages_line_up(int from, int to) {
  static const off_t page = ::sysconf(_SC_PAGESIZE);
  const off_t a = ::lseek(from, 0, SEEK_CUR);
  const off_t b = ::lseek(to, 0, SEEK_CUR);
  return a >= 0 && b >= 0 && a % page == b % page;
}

// The pipe through which the kernel moves an archive's bytes to a file: as
// large as the system lets it be, so that one round moves many blocks. Its
// writing end does not wait: a full pipe is emptied before more goes in.
struct kernel_pipe {
  int read_end = -1;
  int write_end = -1;
  ~kernel_pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

constexpr int wanted_pipe_bytes = 1 << 20;

kernel_pipe* open_kernel_pipe() {
  static kernel_pipe pipe;
  if (pipe.read_end >= 0) return &pipe;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  pipe.read_end = ends[0];
  pipe.write_end = ends[1];
  ::fcntl(pipe.write_end, F_SETPIPE_SZ, wanted_pipe_bytes);
  ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);
  return &pipe;
}

// Moves up to count bytes of the file from *offset on into the pipe.
// Returns the bytes moved; full is set when the pipe took no more, error to
// the errno of a failed read (0 also when the file ended).
std::size_t splice_in(int handle, loff_t* offset, const kernel_pipe& pipe, std::size_t count,
                      bool& full, int& error) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        ::splice(handle, offset, pipe.write_end, nullptr, count - got, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      full = true;
      break;
    }
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Moves count bytes of the pipe to fd. Returns the bytes written; error is
// the errno of a failed write, or EIO for a write that took nothing.
std::size_t splice_out(const kernel_pipe& pipe, int fd, std::size_t count, int& error) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::splice(pipe.read_end, nullptr, fd, nullptr, count - done, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Throws away what is left in the pipe.
void empty_pipe(const kernel_pipe& pipe, std::size_t count) {
  char scratch[4096];
  while (count > 0) {
    const ssize_t n = ::read(pipe.read_end, scratch, std::min(count, sizeof scratch));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count -= static_cast<std::size_t>(n);
  }
}

// The errors that say the kernel cannot splice between these two at all.
bool cannot_splice(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Moves count bytes from the archive at start to fd through the pipe, in
// whole units: the bytes of a unit not yet complete stay in the pipe, and
// are thrown away when the archive stops delivering before it is complete.
void splice_units(int handle, std::int64_t start, int fd, std::int64_t count, std::int64_t unit,
                  const kernel_pipe& pipe, copy_out_result& result) {
  loff_t offset = start;
  std::int64_t taken = 0;    // bytes moved from the archive into the pipe
  std::size_t in_pipe = 0;   // bytes in the pipe
  while (result.written < count) {
    bool full = false;
    const std::size_t got = splice_in(handle, &offset, pipe,
                                      static_cast<std::size_t>(count - taken), full,
                                      result.read_error);
    taken += static_cast<std::int64_t>(got);
    in_pipe += got;
    const bool stopped = taken < count && !full;
    const std::size_t whole = in_pipe - static_cast<std::size_t>(taken % unit);
    const std::size_t written = splice_out(pipe, fd, whole, result.write_error);
    result.written += static_cast<std::int64_t>(written);
    in_pipe -= written;
    // A pipe too full to hold one unit gets no further either.
    if (result.write_error != 0 || stopped || written == 0) {
      result.read_short = result.write_error == 0;
      break;
    }
  }
  empty_pipe(pipe, in_pipe);
}

}  // namespace

int host_open(const char* name, int flags, int mode) {
  const int fd = ::open(name, open_flags(flags), mode);
  track(fd);
  return fd;
}

int host_creat(const char* name, int mode) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  track(fd);
  return fd;
}

long host_read(int handle, char* buffer, long count) {
  if (host_file* f = tracked_file(handle)) return read_tracked(*f, buffer, count);
  return ::read(handle, buffer, static_cast<std::size_t>(count));
}

long host_write(int handle, const char* buffer, long count) {
  if (host_file* f = tracked_file(handle)) return write_tracked(*f, buffer, count);
  if (count == 0) {
    // Nothing written at the position cuts a regular file there.
    const off_t here = ::lseek(handle, 0, SEEK_CUR);
    return here >= 0 && is_regular(handle) ? ::ftruncate(handle, here) : 0;
  }
  return ::write(handle, buffer, static_cast<std::size_t>(count));
}

int host_close(int handle) {
  int result = 0;
  if (host_file* f = tracked_file(handle)) {
    if (f->use == cache_use::writing && !write_pending(*f)) result = -1;
    release_reservation(*f);
    struct stat st {};
    last_closed = closed_loss{};
    if (::fstat(handle, &st) == 0) last_closed = closed_loss{true, st.st_dev, st.st_ino, f->lost_from};
    tracked = host_file{};
  }
  const int closed = ::close(handle);
  return result < 0 ? result : closed;
}

int host_setmode(int, int) { return 0; }

std::int64_t host_lseek(int handle, std::int64_t offset, int whence) {
  if (host_file* f = tracked_file(handle)) return lseek_tracked(*f, offset, whence);
  return ::lseek(handle, offset, whence);
}

bool host_regular_file(int handle) {
  return device_table.lseekptr == host_lseek && device_table.readptr == host_read && handle >= 0 &&
         is_regular(handle);
}

std::int64_t host_file_size(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return -1;
  std::int64_t size = st.st_size;
  if (const host_file* f = tracked_file(handle); f && f->use == cache_use::writing)
    size = std::max(size, logical_position(*f));
  return size;
}

std::int64_t host_copy_in(int handle, int fd, std::int64_t count, int* error) {
  *error = 0;
  if (host_file* f = tracked_file(handle); f && !settle(*f)) {
    *error = errno;
    return 0;
  }
  std::int64_t done = 0;
  if (!pages_line_up(fd, handle)) {
    done = copy_by_mapping(fd, handle, count, error);
    if (done >= 0) {
      if (host_file* f = tracked_file(handle)) f->physical = ::lseek(handle, 0, SEEK_CUR);
      return done;
    }
    done = 0;
  }
  bool use_sendfile = false;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t n = copy_some(fd, handle, chunk, use_sendfile);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  if (host_file* f = tracked_file(handle)) f->physical = ::lseek(handle, 0, SEEK_CUR);
  return done;
}

std::int64_t host_written_intact(int handle) {
  constexpr std::int64_t all = std::numeric_limits<std::int64_t>::max();
  if (host_file* f = tracked_file(handle)) {
    if (f->use == cache_use::writing) write_pending(*f);
    return f->lost_from < 0 ? all : f->lost_from;
  }
  struct stat st {};
  if (last_closed.known && last_closed.lost_from >= 0 && ::fstat(handle, &st) == 0 &&
      st.st_dev == last_closed.device && st.st_ino == last_closed.inode)
    return last_closed.lost_from;
  return all;
}

bool host_cut(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end) {
  const std::int64_t start = length - count;
  host_file* const f = tracked_file(handle);
  if (f) settle(*f);
  for (long done = 0; done < count;) {
    const ssize_t n = ::pwrite(handle, bytes + done, static_cast<std::size_t>(count - done),
                               start + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  if (::ftruncate(handle, length) != 0) return false;
  // Without the zeros the archive still ends there, at the end of the file.
  (void)::ftruncate(handle, end);
  const off_t reached = ::lseek(handle, 0, SEEK_END);
  if (f) {
    f->physical = reached;
    release_reservation(*f);
  }
  return true;
}

bool host_copy_start(int handle, int fd, std::int64_t count) {
  host_file* const f = tracked_file(handle);
  if (f && f->use == cache_use::writing && !write_pending(*f)) return false;
  // Finding the file's data moves the kernel's offset, which the driver
  // must find again where it left it.
  const off_t saved = ::lseek(handle, 0, SEEK_CUR);
  bool ok = true;
  for (std::int64_t at = 0; ok && at < count;) {
    off_t data = ::lseek(handle, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole follows
    if (data < 0) data = at;                // the file system cannot tell: copy it all
    if (data >= count) break;
    off_t hole = ::lseek(handle, data, SEEK_HOLE);
    if (hole < 0 || hole > count) hole = count;
    ok = copy_range(handle, fd, data, hole - data);
    at = hole;
  }
  const int saved_errno = errno;
  ::lseek(handle, saved, SEEK_SET);
  if (ok && ::ftruncate(fd, count) != 0) return false;
  errno = saved_errno;
  return ok;
}

std::int64_t host_copy_between(int handle, std::int64_t from, int fd, std::int64_t to,
                               std::int64_t count) {
  if (host_file* f = tracked_file(handle); f && f->use == cache_use::writing && !write_pending(*f))
    return 0;
  // The kernel's own copy is slow where the two offsets lie differently
  // within their pages; a mapping is copied once either way.
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  if (from % page != to % page) {
    int error = 0;
    const std::int64_t done = map_and_write(handle, from, fd, to, count, &error);
    if (done >= 0) return done;
  }
  loff_t in = from;
  loff_t out = to;
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t n = ::copy_file_range(handle, &in, fd, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS))
      return -1;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int host_adopt(int fd) {
  track(fd);
  if (tracked.fd == fd) tracked.physical = ::lseek(fd, 0, SEEK_CUR);
  return fd;
}

bool host_unread(int handle, const char* bytes, long count) {
  host_file* const f = tracked_file(handle);
  if (!f || count <= 0 || static_cast<std::size_t>(count) > run_bytes || f->use != cache_use::none)
    return false;
  if (f->bytes.size() < run_bytes) f->bytes.resize(run_bytes);
  std::memcpy(f->bytes.data(), bytes, static_cast<std::size_t>(count));
  f->length = static_cast<std::size_t>(count);
  f->next = 0;
  f->use = cache_use::reading;
  return true;
}

copy_out_result host_copy_out(int handle, int fd, std::int64_t count, std::int64_t unit) {
  copy_out_result result;
  host_file* const f = tracked_file(handle);
  // Bytes read ahead are not given up for a copy that may not come about:
  // the caller takes them first.
  const bool read_ahead = f && f->use == cache_use::reading && f->next < f->length;
  const kernel_pipe* const pipe = f && !read_ahead ? open_kernel_pipe() : nullptr;
  if (!pipe || !settle(*f)) {
    result.unsupported = true;
    return result;
  }
  const std::int64_t start = f->physical;
  splice_units(handle, start, fd, count, unit, *pipe, result);
  if (result.written == 0 &&
      (cannot_splice(result.read_error) || cannot_splice(result.write_error))) {
    result = copy_out_result{};
    result.unsupported = true;
  }
  const off_t reached = ::lseek(handle, start + result.written, SEEK_SET);
  f->physical = reached >= 0 ? reached : start;
  return result;
}

void devices_reset_for_tests() {
  if (tracked.fd >= 0) settle(tracked);
  tracked = host_file{};
  set_dos_devices();
}

const DeviceTable host_devices = {
    .openptr = host_open,
    .creatptr = host_creat,
    .readptr = host_read,
    .writeptr = host_write,
    .closeptr = host_close,
    .setmodeptr = host_setmode,
    .lseekptr = host_lseek,
};

}  // namespace kipo
