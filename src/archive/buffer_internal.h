// State that the record buffer's two files share and no other module uses.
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

// The next block from the read-ahead of a regular-file archive, as fl_read
// would read it; the read-ahead is filled from the archive when it is used
// up. Called by fl_read once the block in hand is released (baserec already
// numbers the next block). Returns false when the block must be read the
// ordinary way: the archive is not a regular host file, or the read-ahead
// met the end of the file, a short block or a read error, which the
// ordinary read then meets again and reports.
bool read_block_ahead();

// Forgets the read-ahead (a new archive, a repositioned one).
void drop_read_ahead();

}  // namespace kipo
