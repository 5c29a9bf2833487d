// The record buffer over the device table: one block of `blocking` records
// from which the commands take records and to which they hand them back; the
// block is read from or written to the archive whole, through the device
// table's wrappers. Also the archive's opening and closing, checkpoints and
// totals, read-error recovery, short blocks, the turn from reading to writing
// for update and delete, and the hand-over of a full or empty medium to the
// volume change. Only the buffer's own files (buffer*.cpp) change its
// state; the commands ask for what they need through the operations here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include <string>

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
// verifies under -W (the verify hook) and closes the archive.
void close_archive();

// The comparison that -W runs once an archive (or, later, a volume) is
// written, before it is closed: registered by the comparing module, so that
// the buffer knows no command. Null (the start) runs none.
void set_verify_hook(void (*hook)());

// Starts reading the archive again from its first block, as open_archive
// reads it: the block in hand becomes the archive's first block, numbered 0,
// no header registered with saverec. False, nothing changed, when the
// archive cannot be rewound (errno set).
bool read_again_from_start();
// Ends the reading of read_again_from_start: the buffer is in writing mode
// again, as the close expects.
void end_reading_again();

// After a reading pass saw the end of the data: an empty writing block there.
void reset_eof();

// Append, update and concatenate: writing begins at the next record of the
// block in hand (the end of the archive's data). The next block change
// writes the block back where it was read, records before that one kept.
void start_writing_here();

// True when rec (a record of the block in hand) and everything after it to
// the end of the archive are zero bytes. Beyond the block in hand only an
// archive with a size is looked at (other archives answer false); the
// reading position is kept.
bool only_zeros_from(const record* rec);

// The bytes of the archive's medium, or -1 when it has no size (a stream, a
// device).
std::int64_t archive_size();

// The archive's position: the byte after the block in hand when reading.
// A position that cannot be asked is "Couldn't re-position archive file.",
// status 3.
std::int64_t reading_position();

// Moves the archive's position by offset bytes (negative: back), at full
// width. A position that cannot be reached is "Couldn't re-position archive
// file.", status 3.
void move_reading_position(std::int64_t offset);

// Delete: writes block (blocksize bytes) in place of the block that lies
// behind bytes behind the reading position, then, with go_back, returns to
// the reading position (one block further on than before, since the block
// written stands there). On standard input the block goes to standard
// output instead and nothing moves. Counted as fl_write counts a block.
void write_block_behind(const record* block, std::int64_t behind, bool go_back);

// Delete from standard input: the blocks read are passed on to standard
// output only once the member they hold is known to stay. hold_passing_on
// stops passing them on and returns whether they were being passed on;
// resume_passing_on writes count held records to standard output first and
// passes on again; stop_passing_on stops for good (the rebuilt blocks go out
// instead).
bool hold_passing_on();
void resume_passing_on(const record* held, std::size_t count);
void stop_passing_on();

// Delete from standard input that deleted nothing: the block in hand,
// completed with zero records, goes on to standard output.
void pass_on_block_in_hand();

// The new copy of a delete replaces the archive: the archive is closed and
// fd, a file open for reading and writing that stands at its end, is the
// archive from now on.
void replace_archive_file(int fd);

// The host descriptor of the file that the archive is, or -1 when it is no
// file (its status, name and attributes are the archive's).
int archive_descriptor();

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

// What most readers say when the archive ends inside a member.
inline constexpr const char unexpected_eof[] = "Unexpected EOF on archive file";

// Says unexpected_eof (for the readers that take records one at a time).
void report_unexpected_eof();

// The pieces of the next count bytes of the archive, one after the other:
// each the bytes from the next record to the end of the block in hand, at
// most what is left (and at most a given size). A piece's records are used
// when the next one is asked for, or by done. Reading, the archive may end
// first: end_message is said then, once (null: nothing), and no further
// piece comes. Writing, the pieces are free records to fill. Under -M a
// member_in_transfer in force learns how many bytes are left before each
// piece.
class archive_pieces {
 public:
  explicit archive_pieces(std::int64_t count, const char* end_message = unexpected_eof);
  ~archive_pieces() { done(); }
  archive_pieces(const archive_pieces&) = delete;
  archive_pieces& operator=(const archive_pieces&) = delete;

  // The next piece, of at most most bytes; null when the count is used up
  // or the archive ended first.
  char* next(std::int64_t most = INT64_MAX);
  // The bytes of the piece next gave.
  std::int64_t size() const { return piece_; }
  // Bytes not handed out yet.
  std::int64_t left() const { return left_; }
  // True when the archive ended before the count was used up.
  bool ended() const { return ended_; }
  // Bytes that the caller moved itself (in bulk), after the piece in hand:
  // they are no longer left.
  void moved(std::int64_t bytes) { left_ -= bytes; }
  // Uses the records of the piece in hand.
  void done();
  // Passes over what is left, as skip_data does; the archive ending first is
  // said as next says it. False then.
  bool pass_over_rest();

 private:
  std::int64_t left_;
  std::int64_t piece_ = 0;
  record* rec_ = nullptr;  // first record of the piece in hand, not used yet
  const char* end_message_;
  bool ended_ = false;
};

// Reads the next size bytes of the archive as a member's text (a long name,
// a table of mangled names, a directory's contents), appending at most keep
// of them to text; the rest is passed by. The text grows only as the archive
// delivers it. False when the archive ends first, after end_message (null:
// nothing said).
bool read_member_text(std::int64_t size, std::string& text, std::size_t keep,
                      const char* end_message = unexpected_eof);

// The member whose data are in transfer, for the volume change under -M
// (save_name, save_totsize, save_sizeleft): set when a member's data start,
// kept up to date by the buffer's transfers (archive_pieces, skip_file,
// copy_into_archive, the padding of a member) as the data move, cleared when
// the guard ends. Without -M it does nothing. Guards do not nest.
class member_in_transfer {
 public:
  member_in_transfer(const char* name, std::int64_t size);
  ~member_in_transfer();
  member_in_transfer(const member_in_transfer&) = delete;
  member_in_transfer& operator=(const member_in_transfer&) = delete;
};

// Releases the data records of a member of size bytes; the archive ending
// first is "Unexpected EOF on archive file", status 3.
void skip_file(std::int64_t size);

// Releases the extended sparse records that follow the header just released.
void skip_extended_headers();

// Writes count zero records as the rest of a member's data, of which left
// bytes are still owed (-M bookkeeping).
void write_zero_records(std::int64_t count, std::int64_t left);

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
// findrec/userec rounds would. Where the driver can seek over blocks, whole
// blocks are sought over instead of read (unless -M, --checkpoint or the
// stdout copy need every block). Returns false when the archive data end
// first; nothing is reported then.
bool skip_data(std::int64_t size);

// True when the archive's driver moves it in bulk (a host file): the bulk
// paths below may then take many blocks at once. False for a driver that
// moves one block per call.
bool archive_moves_in_bulk();

// Makes whole blocks of member data available in one piece, as a
// precondition of moving them in bulk: when the block in hand is used up
// and the driver reads ahead, with nothing that must see each block (-M,
// --checkpoint, an update), sets *data to the bytes of up to count /
// blocksize of the blocks that follow, read ahead, and returns their size (a
// multiple of blocksize). Nothing is used yet: the caller uses what it takes
// with use_blocks, and findrec hands out the rest as usual. Returns 0 when
// the blocks must come one by one through findrec.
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
// copy does (a member_in_transfer in force is kept up to date). Where the
// driver copies in bulk and the data start a block, whole blocks go from fd
// to the archive inside the kernel. Stops early at the end of fd or at a read error; the records that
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
