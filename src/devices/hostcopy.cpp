// Copies between host files inside the kernel. Data that only passes
// through the program (a member's file into the archive, the archive into an
// extracted file, the archive into the new copy of a delete) is moved by
// copy_file_range, sendfile or splice, or written out of a mapping where the
// two offsets lie differently within their pages; each falls back to the
// next where a file system refuses it.
#include "devices/hostcopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kipo {

namespace {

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

std::int64_t kernel_copy_in(int from, int to, std::int64_t count, int* error) {
  *error = 0;
  std::int64_t done = 0;
  if (!pages_line_up(from, to)) {
    done = copy_by_mapping(from, to, count, error);
    if (done >= 0) return done;
    done = 0;
  }
  bool use_sendfile = false;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t n = copy_some(from, to, chunk, use_sendfile);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool kernel_copy_prefix(int from, int to, std::int64_t count) {
  // Finding the file's data moves the kernel's offset, which the driver
  // must find again where it left it.
  const off_t saved = ::lseek(from, 0, SEEK_CUR);
  bool ok = true;
  for (std::int64_t at = 0; ok && at < count;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole follows
    if (data < 0) data = at;                // the file system cannot tell: copy it all
    if (data >= count) break;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > count) hole = count;
    ok = copy_range(from, to, data, hole - data);
    at = hole;
  }
  const int saved_errno = errno;
  ::lseek(from, saved, SEEK_SET);
  if (ok && ::ftruncate(to, count) != 0) return false;
  errno = saved_errno;
  return ok;
}

std::int64_t kernel_copy_between(int from, std::int64_t from_offset, int to,
                                 std::int64_t to_offset, std::int64_t count) {
  // The kernel's own copy is slow where the two offsets lie differently
  // within their pages; a mapping is copied once either way.
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  if (from_offset % page != to_offset % page) {
    int error = 0;
    const std::int64_t done = map_and_write(from, from_offset, to, to_offset, count, &error);
    if (done >= 0) return done;
  }
  loff_t in = from_offset;
  loff_t out = to_offset;
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t n = ::copy_file_range(from, &in, to, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS))
      return -1;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

copy_out_result kernel_copy_out(int from, std::int64_t start, int to, std::int64_t count,
                                std::int64_t unit) {
  copy_out_result result;
  const kernel_pipe* const pipe = open_kernel_pipe();
  if (!pipe) {
    result.unsupported = true;
    return result;
  }
  splice_units(from, start, to, count, unit, *pipe, result);
  if (result.written == 0 &&
      (cannot_splice(result.read_error) || cannot_splice(result.write_error))) {
    result = copy_out_result{};
    result.unsupported = true;
  }
  return result;
}

}  // namespace kipo
