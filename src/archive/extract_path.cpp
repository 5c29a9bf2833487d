// Path operations of extraction that no symbolic link can lead astray. The
// directories of a member's name are opened one by one with O_NOFOLLOW, so a
// link met on the way stops the walk instead of carrying the member outside
// the extraction directory; the member is then made with the *at calls
// relative to the last directory opened, which stays the directory that was
// checked even when its name is replaced meanwhile. New files are opened
// with O_NOFOLLOW and O_NONBLOCK, so that neither a link nor a FIFO raced in
// at the last moment is opened in place of the file. Under -P every lookup
// follows links, as the names are then meant to be taken as they stand.
#include "archive/extract_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/buffer.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

namespace kipo {

namespace {

constexpr mode_t made_directory_mode = 0777;
constexpr mode_t copy_mode = 0666;

// The flag that keeps a lookup from following a final link, unless -P.
int nofollow_open_flag() { return names_confined() ? O_NOFOLLOW : 0; }
int nofollow_at_flag() { return names_confined() ? AT_SYMLINK_NOFOLLOW : 0; }

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// True when the entry leaf of dir is a symbolic link (a refused step).
bool is_link_at(int dir, const std::string& leaf) {
  struct stat st {};
  return ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directory component of dir, making it when it is missing and
// make_missing is given. prefix is the part of the name up to and including
// the component. Invalid on failure, with at's link or error set.
unique_fd step(int dir, const std::string& component, const std::string& name,
               std::size_t prefix, made_hook make_missing, path_place& at) {
  const int flags = directory_flags | nofollow_open_flag();
  int fd = ::openat(dir, component.c_str(), flags);
  if (fd < 0 && errno == ENOENT && make_missing) {
    if (::mkdirat(dir, component.c_str(), made_directory_mode) == 0) {
      ++at.made;
      make_missing(name, prefix);
    } else if (errno != EEXIST) {
      at.error = ENOENT;
      return unique_fd();
    }
    fd = ::openat(dir, component.c_str(), flags);
  }
  if (fd >= 0)
    return unique_fd(fd);
  const int error = errno;
  if (names_confined() && is_link_at(dir, component))
    at.link = name.substr(0, prefix);
  else
    at.error = error;
  return unique_fd();
}

// Copies the file at existing's leaf to created's leaf, for a file system
// that refuses hard links. Neither end is a link or a FIFO unless -P.
int copy_at(const path_place& existing, const path_place& created) {
  const unique_fd in(::openat(existing.dir.get(), existing.leaf.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow_open_flag()));
  if (!in.valid())
    return -1;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;  // only a file's bytes can stand in for its link
    return -1;
  }
  opened_file out = open_new_file(created, 0, copy_mode);
  if (!out.fd.valid()) {
    if (out.the_archive)
      errno = EEXIST;
    return -1;
  }
  char piece[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!write_all(out.fd.get(), piece, static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  int saved = errno;
  if (::close(out.fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok)
    return 0;
  ::unlinkat(created.dir.get(), created.leaf.c_str(), 0);
  errno = saved;
  return -1;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool unique_fd::valid() const { return fd_ >= 0 || fd_ == AT_FDCWD; }

bool names_confined() { return !f_absolute_paths; }

path_place locate(const std::string& name, made_hook make_missing) {
  path_place at;
  std::size_t end = name.size();
  while (end > 1 && name[end - 1] == '/')
    --end;
  const std::size_t slash = name.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos || end == 0) {
    at.leaf = name.substr(0, end);
    at.dir = unique_fd(AT_FDCWD);
    return at;
  }
  at.leaf = name.substr(slash + 1, end - slash - 1);
  if (at.leaf.empty())
    at.leaf = ".";  // the name is "/" itself
  unique_fd dir(name[0] == '/' ? ::open("/", directory_flags) : AT_FDCWD);
  if (!dir.valid()) {
    at.error = errno;
    return at;
  }
  std::size_t start = 0;
  while (start < slash) {
    const std::size_t stop = name.find('/', start);
    const std::string component = name.substr(start, stop - start);
    start = stop + 1;
    if (component.empty() || component == ".")
      continue;
    unique_fd next = step(dir.get(), component, name, stop, make_missing, at);
    if (!next.valid())
      return at;
    dir = std::move(next);
  }
  at.dir = std::move(dir);
  return at;
}

path_place locate_directory(const std::string& name) {
  path_place at = locate(name);
  if (!at.ok())
    return at;
  const int fd = ::openat(at.dir.get(), at.leaf.c_str(), directory_flags | nofollow_open_flag());
  if (fd < 0) {
    const int error = errno;
    if (names_confined() && is_link_at(at.dir.get(), at.leaf))
      at.link = name;
    else
      at.error = error;
    at.dir = unique_fd();
    return at;
  }
  at.dir = unique_fd(fd);
  at.leaf = ".";
  return at;
}

bool leaf_status(const path_place& at, struct stat& st) {
  return ::fstatat(at.dir.get(), at.leaf.c_str(), &st, nofollow_at_flag()) == 0;
}

bool is_special_entry(const struct stat& st) {
  return S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
         S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

opened_file open_new_file(const path_place& at, int flags, mode_t mode) {
  opened_file file;
  const bool confined = names_confined();
  // No O_TRUNC: what was opened is looked at before anything is cut.
  const int open_flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | flags | (confined ? O_NOFOLLOW | O_NONBLOCK : 0);
  unique_fd fd(::openat(at.dir.get(), at.leaf.c_str(), open_flags, mode));
  if (!fd.valid())
    return file;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return file;
  if (is_the_archive(st)) {
    file.the_archive = true;
    errno = EEXIST;
    return file;
  }
  if (confined) {
    if (!S_ISREG(st.st_mode)) {
      errno = EEXIST;
      return file;
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
      return file;
  }
  if (!(flags & O_EXCL) && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
    return file;
  file.fd = std::move(fd);
  return file;
}

int mkdir_at(const path_place& at, mode_t mode) {
  return ::mkdirat(at.dir.get(), at.leaf.c_str(), mode);
}

int set_times_at(const path_place& at, const struct timespec times[2]) {
  return ::utimensat(at.dir.get(), at.leaf.c_str(), times, nofollow_at_flag());
}

int set_mode_at(const path_place& at, mode_t mode) {
  if (::fchmodat(at.dir.get(), at.leaf.c_str(), mode, nofollow_at_flag()) == 0)
    return 0;
  // Without /proc the C library cannot change a mode without following a
  // final link, and says so for every entry: it may follow once it is sure
  // that there is none.
  if (errno != EOPNOTSUPP || !names_confined())
    return -1;
  if (is_link_at(at.dir.get(), at.leaf)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::fchmodat(at.dir.get(), at.leaf.c_str(), mode, 0);
}

int symlink_at(const std::string& target, const path_place& at) {
  return ::symlinkat(target.c_str(), at.dir.get(), at.leaf.c_str());
}

bool entry_status(const path_place& at, struct stat& st) {
  return ::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int set_entry_owner_at(const path_place& at, uid_t uid, gid_t gid) {
  return ::fchownat(at.dir.get(), at.leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

int set_entry_times_at(const path_place& at, const struct timespec times[2]) {
  return ::utimensat(at.dir.get(), at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int unlink_at(const path_place& at) { return ::unlinkat(at.dir.get(), at.leaf.c_str(), 0); }

int link_at(const path_place& existing, const path_place& created, const std::string& existing_name,
            const std::string& created_name) {
  if (::linkat(existing.dir.get(), existing.leaf.c_str(), created.dir.get(), created.leaf.c_str(),
               0) == 0)
    return 0;
  if (!link_refused(errno))
    return -1;
  std::fflush(msg_file);
  std::fprintf(stderr, "%s: %s: cannot link to %s, copying instead\n", tar ? tar : "",
               quote_name(existing_name).c_str(), quote_name(created_name).c_str());
  std::fflush(stderr);
  return copy_at(existing, created);
}

int rename_at(const path_place& from, const path_place& to) {
  return ::renameat(from.dir.get(), from.leaf.c_str(), to.dir.get(), to.leaf.c_str());
}

unique_fd open_subdirectory(int dir, const std::string& leaf) {
  return unique_fd(::openat(dir, leaf.c_str(), directory_flags | O_NOFOLLOW));
}

bool list_directory(int dir, std::vector<std::string>& names) {
  names.clear();
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return false;
  // fdopendir takes the copy; the caller keeps its own descriptor.
  ::DIR* stream = ::fdopendir(copy);
  if (!stream) {
    const int error = errno;
    ::close(copy);
    errno = error;
    return false;
  }
  ::rewinddir(stream);
  errno = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(stream);
  errno = error;
  return error == 0;
}

}  // namespace kipo
