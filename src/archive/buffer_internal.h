// State and steps that the record buffer's files share and no other module
// uses.
#pragma once

#include <cstdint>

namespace kipo {

extern std::int64_t last_read_bytes;      // bytes of the block read last (short blocks)
extern std::int64_t block_being_written;  // first record of the block fl_write writes, or -1

// close_archive has closed the archive: a cut of the tail uses its own
// descriptor of the file from then on.
void note_archive_closed();

// Forgets the tail (unit tests).
void tail_reset_for_tests();

// Copies the header registered with saverec out of the block in hand, which
// is about to be replaced, and points the registered pointer at the copy.
void keep_saved_record();

// Makes the buffer's own block the block in hand again, with the records of
// the block in hand copied into it (after a block was handed out in place
// from the driver's read-ahead).
void use_own_block();

// The next block in place, out of the driver's read-ahead, as fl_read would
// read it. Called by fl_read once the block in hand is released (baserec
// already numbers the next block). Returns false when the block must be read
// the ordinary way into the buffer's own block (which is then in hand): the
// driver has no read-ahead, a block must be seen on its way, or the
// read-ahead met the end of the archive, a short block or a read error,
// which the ordinary read then meets again and reports.
bool read_block_in_place();

// Notes which file the open archive is (is_the_archive).
void note_archive_identity();

// Forgets what the bulk paths know of the archive (a new archive).
void forget_bulk_state();

// Under -M with a member in transfer: bytes of it are still left.
void note_bytes_left(std::int64_t bytes);

}  // namespace kipo
