// Creating archives: the create command, and dump_file, which turns one path
// of the file system into archive members for create, append and update.
#pragma once

#include <cstdint>

namespace kipo {

// The parent device of dump_file for a name given by the user (create, or
// the update pass).
inline constexpr std::int64_t no_parent_device = -1;

// Writes a new archive from the names of the name list (-C changes carried
// out on the way), ends it and closes it. Under -G/-g it writes the
// incremental dump of the expanded name list: every directory as a 'D'
// member with its contents text, then the files those texts mark; under -g
// the snapshot file is written once the archive is closed.
void create_archive();

// Adds path (relative to the current directory) to the archive open for
// writing: one member for a regular file, device or FIFO, a link member for
// a later name of a multiply linked file, and for a directory its member
// followed by everything inside it, recursively. parent_device is the device
// of the directory being walked, or no_parent_device for a name given by the
// user; top_level is 1 for such names and 0 for names found while walking.
// Failures are reported; those that leave a file out of the archive are
// counted in errors (unless --ignore-failed-read, where the file could not
// be read). Every member whose header was written gets exactly the data
// records its size promises.
void dump_file(const char* path, std::int64_t parent_device, int top_level);

// Forgets the multiply linked files already archived and the one-time
// notice for absolute link names (unit tests).
void create_reset_for_tests();

}  // namespace kipo
