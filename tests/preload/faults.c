/* Test-only preload library: makes system calls fail on chosen files, so
 * that tests can show how kipo handles a full disk, a read error or a file
 * that ends early, without hooks in the product.
 *
 * Each variable names a substring of the file's path (as /proc/self/fd
 * shows it), a byte count and, where it applies, an errno value:
 *
 *   KIPO_FAIL_WRITE=substr:after:errno   writes to the file fail with errno
 *                                        once `after` bytes were written
 *   KIPO_FAIL_READ=substr:after:errno    reads of the file fail with errno
 *                                        once `after` bytes were read
 *   KIPO_SHORT_READ=substr:after         reads of the file end (return 0)
 *                                        once `after` bytes were read
 *   KIPO_FAIL_LINK=substr:errno          hard links whose new name contains
 *                                        substr fail with errno, as on a file
 *                                        system without hard links
 *   KIPO_SIGNAL_READ=substr:signo        the first read of the file sends the
 *                                        process signal signo just before it
 *                                        is made: a signal that lands after the
 *                                        program last looked for one, before a
 *                                        read that then waits
 *   KIPO_SLOW_IO=substr:usec             reads and writes of the file take
 *                                        `usec` microseconds for each KiB
 *                                        they move (nothing fails), so that
 *                                        a test can send a signal while a
 *                                        short run is at work
 *
 * copy_file_range and sendfile on a file named by any variable fail with
 * EXDEV, splice to or from such a file fails with EINVAL, and mapping such
 * a file fails with ENODEV, so the product falls back to plain reads and
 * writes, which are then subject to the faults above. Byte counts are kept per descriptor and start afresh when it is
 * closed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_FD 4096

struct rule {
  int active;
  char substr[256];
  long long after;
  int err;
};

static struct rule write_rule, read_rule, short_rule, slow_rule, signal_rule;
static char signalled[MAX_FD];
static long long written[MAX_FD], was_read[MAX_FD];
static int loaded;

static void parse(const char *name, struct rule *r, int with_errno) {
  const char *v = getenv(name);
  if (!v || !*v)
    return;
  const char *c1 = strchr(v, ':');
  if (!c1)
    return;
  size_t n = (size_t)(c1 - v);
  if (n >= sizeof r->substr)
    n = sizeof r->substr - 1;
  memcpy(r->substr, v, n);
  r->substr[n] = 0;
  r->after = strtoll(c1 + 1, NULL, 10);
  r->err = EIO;
  if (with_errno) {
    const char *c2 = strchr(c1 + 1, ':');
    if (c2)
      r->err = atoi(c2 + 1);
  }
  r->active = 1;
}

static void load(void) {
  if (loaded)
    return;
  loaded = 1;
  parse("KIPO_FAIL_WRITE", &write_rule, 1);
  parse("KIPO_FAIL_READ", &read_rule, 1);
  parse("KIPO_SHORT_READ", &short_rule, 0);
  parse("KIPO_SLOW_IO", &slow_rule, 0);
  parse("KIPO_SIGNAL_READ", &signal_rule, 0);
}

static int matches(int fd, const struct rule *r) {
  if (!r->active || fd < 0 || fd >= MAX_FD)
    return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0)
    return 0;
  path[n] = 0;
  return strstr(path, r->substr) != NULL;
}

#define REAL(ret, name, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  if (!real_##name)                                            \
    real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name);

/* Sleeps as long as the slow rule says count bytes take on fd. */
static void slow_down(int fd, size_t count) {
  if (!matches(fd, &slow_rule))
    return;
  long long usec = slow_rule.after * (long long)count / 1024;
  struct timespec t = {usec / 1000000, (usec % 1000000) * 1000};
  nanosleep(&t, NULL);
}

/* How many of count bytes a write may pass before the rule fails it; -1 to
 * fail it now. */
static ssize_t write_room(int fd, size_t count) {
  load();
  slow_down(fd, count);
  if (!matches(fd, &write_rule))
    return (ssize_t)count;
  long long left = write_rule.after - written[fd];
  if (left <= 0) {
    errno = write_rule.err;
    return -1;
  }
  return (ssize_t)((long long)count < left ? (long long)count : left);
}

static ssize_t read_room(int fd, size_t count, int *eof) {
  load();
  slow_down(fd, count);
  *eof = 0;
  if (matches(fd, &short_rule)) {
    long long left = short_rule.after - was_read[fd];
    if (left <= 0) {
      *eof = 1;
      return 0;
    }
    if ((long long)count > left)
      count = (size_t)left;
  }
  if (matches(fd, &read_rule)) {
    long long left = read_rule.after - was_read[fd];
    if (left <= 0) {
      errno = read_rule.err;
      return -1;
    }
    if ((long long)count > left)
      count = (size_t)left;
  }
  return (ssize_t)count;
}

