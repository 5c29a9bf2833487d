// Reading ahead, passing over and copying member data in bulk. The
// archive's block is the unit of its layout, not of the system call: a
// regular-file archive is read many blocks a call straight into a
// read-ahead of blocks, which fl_read then hands out one by one without
// copying them again, and from which extraction and comparison take many
// blocks of a member's data at once. Listing seeks over whole blocks of data
// instead of reading them, and creating lets the kernel move whole blocks
// from the file into the archive. All of this leaves the archive's bytes,
// baserec, the totals and everything reported exactly as the block-by-block
// path leaves them, and falls back to that path whenever a block must be
// seen (multi-volume bookkeeping, checkpoints, the copy of a standard-input
// archive to standard output) or a read does not deliver whole blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

std::int64_t records_for(std::int64_t bytes) {
  return bytes > 0 ? (bytes + record_bytes - 1) / record_bytes : 0;
}

bool block_in_hand_is_whole() {
  return ar_last == ar_block + blocking && last_read_bytes == blocksize;
}

// The bytes one read-ahead asks for: large enough to make a system call
// rare, small enough to stay in the processor's cache.
constexpr std::int64_t read_ahead_bytes = 256 << 10;

// The kernel copies into a buffer at its full speed only when the buffer
// starts a page, as the file's bytes do.
constexpr std::size_t page_alignment = 4096;

struct free_deleter {
  void operator()(record* p) const { std::free(p); }
};

// Blocks read from the archive and not yet handed out. The archive's
// position is after the last of them, so they must be handed out or given
// back before anything else reads or positions the archive.
struct read_ahead {
  std::unique_ptr<record, free_deleter> slots;  // the blocks, one after the other
  std::size_t records = 0;                      // records the slots hold
  std::int64_t filled = 0;                      // blocks in slots
  std::int64_t next = 0;                        // the next block to hand out
  std::int64_t first_record = 0;  // archive number of the first record of slots[0]
  int regular = -1;               // the archive is a regular host file: 1, 0, or -1 not asked yet
  int asked_for = -1;             // the archive handle that regular answers for
  std::int64_t grow = 1;          // blocks the next fill asks for
};

read_ahead ahead;

record* slot(std::int64_t index) { return ahead.slots.get() + index * blocking; }
std::int64_t blocks_ahead() { return ahead.filled - ahead.next; }
std::int64_t record_of_slot(std::int64_t index) { return ahead.first_record + index * blocking; }

// The archive number of the first record after the block in hand.
std::int64_t record_after_block_in_hand() { return baserec + (ar_last - ar_block); }

// Blocks may come from the read-ahead wherever fl_read would read them: it
// serves plain reading, not the turn to writing of update or the copy of
// every block read to standard output.
bool read_ahead_applies() {
  return ar_reading == ar_mode_read && !time_to_start_writing && !f_multivol &&
         !write_archive_to_stdout;
}

// Blocks may pass by without fl_read when no block read must be seen on its
// way.
bool may_pass_blocks() {
  return read_ahead_applies() && !eof_seen && !f_checkpoint && block_in_hand_is_whole() &&
         ar_record == ar_last;
}

// Puts the blocks not handed out back into the archive, which then stands
// after the block in hand again.
void give_back_read_ahead() {
  const std::int64_t blocks = blocks_ahead();
  ahead.filled = ahead.next = 0;
  if (blocks > 0) rmtlseek(archive, -blocks * blocksize, SEEK_CUR);
}

// Blocks read ahead belong where they were read: a block in hand numbered
// otherwise means that the archive was repositioned meanwhile, and the
// read-ahead is stale.
void check_read_ahead(std::int64_t next_record) {
  if (blocks_ahead() > 0 && record_of_slot(ahead.next) != next_record) drop_read_ahead();
}

// Whether the archive is a regular host file, asked once per archive: the
// question costs a system call, and the read-ahead asks it at every fill.
bool archive_is_regular_file() {
  if (ahead.regular < 0 || ahead.asked_for != archive || device_table.readptr != host_read) {
    ahead.regular = host_regular_file(archive) ? 1 : 0;
    ahead.asked_for = archive;
  }
  return ahead.regular == 1;
}

// Gives the read-ahead room for records records. False when it cannot have
// it; the blocks are then read one by one.
bool allocate_slots(std::size_t records) {
  if (ahead.records == records) return true;
  // The block in hand must not lie in the slots given up.
  const std::less<const record*> before;
  if (ahead.slots && !before(ar_block, ahead.slots.get()) &&
      before(ar_block, ahead.slots.get() + ahead.records))
    return false;
  const std::size_t bytes = records * recordsize;
  const std::size_t rounded = (bytes + page_alignment - 1) / page_alignment * page_alignment;
  ahead.slots.reset(static_cast<record*>(std::aligned_alloc(page_alignment, rounded)));
  ahead.records = ahead.slots ? records : 0;
  return ahead.slots != nullptr;
}

