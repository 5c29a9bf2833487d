// Appending, updating, concatenating and deleting: the commands that change
// an archive in place (update.cpp adds behind the archive's data, delete.cpp
// deletes).
#pragma once

#include <cstdint>

#include "archive/tar_header.h"

namespace kipo {

// Deletion state: the block being rebuilt and where it stands.
extern record* new_block;                   // --delete: the next output block, blocksize bytes
extern int number_of_new_records;           // --delete: records already placed in new_block
extern int number_of_records_needed;        // --delete: records new_block still lacks
extern std::int64_t number_of_blocks_read;  // --delete: blocks read past the block being rebuilt

// -r, -u and -A: reads to the end of the archive and writes behind it.
// -r adds every name, -u only names strictly newer than every archived copy,
// -A copies the named archive files; the archive itself is never added.
// Failures of single files, and damaged regions passed over, are counted in
// errors; the archive's own failures end the program, and so does a quit,
// leaving a regular-file archive ending after its last complete member (a
// quit waits for the end on any other archive).
void update_archive();

// -A for one file: copies the bytes of the archive file at path into the
// archive, without a header. A file that cannot be opened, or that is the
// archive itself, is reported and counted in errors; a read error ends the
// program with ex_usage, a file that ends before its size with ex_badarch.
void append_file(const char* path);

// --delete: removes the named members. A regular-file archive is written
// anew beside itself and replaced by the new copy once that is complete and
// on the disk (a quit before then leaves it as it was); where there can be no
// copy (a device, other names, no room or no permission in its directory)
// the rest is rewritten in place, a quit waiting for the end, and the
// archive cut after the last block written; the archive "-" goes to
// standard output. Damaged regions dropped are counted in errors; names
// never found are reported.
void junk_archive();

// Writes new_block at the place of the block being rebuilt; with return_to
// non-zero, goes back to the reading position afterwards. Then new_block is
// empty again. Precondition: the archive is open in ar_mode_update.
void write_block(int return_to);

// Moves the archive's position by blocks blocks (negative: back). A position
// that cannot be reached is "Couldn't re-position archive file.", status 3.
void move_arch(std::int64_t blocks);

// Forgets the deletion state (unit tests).
void update_reset_for_tests();

}  // namespace kipo
