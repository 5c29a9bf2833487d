// The DOS host layer: file status with the DOS attributes folded into the
// mode and the group id, owner and group names for headers, the saved start
// directory and directory changes relative to it, and the host's link, time
// and ownership operations as extraction and creation use them.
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

// One row of the attribute table: group id, group name, attribute bits.
struct dos_attr_row {
  int gid;
  const char* name;
  int attributes;
};
extern const dos_attr_row dos_attr_table[9];  // eight rows and the end row (-1)

// Remembers the current directory (once, before the words are expanded).
void savecwd();
// Returns to the saved start directory; the result of the change.
int resetcwd();
// Returns to the start directory, then changes to dir: 0, or negative.
int dos_chdir(const char* dir);

// Fills st for path: negative when the status call fails; a positive error
// code when the attributes cannot be read; otherwise 16 for a directory, 32
// for a file whose archive attribute is set, 0 for one whose attribute is clear.
int dos_stat(const char* path, struct stat* st);

// Sets the DOS attributes of path from the mode and the archive-bit rules of
// --same-permissions and --reset-archive.
void dos_fixmodes(const char* path, unsigned mode);
// Clears the archive attribute of path.
void reset_archive(const char* path);
// 1 when the archive attribute of path is set, else 0.
int get_archive_bit(const char* path);

// Fills the 32-character user and group name fields of a header.
void dos_finduname(char (&field)[32], int uid);
void dos_findgname(char (&field)[32], int gid);

// Host operations as the archive code uses them.
int mknod(const char* path, unsigned mode, unsigned dev);      // always -1
int link(const char* existing, const char* new_path);          // 0 or -1
int chown(const char* path, int uid, int gid);                 // always 0
int geteuid();                                                 // the effective user
// Sets access and modification times (full precision); null means now.
int utime(const char* path, const struct timespec times[2]);

// Resets the saved directory and the user-name cache (unit tests).
void dosstat_reset_for_tests();

}  // namespace kipo