// Reads as many whole blocks as the read-ahead holds, the first of them to
// be numbered first_record. A part of a block at the end of what was read
// is put back, so that the block-by-block path reads it as a short block.
// Returns false when not one whole block came.
bool fill_read_ahead(std::int64_t first_record) {
  ahead.filled = ahead.next = 0;
  if (!archive_is_regular_file()) return false;
  const std::int64_t most = std::max<std::int64_t>(1, read_ahead_bytes / blocksize);
  if (!allocate_slots(static_cast<std::size_t>(most * blocking))) return false;
  // The read-ahead starts with one block and doubles while reading goes on,
  // so that a short archive, or one read only in part, is not read beyond
  // what its reader takes.
  const std::int64_t blocks = std::min(ahead.grow, most);
  ahead.grow = std::min(ahead.grow * 2, most);
  // The block in hand may be one of the slots about to be read over.
  keep_saved_record();
  // The blocks are addressed as bytes of the slots, not of one record.
  char* const bytes = reinterpret_cast<char*>(slot(0));
  const long got = rmtread(archive, bytes, static_cast<long>(blocks * blocksize));
  if (got <= 0) return false;
  // The part is delivered again by the next read, as the host file's own
  // read-ahead would deliver it; a regular file can also go back over it.
  if (const long part = got % blocksize;
      part != 0 && !host_unread(archive, bytes + (got - part), part))
    rmtlseek(archive, -part, SEEK_CUR);
  ahead.filled = got / blocksize;
  ahead.first_record = first_record;
  return ahead.filled > 0;
}

// Seeking over blocks skips what the reader would otherwise see of them.
bool may_seek_over_blocks() {
  return ar_reading && !time_to_start_writing && !eof_seen && !f_multivol && !f_checkpoint &&
         !write_archive_to_stdout && block_in_hand_is_whole() && ar_record == ar_last &&
         archive_is_regular_file();
}

// Passes over up to blocks blocks of the read-ahead. Returns the blocks
// passed over.
std::int64_t pass_over_read_ahead(std::int64_t blocks) {
  if (!may_pass_blocks()) return 0;
  check_read_ahead(record_after_block_in_hand());
  blocks = std::min(blocks, blocks_ahead());
  use_blocks(blocks * blocksize);
  return blocks;
}

// Accounts for blocks passed by in the archive itself, past the block in
// hand, as read and used. The block in hand stays as it is, used up: a
// header registered with saverec in it is still saved when the next block
// is read over it. A reader that jumps ahead may soon jump again, so the
// read-ahead starts small once more.
void count_blocks_passed(std::int64_t blocks) {
  if (blocks > 0) baserec += (ar_last - ar_block) + (blocks - 1) * blocking;
  ahead.grow = 1;
}

// Seeks over up to blocks whole blocks that lie within the archive file and
// accounts for them as read and used. Returns the blocks passed over.
std::int64_t seek_in_archive(std::int64_t blocks) {
  const std::int64_t position = rmtlseek(archive, 0, SEEK_CUR);
  const std::int64_t size = host_file_size(archive);
  if (position < 0 || size < position) return 0;
  // The block that meets the end of the file is read, so that a short or
  // missing block is seen as the block-by-block path sees it.
  blocks = std::min(blocks, (size - position) / blocksize);
  if (blocks <= 0) return 0;
  const std::int64_t target = position + blocks * blocksize;
  if (rmtlseek(archive, target, SEEK_SET) != target) {
    rmtlseek(archive, position, SEEK_SET);
    return 0;
  }
  count_blocks_passed(blocks);
  return blocks;
}

// Passes over up to blocks whole blocks, those read ahead first, and
// accounts for them as read and used. Returns the blocks passed over.
std::int64_t seek_over_blocks(std::int64_t blocks) {
  const std::int64_t passed = pass_over_read_ahead(blocks);
  // With blocks still read ahead the archive does not stand where a seek
  // would start.
  if (blocks == passed || blocks_ahead() > 0 || !may_seek_over_blocks()) return passed;
  return passed + seek_in_archive(blocks - passed);
}

bool is_regular_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whole blocks may go from the file to the archive without the block when
// no block written must be seen on its way.
bool may_copy_in_kernel(int fd) {
  return !ar_reading && !f_multivol && !f_checkpoint && !tape_length && ar_record == ar_block &&
         host_regular_file(archive) && is_regular_fd(fd);
}

// Accounts for blocks written past the block, as fl_write would have.
void count_blocks_written(std::int64_t blocks) {
  if (f_totals)
    tot_written += static_cast<std::uint64_t>(blocks) * static_cast<unsigned>(blocksize);
  volume_bytes_written += blocks * blocksize;
  baserec += blocks * blocking;
}

