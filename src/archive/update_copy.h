// The new copy that a delete writes beside a regular-file archive and
// renames over it once it is complete, so that the archive on disk is at any
// moment the old one or the new one, never a mixture.
#pragma once

#include <cstdint>

#include "archive/tar_header.h"

namespace kipo {

// Begins the new copy of the open archive: a temporary file in the archive's
// directory (its name resolved through symbolic links, so that a link to the
// archive stays a link), holding the archive's first prefix bytes (whole
// blocks that stay as they are), with room reserved for the rest. Returns
// false when the archive is to be rewritten in place: silently when it is
// no regular host file, is standard input, has other names (hard links) or
// is written under -M or -L; after a message naming the archive when the new
// copy cannot be made there (no room, no permission in the directory).
bool begin_new_copy(std::int64_t prefix);

// True between begin_new_copy and the end of commit_new_copy.
bool new_copy_active();

// The block of the new copy to fill next: blocksize bytes.
record* new_copy_block();

// The block from new_copy_block is filled; it is counted as a block written
// (checkpoints, totals) and written with the blocks before it, many at a
// time. Returns the block to fill next. A failed write ends the program
// (ex_badarch); the archive is left as it was.
record* new_copy_block_done();

// Moves whole blocks of the archive, from byte offset from on, at most
// bytes of them, into the new copy behind its blocks so far, inside the
// kernel, each counted as new_copy_block_done counts one. The block from
// new_copy_block must be empty; it is another one afterwards (ask again).
// Returns the bytes moved, a whole number of blocks: 0 when the kernel
// cannot move them (they then come block by block).
std::int64_t new_copy_move(std::int64_t from, std::int64_t bytes);

// Completes the new copy: writes it out, makes it end after its last block,
// flushes it to the disk, gives it the archive's mode, owner (where
// permitted) and extended attributes, renames it over the archive and makes
// it the open archive. A failure ends the program (ex_badarch) with the
// archive as it was. Any end of the program before the rename removes the
// new copy.
void commit_new_copy();

// Forgets the new copy, removing it when it is still there (unit tests).
void new_copy_reset_for_tests();

}  // namespace kipo
