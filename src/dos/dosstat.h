// The DOS host layer: file status with the DOS attributes folded into the
// mode and the group id, owner and group names for headers, the saved start
// directory and directory changes relative to it, and the host's link, time
// and ownership operations as extraction and creation use them.
//
// The DOS attributes (read-only, hidden, system, archive) live in the
// extended attribute user.DOSATTRIB (src/host/dosattr.h); a file without it
// has none. The directory attribute is never taken from there: it is the
// file's real type.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kipo {

// DOS attribute bits.
inline constexpr int dos_readonly = 0x01;
inline constexpr int dos_hidden = 0x02;
inline constexpr int dos_system = 0x04;
inline constexpr int dos_volume = 0x08;
inline constexpr int dos_directory = 0x10;
inline constexpr int dos_archive = 0x20;

// Results of dos_stat besides the failures.
inline constexpr int dos_stat_directory = 16;  // the path is a directory
inline constexpr int dos_stat_archive = 32;    // a file with the archive attribute set

// One row of the attribute table: group id, group name, attribute bits.
struct dos_attr_row {
  int gid;
  const char* name;
  int attributes;
};
// The eight combinations of archive, system and hidden, each with its group
// id (99 for none down to 92 for all three) and its name "DOS" + "a", "s",
// "h" or "-" for each; then the end row (group id -1, empty name,
// attributes -1).
extern const dos_attr_row dos_attr_table[9];  // eight rows and the end row (-1)

// Remembers the current directory as the start directory. main calls it
// once, before the words are expanded; calling it again saves anew.
void savecwd();
// Returns to the saved start directory: 0, or -1 with errno (also when
// savecwd never ran).
int resetcwd();
// Returns to the start directory, then changes to dir, so that a relative
// dir is always taken from the start: 0, or negative with errno set by the
// failed change (the process is then in the start directory). A leading
// drive letter and ":" select nothing on this host: the whole text is the
// directory name.
int dos_chdir(const char* dir);

// The answer to a DOS critical error (drive not ready, write-protected disk):
// always "fail" (3), so the failing call returns an error to its caller. The
// host's calls fail by themselves, so nothing installs it here.
int dos_error_handler(int device_error, int error_code);

// Fills st for path, following symbolic links, as create and compare use it:
// the device, inode, link count, size and the three times (at full precision)
// are the file's own; the user id is 0; the group id is the attribute-table
// row of the file's archive, system and hidden attributes; the mode is the
// file's own (a directory's too) with 0010 added for a hidden and 0001 for a
// system file. A walker that follows links keeps (st_dev, st_ino) of each
// directory on the path it is walking and does not enter a directory whose
// pair is already there (see same_file): a link back to an ancestor would
// otherwise recurse without end.
// Returns -1 with errno when the status call fails; a positive DOS error code
// (2 not found, 3 path not found, 5 access denied, 31 general failure) when
// the attributes cannot be read (st then holds the status without the
// attribute changes, group id 0); otherwise dos_stat_directory for a
// directory, dos_stat_archive for a file whose archive attribute is set, 0
// for one whose attribute is clear.
int dos_stat(const char* path, struct stat* st);

// True when a and b are the status of the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the attributes of an extracted file back: with f_use_protection, adds
// hidden for a mode with 0010 and system for one with 0001; with
// f_reset_archive, clears the archive attribute. Never removes another
// attribute nor sets the archive attribute. Writes "Can't get attributes of
// %s\n" or "Can't set attributes of %s\n" to stderr when that fails.
void dos_fixmodes(const char* path, unsigned mode);
// Clears the archive attribute of path when it is set; failures are written
// to stderr as in dos_fixmodes.
void reset_archive(const char* path);
// 1 when the archive attribute of path is set, when path is a directory, or
// when its attributes cannot be read (after "Can't get attributes of %s\n"
// on stderr); else 0.
int get_archive_bit(const char* path);

// Fills the 32-character user name field of a header, padded with NULs and
// cut to 32 characters: f_uname when set and not empty, else the first
// variable of f_envnames (names separated by ":") that is set and not empty,
// else "DOS". The name is chosen on the first call and kept for the run; uid
// is not consulted.
void dos_finduname(char (&field)[32], int uid);
// Fills the 32-character group name field of a header, padded with NULs:
// f_gname when set, else the name of the attribute-table row of gid, else " ".
void dos_findgname(char (&field)[32], int gid);

// Host operations as the archive code uses them.
// Device nodes and FIFOs cannot be made: -1 with errno 41, a number without
// a text of its own.
int mknod(const char* path, unsigned mode, unsigned dev);
// Makes new_path a hard link to existing: 0, or -1 with errno. Where the
// file system refuses hard links (not supported, another file system, too
// many links) it writes "<tar>: existing: cannot link to new_path, copying
// instead\n" to stderr and copies the file; a failed copy leaves no new file.
int link(const char* existing, const char* new_path);
// True for the errors of a file system that has no hard links, or none
// between these two names: the ones where link copies instead.
bool link_refused(int error);
// Writes all of count bytes to fd, again after an interrupted write: true,
// or false with errno on a failure (EIO for a write that took nothing).
bool write_all(int fd, const char* data, std::size_t count);
int chown(const char* path, int uid, int gid);  // does nothing: always 0
int geteuid();                                  // the real effective user id
// Sets the access and modification times of path exactly (times[0] access,
// times[1] modification); null sets both to now. 0, or -1 with errno.
int utime(const char* path, const struct timespec times[2]);

// Forgets the saved directory and the chosen user name (unit tests).
void dosstat_reset_for_tests();

}  // namespace kipo