// The kernel copied part of a block: the archive goes back to the block's
// start and the part is read from the file into the block, which is written
// whole later; the file's offset is left after what the block holds.
// Returns the bytes now in the block.
std::int64_t take_back_partial_block(int fd, std::int64_t partial) {
  const std::int64_t here = rmtlseek(archive, 0, SEEK_CUR);
  rmtlseek(archive, here - partial, SEEK_SET);
  const off_t start = ::lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(partial);
  const ssize_t got = ::pread(fd, ar_block->charptr, static_cast<std::size_t>(partial), start);
  const std::int64_t back = got > 0 ? got : 0;
  ::lseek(fd, start + static_cast<off_t>(back), SEEK_SET);
  return back;
}

// Uses the records that received bytes and zeroes the rest of the last one.
void use_filled_records(record* first, std::int64_t bytes) {
  if (bytes <= 0) return;
  const std::int64_t records = records_for(bytes);
  std::memset(reinterpret_cast<char*>(first) + bytes, 0,
              static_cast<std::size_t>(records * record_bytes - bytes));
  userec(first + records - 1);
}

struct kernel_copy {
  std::int64_t taken = 0;  // bytes that reached the member
  bool complete = false;   // every whole block asked for was copied
  int error = 0;           // why not, or 0 when the file ended
};

// Moves the whole blocks of the data left from fd into the archive inside
// the kernel.
kernel_copy copy_blocks_in_kernel(int fd, std::int64_t left) {
  const std::int64_t want = left / blocksize * blocksize;
  kernel_copy result;
  const std::int64_t got = host_copy_in(archive, fd, want, &result.error);
  count_blocks_written(got / blocksize);
  result.taken = got / blocksize * blocksize;
  if (const std::int64_t partial = got % blocksize) {
    const std::int64_t back = take_back_partial_block(fd, partial);
    use_filled_records(ar_block, back);
    result.taken += back;
  }
  result.complete = got == want;
  return result;
}

struct piece {
  std::int64_t got = 0;   // bytes read, -1 on failure
  std::int64_t room = 0;  // bytes asked for
};

// Reads the next piece of member data straight into the free records of the
// block; a failure is noted in out.
piece read_piece(int fd, std::int64_t left, copy_outcome& out) {
  if (f_multivol) save_sizeleft = left;
  record* const rec = findrec();
  piece p;
  p.room = std::min((endofrecs() - rec) * record_bytes, left);
  ssize_t got;
  do got = ::read(fd, rec->charptr, static_cast<std::size_t>(p.room));
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    out.error = errno;
    out.room = static_cast<long>(p.room);
    p.got = -1;
    return p;
  }
  use_filled_records(rec, got);
  p.got = got;
  return p;
}

// Members this long go from the archive to their file inside the kernel.
constexpr std::int64_t kernel_copy_bytes = 1 << 20;

// The kernel's copy refuses a file in append mode. A file of our own is put
// at its end, where append mode puts every write, and out of append mode
// for the copy; a descriptor shared with others is left as it is, and
// copied only when it does not append.
struct append_pause {
  int fd;
  int flags;
  bool paused = false;
  bool usable = true;

  append_pause(int descriptor, file_owner owner) : fd(descriptor), flags(::fcntl(fd, F_GETFL)) {
    if (flags < 0 || !(flags & O_APPEND)) {
      usable = flags >= 0;
      return;
    }
    usable = owner == file_owner::own && ::lseek(fd, 0, SEEK_END) >= 0 &&
             ::fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0;
    paused = usable;
  }
  ~append_pause() {
    if (paused) ::fcntl(fd, F_SETFL, flags);
  }
  append_pause(const append_pause&) = delete;
  append_pause& operator=(const append_pause&) = delete;
};

// What becomes of the blocks of a bulk write that stopped after written
// bytes (or failed, -1): a block cut short is used, as the piece-by-piece
// loop uses it after the same short write; a block not begun is left to it.
bulk_outcome stopped_write(std::int64_t written) {
  bulk_outcome out;
  const std::int64_t whole = std::max<std::int64_t>(written, 0) / blocksize;
  if (written > whole * blocksize) {
    out.cut = written - whole * blocksize;
    out.used = (whole + 1) * blocksize;
  } else {
    out.stopped = true;
    out.used = whole * blocksize;
  }
  return out;
}

// Whole blocks of the read-ahead, filled first when it is used up, to fd
// in one write.
bulk_outcome write_read_ahead(int fd, std::int64_t count) {
  char* data = nullptr;
  const std::int64_t bytes = peek_blocks(count, &data);
  if (bytes == 0) return {};
  const ssize_t written = ::write(fd, data, static_cast<std::size_t>(bytes));
  bulk_outcome out;
  if (written == bytes)
    out.used = bytes;
  else
    out = stopped_write(written);
  use_blocks(out.used);
  return out;
}