ssize_t write(int fd, const void *buf, size_t count) {
  REAL(ssize_t, write, int, const void *, size_t);
  ssize_t room = write_room(fd, count);
  if (room < 0)
    return -1;
  ssize_t n = real_write(fd, buf, (size_t)room);
  if (n > 0 && fd >= 0 && fd < MAX_FD)
    written[fd] += n;
  return n;
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t off) {
  REAL(ssize_t, pwrite64, int, const void *, size_t, off_t);
  ssize_t room = write_room(fd, count);
  if (room < 0)
    return -1;
  ssize_t n = real_pwrite64(fd, buf, (size_t)room, off);
  if (n > 0 && fd >= 0 && fd < MAX_FD)
    written[fd] += n;
  return n;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off) {
  return pwrite64(fd, buf, count, off);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  ssize_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    ssize_t n = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (n < 0)
      return total ? total : -1;
    total += n;
    if ((size_t)n < iov[i].iov_len)
      break;
  }
  return total;
}

ssize_t read(int fd, void *buf, size_t count) {
  REAL(ssize_t, read, int, void *, size_t);
  load();
  if (matches(fd, &signal_rule) && !signalled[fd]) {
    signalled[fd] = 1;
    raise((int)signal_rule.after);
  }
  int eof;
  ssize_t room = read_room(fd, count, &eof);
  if (room < 0 || eof)
    return room;
  ssize_t n = real_read(fd, buf, (size_t)room);
  if (n > 0 && fd >= 0 && fd < MAX_FD)
    was_read[fd] += n;
  return n;
}

ssize_t pread64(int fd, void *buf, size_t count, off_t off) {
  REAL(ssize_t, pread64, int, void *, size_t, off_t);
  int eof;
  ssize_t room = read_room(fd, count, &eof);
  if (room < 0 || eof)
    return room;
  ssize_t n = real_pread64(fd, buf, (size_t)room, off);
  if (n > 0 && fd >= 0 && fd < MAX_FD)
    was_read[fd] += n;
  return n;
}

ssize_t pread(int fd, void *buf, size_t count, off_t off) {
  return pread64(fd, buf, count, off);
}

ssize_t readv(int fd, const struct iovec *iov, int iovcnt) {
  ssize_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    ssize_t n = read(fd, iov[i].iov_base, iov[i].iov_len);
    if (n < 0)
      return total ? total : -1;
    total += n;
    if ((size_t)n < iov[i].iov_len)
      break;
  }
  return total;
}

/* A closed descriptor's number is reused by the next open: start its counts
 * afresh. */
int close(int fd) {
  REAL(int, close, int);
  if (fd >= 0 && fd < MAX_FD)
    written[fd] = was_read[fd] = 0;
  return real_close(fd);
}

static int any_rule(int fd) {
  load();
  return matches(fd, &write_rule) || matches(fd, &read_rule) || matches(fd, &short_rule) ||
         matches(fd, &slow_rule);
}

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t len,
                        unsigned flags) {
  REAL(ssize_t, copy_file_range, int, off_t *, int, off_t *, size_t, unsigned);
  if (any_rule(in) || any_rule(out)) {
    errno = EXDEV;
    return -1;
  }
  return real_copy_file_range(in, in_off, out, out_off, len, flags);
}

ssize_t sendfile64(int out, int in, off_t *off, size_t count) {
  REAL(ssize_t, sendfile64, int, int, off_t *, size_t);
  if (any_rule(in) || any_rule(out)) {
    errno = EINVAL;
    return -1;
  }
  return real_sendfile64(out, in, off, count);
}

ssize_t sendfile(int out, int in, off_t *off, size_t count) {
  return sendfile64(out, in, off, count);
}

ssize_t splice(int in, loff_t *in_off, int out, loff_t *out_off, size_t len, unsigned flags) {
  REAL(ssize_t, splice, int, loff_t *, int, loff_t *, size_t, unsigned);
  if (any_rule(in) || any_rule(out)) {
    errno = EINVAL;
    return -1;
  }
  return real_splice(in, in_off, out, out_off, len, flags);
}

/* A mapping reads a file without read(): refuse it on a named file, so that
 * the product copies such a file with the reads the rules count. */
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  REAL(void *, mmap64, void *, size_t, int, int, int, off_t);
  if (fd >= 0 && any_rule(fd)) {
    errno = ENODEV;
    return (void *)-1;
  }
  return real_mmap64(addr, len, prot, flags, fd, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap64(addr, len, prot, flags, fd, off);
}

/* Hard links, refused as a file system without them refuses them. */
static int link_refused(const char *new_path) {
  const char *v = getenv("KIPO_FAIL_LINK");
  const char *colon = v ? strrchr(v, ':') : NULL;
  if (!colon || colon == v)
    return 0;
  char substr[256];
  size_t n = (size_t)(colon - v) < sizeof substr - 1 ? (size_t)(colon - v) : sizeof substr - 1;
  memcpy(substr, v, n);
  substr[n] = 0;
  if (!strstr(new_path, substr))
    return 0;
  errno = atoi(colon + 1);
  return 1;
}

int link(const char *old_path, const char *new_path) {
  REAL(int, link, const char *, const char *);
  return link_refused(new_path) ? -1 : real_link(old_path, new_path);
}

int linkat(int old_dir, const char *old_path, int new_dir, const char *new_path, int flags) {
  REAL(int, linkat, int, const char *, int, const char *, int);
  return link_refused(new_path) ? -1 : real_linkat(old_dir, old_path, new_dir, new_path, flags);
}
