// The record buffer over the device table: one block of `blocking` records
// from which the commands take records and to which they hand them back; the
// block is read from or written to the archive whole, through the device
// table's wrappers. Also the archive's opening and closing, checkpoints and
// totals, read-error recovery, short blocks, the turn from reading to writing
// for update and delete, and the hand-over of a full or empty medium to the
// volume change.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "archive/tar_header.h"

namespace kipo {

// Modes of open_archive, kept in ar_reading.
inline constexpr int ar_mode_write = 0;   // create
inline constexpr int ar_mode_read = 1;    // list, extract, compare
inline constexpr int ar_mode_update = 2;  // read, then write in place

extern record* ar_block;                   // the block: blocksize bytes
extern record* ar_record;                  // next record to hand out
extern record* ar_last;                    // end of the valid records of the block
extern int ar_reading;                     // mode of open_archive; 0 once writing
extern std::int64_t baserec;               // archive number of the block's first record
extern int archive;                        // handle of the open archive (0/1: stdin/stdout)
extern int eof_seen;                       // a read found no more data
extern const char* save_name;              // -M: member in transfer, or null
extern std::int64_t save_sizeleft;         // -M: its bytes not yet handed over
extern std::int64_t save_totsize;          // -M: its full size
extern record record_save_area;            // copy of the registered header (saverec)
extern int time_to_start_writing;          // update: the next block change starts writing
extern record* output_start;               // update: first record written into the last block read
extern int write_archive_to_stdout;        // "-" in mode 2: every block read goes on to stdout
extern std::int64_t checkpoint_count;      // --checkpoint: blocks read and written
extern int read_error_count;               // failed reads of the current block
extern std::int64_t volume_bytes_written;  // bytes on the current volume (-L)

// Opens the first entry of ar_files in the given mode (ar_mode_*), allocates
// the block and, when reading, reads the first block and checks the -V label;
// when writing under -V, places the label. Every refusal is reported and ends
// the program (statuses 1, 3, 5).
void open_archive(int mode);

// The next record of the block, reading or writing a block first when the
// block is used up. Null at the end of the archive data (reading).
record* findrec();

// Declares rec and every record before it in the block used.
void userec(record* rec);

// The end of the valid records of the block: callers may use every record
// from findrec() up to, not including, endofrecs().
record* endofrecs();

// Registers the address of a pointer to a header that must stay valid while
// reading on (null clears it): when its block is replaced, the header is
// copied to record_save_area and the pointer set there.
void saverec(record** pointer);

// Ends the current block: writes it when writing, reads the next when reading.
void flush_archive();

// Writes the block (checkpoint, -L limit, totals, volume change under -M).
void fl_write();
// Reads the next block (checkpoint, saverec, stdout copy, retries, short blocks).
void fl_read();

// Counts a block that was written past fl_write (the new copy of a delete)
// as fl_write counts one: checkpoint, totals, bytes of the volume.
void note_block_written();

// "can't write to %s" (negative count) or "only wrote %u of %u bytes to %s",
// status 3.
[[noreturn]] void writeerror(long count);
// "read error on %s"; ends with status 3 in the first block or after too many
// errors in one block, otherwise returns so that the block is read again.
void readerror();

// Moves the archive back one block before the block read last is rewritten;
// when that fails, zeroes the records before output_start after a message.
void backspace_output();

// Writes the last block when writing, cuts the archive after it for delete,
// verifies under -W and closes the archive.
void close_archive();

// After a reading pass saw the end of the data: an empty writing block there.
void reset_eof();

// The tail of append, update and concatenate, written behind the archive's
// data. begin_tail is called once writing is to begin at ar_record, after
// reset_eof; end_tail after close_archive. On a regular-file archive any end
// of the program in between (a write error, a full disk, a quit, a file
// that shrinks) cuts the archive after its last complete member, ends it with
// zero records to the end of that block and leaves it one block longer than
// the cut at most; quits end the program at once there. On any other
// archive a quit waits for end_tail, which then ends the program with
// ex_quit_drain.
void begin_tail();
// A member starts at the next record: the place an early end cuts back to.
// Does nothing outside a tail.
void note_member_start();
// The tail is complete: ends its quit section (a quit kept meanwhile ends
// the program now).
void end_tail();

// A consumer of archive bytes for wantbytes: (bytes, data) -> non-zero to
// skip the rest without calling it again.
using want_function = int (*)(long size, char* data);

// Hands the next count bytes of the archive to function, a piece at a time
// (at most to the end of the block), releasing their records. Returns 0, or
// -1 after "Unexpected EOF on archive file".
int wantbytes(std::int64_t count, want_function function);

// A want_function that takes the piece and does nothing.
int no_op(long size, char* data);

// Compressed archives: "MS-DOS %s can't use compressed or remote archives\n"
// on stderr, status 1.
[[noreturn]] void child_open();

// The number of the archive record in hand, counted from 0 (the -R prefix).
std::int64_t current_record_number();

// Passes over the records holding size bytes of member data, as many
// findrec/userec rounds would. On a seekable regular-file archive whole
// blocks are sought over instead of read (unless -M, --checkpoint or the
// stdout copy need every block). Returns false when the archive data end
// first; nothing is reported then.
bool skip_data(std::int64_t size);

// Makes whole blocks of member data available in one piece, as a
// precondition of moving them in bulk: when the block in hand is used up
// and the archive is a regular file read with nothing that must see each
// block (-M, --checkpoint, an update), sets *data to the bytes of up to
// count / blocksize of the blocks that follow, read ahead, and returns their
// size (a multiple of blocksize). Nothing is used yet: the caller uses what
// it takes with use_blocks, and findrec hands out the rest as usual.
// Returns 0 when the blocks must come one by one through findrec.
std::int64_t peek_blocks(std::int64_t count, char** data);

// Uses the first bytes / blocksize blocks of those peek_blocks made
// available, as findrec/userec rounds over them would: the last of them is
// the block in hand then, used up.
void use_blocks(std::int64_t bytes);

// Outcome of write_blocks.
struct bulk_outcome {
  std::int64_t used = 0;  // bytes of the blocks used: written whole, or cut short
  std::int64_t cut = -1;  // a write stopped inside the last block used, after this
                          // many of its bytes; -1 when none did
  bool stopped = false;   // a read or write stopped where a block starts: the next
                          // block must come through findrec, which meets it again
};

// Whose a descriptor is: a file of our own may be taken out of append mode
// for a kernel copy; a shared one is left as it is.
enum class file_owner { own, shared };

// Writes whole blocks of member data, up to count / blocksize of them, from
// the archive to fd many blocks a write, or inside the kernel for long
// members, where peek_blocks would make them available. A write cut short
// inside a block uses that block, as a record-by-record loop uses it after
// the same short write; one that stops where a block starts leaves it. The
// used blocks are passed as userec would pass them. Returns nothing used
// when the blocks must come one by one through findrec.
bulk_outcome write_blocks(int fd, std::int64_t count, file_owner owner);

// Outcome of copy_into_archive.
struct copy_outcome {
  std::int64_t copied = 0;  // bytes taken from the file into the archive
  int error = 0;            // errno of a failed read of the file, or 0
  long room = 0;            // bytes asked for by the read that failed
};

// Moves count bytes of member data from fd (at its current offset) into the
// records that follow, zero-padding the last record, as the record-by-record
// copy does: with -M, save_sizeleft is set before each piece (save_name and
// save_totsize are the caller's). When the archive is a regular file and the
// data start a block, whole blocks go from fd to the archive inside the
// kernel. Stops early at the end of fd or at a read error; the records that
// received bytes are used, the rest of the member is the caller's.
copy_outcome copy_into_archive(int fd, std::int64_t count);

// True when st is the file that the open archive is (same device and
// inode): a regular file behind the host file set, standard input or output
// included. Extraction, restore and renames never write it; create, append
// and update never store it.
bool is_the_archive(const struct stat& st);

// Frees the block and resets every buffer state (unit tests).
void buffer_reset_for_tests();

}  // namespace kipo

namespace kipo {

// The volume-number file of --volno-file: read before the command, written after.
void init_volume_number();
void closeout_volume_number();

}  // namespace kipo
