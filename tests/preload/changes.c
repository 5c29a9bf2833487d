/* Test-only preload library: the file system changes under kipo between
 * the status of a file and its opening, as when another program is at work
 * in the same tree. One file, named exactly as kipo opens it, is affected:
 *
 *   KIPO_CHANGE_PATH=path          the path, exactly as passed to open
 *   KIPO_CHANGE_AT_OPEN=action     what happens just before it is opened:
 *     vanish    it is removed, so the open fails with ENOENT
 *     eacces    the open fails with EACCES
 *     size:N    it is cut, or grown with 'G' bytes, to N bytes
 *
 * Reads are left alone: the data then ends early or goes on as the file
 * itself now says, through every path kipo reads by, the kernel's copies
 * included. (Failing reads come from the fault library, faults.c.)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_function)(const char *, int, ...);
typedef int (*openat_function)(int, const char *, int, ...);

static int is_changed_path(const char *path) {
  const char *want = getenv("KIPO_CHANGE_PATH");
  return want && path && strcmp(want, path) == 0;
}

static const char *action(void) {
  const char *a = getenv("KIPO_CHANGE_AT_OPEN");
  return a ? a : "";
}

static void grow_to(const char *path, long long from, long long size) {
  open_function real_open = (open_function)dlsym(RTLD_NEXT, "open");
  const int fd = real_open(path, O_WRONLY | O_APPEND);
  if (fd < 0)
    return;
  char bytes[4096];
  memset(bytes, 'G', sizeof bytes);
  for (long long left = size - from; left > 0;) {
    const size_t piece = left < (long long)sizeof bytes ? (size_t)left : sizeof bytes;
    const ssize_t n = write(fd, bytes, piece);
    if (n <= 0)
      break;
    left -= n;
  }
  close(fd);
}

static void resize(const char *path, long long size) {
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  if (size <= st.st_size) {
    if (truncate(path, size) != 0)
      return;
  } else {
    grow_to(path, st.st_size, size);
  }
}

/* Carries out the change; -1 with errno when the open itself must fail. */
static int before_open(const char *path) {
  if (!is_changed_path(path))
    return 0;
  const char *a = action();
  if (strcmp(a, "eacces") == 0) {
    errno = EACCES;
    return -1;
  }
  if (strcmp(a, "vanish") == 0)
    unlink(path);
  else if (strncmp(a, "size:", 5) == 0)
    resize(path, strtoll(a + 5, NULL, 10));
  return 0;
}

static mode_t mode_argument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

#define OPEN_WRAPPER(name)                                           \
  int name(const char *path, int flags, ...) {                       \
    static open_function real;                                       \
    if (!real)                                                       \
      real = (open_function)dlsym(RTLD_NEXT, #name);                 \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    const mode_t mode = mode_argument(flags, ap);                    \
    va_end(ap);                                                      \
    if (before_open(path) < 0)                                       \
      return -1;                                                     \
    return real(path, flags, mode);                                  \
  }

#define OPENAT_WRAPPER(name)                                         \
  int name(int dir, const char *path, int flags, ...) {              \
    static openat_function real;                                     \
    if (!real)                                                       \
      real = (openat_function)dlsym(RTLD_NEXT, #name);               \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    const mode_t mode = mode_argument(flags, ap);                    \
    va_end(ap);                                                      \
    if (before_open(path) < 0)                                       \
      return -1;                                                     \
    return real(dir, path, flags, mode);                             \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
