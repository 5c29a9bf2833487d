// The host file driver set: archives that are plain files, standard input
// and standard output. The record buffer calls it once per block; for a
// regular file opened here, blocks are read ahead and written behind in
// runs, so that a system call moves many blocks. Seen from above nothing
// changes: positions are those of one call per block, a read error belongs
// to the block that meets it (a failed run is read again block by block),
// and written-behind blocks have their space reserved before they are taken,
// so that a full disk is met by the very block that does not fit. This
// read-ahead is the only one: the set's bulk capabilities let the record
// buffer take blocks of it in place (peek, skip) instead of copying them,
// seek over blocks, and have the kernel copy member data between the archive
// and a file (hostcopy.cpp).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "devices/devices.h"
#include "devices/hostcopy.h"

namespace kipo {

namespace {

// The most one read-ahead or write-behind moves: large enough to make a
// system call rare, small enough to stay in the processor's cache.
constexpr auto run_bytes = static_cast<std::size_t>(host_write_behind_bytes);

// The kernel reads into a buffer at its full speed when the buffer starts a
// page, as the file's bytes do.
constexpr std::size_t page_alignment = 4096;

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

enum class cache_use { none, reading, writing };

// The one regular file the set has open, with its read-ahead or
// write-behind bytes. The kernel's offset is `physical`; the position seen
// by the callers is physical minus the unread bytes, or plus the pending ones.
struct host_file {
  int fd = -1;
  // The run: read ahead, or written behind (shared_run).
  char* bytes = nullptr;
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

// The memory of the runs, allocated once for the program: bytes handed out
// in place stay where they are, and as they were, until the next file's
// bytes are read or written, even after their file is closed.
std::unique_ptr<char, free_deleter> shared_run;

// The run's memory, allocated at its first use. False when there is none.
bool ensure_run(host_file& f) {
  if (!shared_run)
    shared_run.reset(static_cast<char*>(std::aligned_alloc(page_alignment, run_bytes)));
  f.bytes = shared_run.get();
  return f.bytes != nullptr;
}

// Bytes read ahead and not handed out yet.
std::size_t unread(const host_file& f) {
  return f.use == cache_use::reading ? f.length - f.next : 0;
}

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
    const ssize_t n = ::write(f.fd, f.bytes + done, f.length - done);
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

// Reads ahead until wanted bytes (at most the run) wait unread, the unread
// ones moved to the run's front first. Returns the read's result; a failed
// read is not an error yet, and what was unread stays.
ssize_t fill_run(host_file& f, std::size_t wanted) {
  if (!ensure_run(f)) return -1;
  const std::size_t kept = unread(f);
  if (kept > 0 && f.next > 0) std::memmove(f.bytes, f.bytes + f.next, kept);
  f.next = 0;
  f.length = kept;
  f.use = kept > 0 ? cache_use::reading : cache_use::none;
  const std::size_t want = std::min(run_bytes, std::max(wanted, f.window));
  if (want <= kept) return 0;
  ssize_t n;
  do n = ::read(f.fd, f.bytes + kept, want - kept);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    f.physical += n;
    f.length += static_cast<std::size_t>(n);
    f.use = cache_use::reading;
    f.window = std::min(run_bytes, f.window * 2 + wanted);
  }
  return n;
}

long read_tracked(host_file& f, char* buffer, long count) {
  if (f.use == cache_use::writing && !write_pending(f)) return -1;
  const auto wanted = static_cast<std::size_t>(count);
  std::size_t got = 0;
  while (got < wanted) {
    if (const std::size_t waiting = unread(f); waiting > 0) {
      const std::size_t n = std::min(wanted - got, waiting);
      std::memcpy(buffer + got, f.bytes + f.next, n);
      f.next += n;
      got += n;
      continue;
    }
    const ssize_t n = fill_run(f, wanted - got);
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
  if (!ensure_run(f)) {
    const ssize_t written = ::write(f.fd, buffer, n);
    if (written > 0) f.physical += written;
    return written;
  }
  if (f.length + n > run_bytes && !write_pending(f)) return -1;
  std::memcpy(f.bytes + f.length, buffer, n);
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
  // A position further on inside the run read ahead needs no system call.
  // Bytes handed out in place may have been changed: the run is never
  // read again behind its next byte.
  if (whence == SEEK_SET && f.use == cache_use::reading) {
    if (offset >= logical_position(f) && offset <= f.physical) {
      const std::int64_t run_start = f.physical - static_cast<std::int64_t>(f.length);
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

std::int64_t host_size(int handle) {
  struct stat st {};
  if (handle < 0 || ::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::int64_t size = st.st_size;
  if (const host_file* f = tracked_file(handle); f && f->use == cache_use::writing)
    size = std::max(size, logical_position(*f));
  return size;
}

std::int64_t host_peek(int handle, std::int64_t count, const char** data) {
  *data = nullptr;
  host_file* const f = tracked_file(handle);
  if (!f || count <= 0 || (f->use == cache_use::writing && !write_pending(*f))) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(count, run_bytes));
  if (unread(*f) < wanted) fill_run(*f, wanted);
  const std::size_t ready = std::min(unread(*f), wanted);
  if (ready > 0) *data = f->bytes + f->next;
  return static_cast<std::int64_t>(ready);
}

std::int64_t host_skip(int handle, std::int64_t count, std::int64_t unit) {
  // Bytes read ahead are passed without a system call.
  if (host_file* f = tracked_file(handle); f && unit > 0 && count % unit == 0 && unread(*f) >= static_cast<std::size_t>(count)) {
    f->next += static_cast<std::size_t>(count);
    return count;
  }
  const std::int64_t position = host_lseek(handle, 0, SEEK_CUR);
  const std::int64_t size = host_size(handle);
  if (position < 0 || size < position || unit <= 0) return 0;
  // Only whole units that lie in the file are passed: the one that meets
  // its end is read, so that a short or missing block is seen as reading
  // block by block sees it.
  const std::int64_t bytes = std::min(count / unit, (size - position) / unit) * unit;
  if (bytes <= 0) return 0;
  const std::int64_t target = position + bytes;
  if (host_lseek(handle, target, SEEK_SET) != target) {
    host_lseek(handle, position, SEEK_SET);
    return 0;
  }
  return bytes;
}

int host_descriptor(int handle) { return host_size(handle) >= 0 ? handle : -1; }

std::int64_t host_copy_in(int handle, int fd, std::int64_t count, int* error) {
  *error = 0;
  host_file* const f = tracked_file(handle);
  if (f && !settle(*f)) {
    *error = errno;
    return 0;
  }
  const std::int64_t done = kernel_copy_in(fd, handle, count, error);
  if (f) f->physical = ::lseek(handle, 0, SEEK_CUR);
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
  return kernel_copy_prefix(handle, fd, count);
}

std::int64_t host_copy_between(int handle, std::int64_t from, int fd, std::int64_t to,
                               std::int64_t count) {
  if (host_file* f = tracked_file(handle); f && f->use == cache_use::writing && !write_pending(*f))
    return 0;
  return kernel_copy_between(handle, from, fd, to, count);
}

int host_adopt(int fd) {
  track(fd);
  if (tracked.fd == fd) tracked.physical = ::lseek(fd, 0, SEEK_CUR);
  return fd;
}

copy_out_result host_copy_out(int handle, int fd, std::int64_t count, std::int64_t unit) {
  copy_out_result result;
  host_file* const f = tracked_file(handle);
  // Bytes read ahead are not given up for a copy that may not come about:
  // the caller takes them first.
  if (!f || unread(*f) > 0 || !settle(*f)) {
    result.unsupported = true;
    return result;
  }
  const std::int64_t start = f->physical;
  result = kernel_copy_out(handle, start, fd, count, unit);
  const off_t reached = ::lseek(handle, start + result.written, SEEK_SET);
  f->physical = reached >= 0 ? reached : start;
  return result;
}


void devices_reset_for_tests() {
  if (tracked.fd >= 0) settle(tracked);
  tracked = host_file{};
  set_dos_devices();
  name_rules_reset_for_tests();
}

namespace {

const BulkDevice host_bulk = {
    .size = host_size,
    .peek = host_peek,
    .skip = host_skip,
    .copy_in = host_copy_in,
    .copy_out = host_copy_out,
    .descriptor = host_descriptor,
    .write_behind_bytes = host_write_behind_bytes,
    .written_intact = host_written_intact,
    .cut = host_cut,
    .copy_prefix = host_copy_start,
    .copy_range = host_copy_between,
    .adopt = host_adopt,
};

}  // namespace

const DeviceTable host_devices = {
    .openptr = host_open,
    .creatptr = host_creat,
    .readptr = host_read,
    .writeptr = host_write,
    .closeptr = host_close,
    .setmodeptr = host_setmode,
    .lseekptr = host_lseek,
    .bulk = &host_bulk,
};

}  // namespace kipo
