// Path operations of extraction that no symbolic link can lead astray. A
// name from an archive is walked one directory at a time from the
// extraction directory, every directory opened without following a link,
// and the member is then created, linked, renamed or deleted relative to
// the descriptor of the directory that holds its last component. A link
// found on disk refuses the walk; one raced in after the walk cannot redirect
// what follows, for nothing is looked up by its whole path again. Under -P
// names are used as they stand: the walk follows links as the kernel's own
// lookup would, and so does every operation on the last component.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kipo {

// A descriptor that is closed when it goes. It may hold AT_FDCWD, which
// names the current directory and is never closed.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  bool valid() const;
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Called for each directory a walk makes: name is the whole name walked,
// length the length of the prefix that names the new directory.
using made_hook = void (*)(const std::string& name, std::size_t length);

// The directory that holds a name's last component, reached by a walk.
struct path_place {
  unique_fd dir;     // that directory; invalid when the walk failed
  std::string leaf;  // the last component ("." when the name ends in ".")
  std::string link;  // a refused walk: the prefix of the name that is a symbolic link
  int error = 0;     // a failed walk: errno of the step that failed
  int made = 0;      // directories the walk made

  bool ok() const { return dir.valid(); }
};

// True unless -P: names stay inside the extraction directory and no link
// is followed.
bool names_confined();

// Walks every directory of name but its last component, from the current
// directory (from "/" for a name that starts with one), passing over empty
// and "." components; trailing "/" characters belong to no component. With
// make_missing, a directory that does not exist is made (mode 0777) and
// reported to make_missing; without it, the walk fails there with ENOENT.
// The walk fails with link set at a symbolic link (never under -P), or with
// error set at any other failure (ENOENT when a directory could not be
// made, as the member's own creation would have failed).
path_place locate(const std::string& name, made_hook make_missing = nullptr);

// Walks name as locate does and opens its last component as a directory
// too, without following a link unless -P. The place is then the directory
// itself, with the leaf ".".
path_place locate_directory(const std::string& name);

// The status of what stands at the place's leaf, a final link not followed
// (followed under -P). False, with errno, when there is nothing.
bool leaf_status(const path_place& at, struct stat& st);

// True for the entries a member replaces rather than opens: a symbolic
// link, a FIFO, a socket or a device.
bool is_special_entry(const struct stat& st);

// A file opened by open_new_file.
struct opened_file {
  unique_fd fd;             // open for writing; invalid on failure (errno set)
  bool the_archive = false;  // refused: the leaf is the archive being read
};

// Opens the place's leaf for writing a member's data, creating it with mode.
// flags may add O_EXCL (an existing entry makes the creation fail, EEXIST)
// and O_APPEND. Unless -P the open follows no link and does not block; what
// it finds must be a regular file (else EEXIST) and is then made blocking.
// The file that is the archive is refused before anything is changed;
// otherwise an existing regular file is truncated.
opened_file open_new_file(const path_place& at, int flags, mode_t mode);

// Makes the place's leaf a directory: 0, or -1 with errno.
int mkdir_at(const path_place& at, mode_t mode);

// Sets the times (access, modification) or the mode of the place's leaf, a
// final link not followed unless -P: 0, or -1 with errno.
int set_times_at(const path_place& at, const struct timespec times[2]);
int set_mode_at(const path_place& at, mode_t mode);

// Makes the place's leaf a symbolic link to target: 0, or -1 with errno
// (EEXIST when something is there).
int symlink_at(const std::string& target, const path_place& at);

// The status, owner and times of the place's leaf itself, whatever -P says:
// a final link is never followed. 0 (true), or -1 (false) with errno.
bool entry_status(const path_place& at, struct stat& st);
int set_entry_owner_at(const path_place& at, uid_t uid, gid_t gid);
int set_entry_times_at(const path_place& at, const struct timespec times[2]);

// Removes the place's leaf, which is no directory: 0, or -1 with errno.
int unlink_at(const path_place& at);

// Makes created's leaf a hard link to existing's leaf (a link itself, not
// what it names). Where the file system refuses hard links, it says
// "existing: cannot link to created, copying instead" (the names as given)
// and copies the file, a link not followed unless -P; a failed copy leaves
// no new file. 0, or -1 with errno.
int link_at(const path_place& existing, const path_place& created, const std::string& existing_name,
            const std::string& created_name);

// Renames from's leaf to to's leaf: 0, or -1 with errno.
int rename_at(const path_place& from, const path_place& to);

// Opens the subdirectory leaf of the directory dir, never following a link
// (whatever -P says). Invalid, with errno, on failure.
unique_fd open_subdirectory(int dir, const std::string& leaf);

// The entry names of the open directory dir, "." and ".." left out, in the
// directory's order. False, with errno, when it cannot be read.
bool list_directory(int dir, std::vector<std::string>& names);

}  // namespace kipo
