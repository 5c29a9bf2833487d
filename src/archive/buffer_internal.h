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

// A number of its own for each member_in_transfer under -M while it is in
// force, 0 when none is: a member is told from the next one by it.
std::uint64_t member_transfer_serial();

// True between read_again_from_start and end_reading_again (verify).
extern bool reading_again;

// Runs the comparison of -W registered with set_verify_hook, if any.
void run_verify_hook();

// A block that came back short, count bytes of blocksize (0 or more): whole
// records are a shorter block (ar_last set); a partial record is completed
// by further reads under -B, else "only read %ld bytes from archive %s",
// status 3.
void take_short_block(long count);

// Reads the next block of the archive into the block in hand, ar_record at
// its start: a failed read is readerror and read again, a short one goes to
// take_short_block. No volume change.
void read_volume_block();

// The volume change of -M (buffer_volume.cpp).
// After a complete block was written and before each block is read: notes
// the member in transfer (save_name, save_totsize, save_sizeleft) for the
// continuation header of a volume change.
void note_member_in_transfer();
// findrec hands out ar_record of a block being written: notes what is in
// transfer there.
void note_record_handed_out();
// fl_write could not write the block whole (count: what rmtwrite answered,
// errno set): the next volume takes it behind its headers; the records they
// push out begin the next block. A write error other than the end of the
// medium, or a short write on the new volume, is writeerror (status 3).
void change_volume_after_write(long count);
// fl_read found the volume exhausted: the next volume is opened and checked
// (asking again while it is the wrong one), and its first block is in hand
// with ar_record past its label and continuation header. False when no
// volume changes (a verification reads again).
bool change_volume_after_read();
// Forgets the member noted (unit tests).
void continued_reset_for_tests();

}  // namespace kipo