// Whole blocks from the archive to fd inside the kernel, up to the block
// that meets the end of the archive file, which is read the ordinary way.
// Sets copied false when the kernel cannot copy them.
bulk_outcome copy_out_in_kernel(int fd, std::int64_t count, file_owner owner, bool& copied) {
  copied = false;
  const std::int64_t position = rmtlseek(archive, 0, SEEK_CUR);
  const std::int64_t size = host_file_size(archive);
  if (position < 0 || size < position) return {};
  const std::int64_t bytes = std::min(count / blocksize, (size - position) / blocksize) * blocksize;
  if (bytes <= 0) return {};
  copy_out_result result;
  {
    const append_pause pause(fd, owner);
    if (!pause.usable) return {};
    // The copy reads the archive: messages are taken first, as for any read.
    drain_messages(ex_quit_drain);
    result = host_copy_out(archive, fd, bytes, blocksize);
  }
  if (result.unsupported) return {};
  copied = true;
  bulk_outcome out;
  if (result.write_error != 0) {
    out = stopped_write(result.written);
    // The block cut short is passed over in the archive as well.
    if (out.cut >= 0) rmtlseek(archive, position + out.used, SEEK_SET);
  } else {
    out.used = result.written;
    // The block where the read stopped is read again the ordinary way.
    out.stopped = result.read_short;
  }
  count_blocks_passed(out.used / blocksize);
  return out;
}

}  // namespace

bulk_outcome write_blocks(int fd, std::int64_t count, file_owner owner) {
  if (count < blocksize || !may_pass_blocks()) return {};
  check_read_ahead(record_after_block_in_hand());
  if (blocks_ahead() == 0 && count >= kernel_copy_bytes && archive_is_regular_file()) {
    bool copied = false;
    const bulk_outcome out = copy_out_in_kernel(fd, count, owner, copied);
    if (copied) return out;
  }
  return write_read_ahead(fd, count);
}

bool read_block_ahead() {
  if (!read_ahead_applies()) {
    give_back_read_ahead();
    return false;
  }
  check_read_ahead(baserec);
  if (blocks_ahead() == 0 && !fill_read_ahead(baserec)) return false;
  // A block handed out is an archive read like any other.
  drain_messages(ex_quit_drain);
  ar_block = slot(ahead.next++);
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  last_read_bytes = blocksize;
  return true;
}

void drop_read_ahead() {
  ahead.filled = ahead.next = 0;
  ahead.regular = -1;
  ahead.grow = 1;
}

std::int64_t peek_blocks(std::int64_t count, char** data) {
  if (count < blocksize || !may_pass_blocks()) return 0;
  const std::int64_t next_record = record_after_block_in_hand();
  check_read_ahead(next_record);
  if (blocks_ahead() == 0 && !fill_read_ahead(next_record)) return 0;
  *data = reinterpret_cast<char*>(slot(ahead.next));
  return std::min(count / blocksize, blocks_ahead()) * blocksize;
}

void use_blocks(std::int64_t bytes) {
  const std::int64_t blocks = std::min(bytes / blocksize, blocks_ahead());
  if (blocks <= 0) return;
  keep_saved_record();
  ahead.next += blocks;
  ar_block = slot(ahead.next - 1);
  ar_last = ar_block + blocking;
  ar_record = ar_last;
  last_read_bytes = blocksize;
  baserec = record_of_slot(ahead.next - 1);
}

bool skip_data(std::int64_t size) {
  std::int64_t records = records_for(size);
  while (records > 0) {
    record* const rec = findrec();
    if (!rec) return false;
    const std::int64_t used = std::min<std::int64_t>(endofrecs() - rec, records);
    userec(rec + used - 1);
    records -= used;
    if (records >= blocking) records -= seek_over_blocks(records / blocking) * blocking;
  }
  return true;
}

copy_outcome copy_into_archive(int fd, std::int64_t count) {
  copy_outcome out;
  bool kernel = true;
  while (out.copied < count) {
    const std::int64_t left = count - out.copied;
    if (ar_record == ar_last) findrec();  // writes the full block, as the next piece would
    if (kernel && left >= blocksize && may_copy_in_kernel(fd)) {
      const kernel_copy k = copy_blocks_in_kernel(fd, left);
      out.copied += k.taken;
      if (k.complete) continue;
      if (k.error == 0) break;  // the file ended early
      // The record path meets a read failure again and reports it; a write
      // failure shows when the block is written.
      kernel = false;
      continue;
    }
    const piece p = read_piece(fd, left, out);
    if (p.got < 0) break;
    out.copied += p.got;
    if (p.got < p.room) break;
  }
  return out;
}

}  // namespace kipo
