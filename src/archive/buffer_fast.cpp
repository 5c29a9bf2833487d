// Passing over, taking and copying member data in bulk, and the one
// decision of which path a transfer takes. A driver set that offers bulk
// capabilities (host files) reads ahead in runs of many blocks; blocks are
// taken out of that read-ahead in place, without copying them again, and
// extraction and comparison take many blocks of a member's data at once.
// Listing seeks over whole blocks of data instead of reading them, and
// creating and extracting let the kernel move whole blocks between the
// archive and a file. All of this leaves the archive's bytes, baserec, the
// totals and everything reported exactly as the block-by-block path leaves
// them, and falls back to that path whenever the driver offers no bulk
// capability (a tape, a floppy, a remote archive, a pipe), a block must be
// seen (multi-volume bookkeeping, checkpoints, the copy of a standard-input
// archive to standard output) or a read does not deliver whole blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// Members this long go from the archive to their file inside the kernel.
constexpr std::int64_t kernel_copy_bytes = 1 << 20;

std::int64_t records_for(std::int64_t bytes) {
  return bytes > 0 ? (bytes + record_bytes - 1) / record_bytes : 0;
}

bool block_in_hand_is_whole() {
  return ar_last == ar_block + blocking && last_read_bytes == blocksize;
}

// The archive number of the first record after the block in hand.
std::int64_t record_after_block_in_hand() { return baserec + (ar_last - ar_block); }

// Whether the archive's driver moves it in bulk (it has a size), asked once
// per archive: the question costs a system call.
struct bulk_answer {
  int archive = -1;                  // the handle it answers for
  const BulkDevice* set = nullptr;   // ... under this driver
  bool sized = false;
};
bulk_answer answer;


// The blocks that peek_blocks made readable, in the driver's read-ahead.
struct peeked_blocks {
  char* data = nullptr;
  std::int64_t blocks = 0;
  std::int64_t first_record = -1;  // archive number of the first of them
};
peeked_blocks peeked;

// What a transfer is.
enum class bulk_use {
  read_block,   // fl_read's next block
  take_blocks,  // whole blocks of member data taken where they lie
  copy_out,     // whole blocks of member data to a file
  pass_over,    // whole blocks passed over unread
  copy_in,      // a file's data into whole blocks
};

// The way it goes.
enum class bulk_path {
  one_block,  // a block per driver call, through findrec
  in_place,   // out of the driver's read-ahead, where the bytes lie
  seek,       // over the blocks, unread
  kernel,     // inside the kernel, between the archive and a file
};

// The one decision of which path a transfer of count bytes takes (fd: the
// file of a copy in). Every path but one_block needs a driver that moves the
// archive in bulk, and none may pass by a block that must be seen:
// --checkpoint counts blocks, the stdout copy of a standard-input archive
// and the turn to writing of an update need the blocks themselves, and with
// -M each block written carries the bookkeeping of the volume change. A
// volume being read may go in bulk: the driver never reads or passes beyond
// the end of its medium, where the block-by-block read then meets the end,
// and the member in transfer is noted before each piece.
bulk_path choose_path(bulk_use use, std::int64_t count = 0, int fd = -1) {
  if (!archive_moves_in_bulk()) return bulk_path::one_block;
  const bool plain_reading =
      ar_reading == ar_mode_read && !time_to_start_writing && !write_archive_to_stdout;
  const bool between_blocks = !eof_seen && block_in_hand_is_whole() && ar_record == ar_last;
  const bool many_blocks = plain_reading && !f_checkpoint && between_blocks && count >= blocksize;
  switch (use) {
    case bulk_use::read_block:
      return plain_reading ? bulk_path::in_place : bulk_path::one_block;
    case bulk_use::take_blocks:
      return many_blocks ? bulk_path::in_place : bulk_path::one_block;
    case bulk_use::copy_out:
      if (!many_blocks) return bulk_path::one_block;
      return count >= kernel_copy_bytes ? bulk_path::kernel : bulk_path::in_place;
    case bulk_use::pass_over:
      return ar_reading && !time_to_start_writing && !f_checkpoint && !write_archive_to_stdout &&
                     between_blocks
                 ? bulk_path::seek
                 : bulk_path::one_block;
    case bulk_use::copy_in: {
      struct stat st {};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      return !ar_reading && !f_multivol && !f_checkpoint && !tape_length && ar_record == ar_block &&
                     count >= blocksize && regular
                 ? bulk_path::kernel
                 : bulk_path::one_block;
    }
  }
  return bulk_path::one_block;
}

// Accounts for blocks passed by in the archive itself, past the block in
// hand, as read and used. The block in hand stays as it is, used up: a
// header registered with saverec in it is still saved when the next block
// is read over it.
void count_blocks_passed(std::int64_t blocks) {
  if (blocks > 0) baserec += (ar_last - ar_block) + (blocks - 1) * blocking;
}

// Seeks over up to blocks whole blocks that lie within the archive and
// accounts for them as read and used. Returns the blocks passed over.
std::int64_t seek_over_blocks(std::int64_t blocks) {
  if (choose_path(bulk_use::pass_over) != bulk_path::seek) return 0;
  const std::int64_t passed = rmtskip(archive, blocks * blocksize, blocksize) / blocksize;
  count_blocks_passed(passed);
  return passed;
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
  const std::int64_t got = rmtcopyin(archive, fd, want, &result.error);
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
  note_bytes_left(left);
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

// Whole blocks where the driver's read-ahead holds them, to fd in one write.
bulk_outcome write_blocks_in_place(int fd, std::int64_t count) {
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
// that meets the end of the archive, which is read the ordinary way. Sets
// copied false when the kernel cannot copy them.
bulk_outcome copy_out_in_kernel(int fd, std::int64_t count, file_owner owner, bool& copied) {
  copied = false;
  const std::int64_t position = rmtlseek(archive, 0, SEEK_CUR);
  const std::int64_t size = rmtsize(archive);
  if (position < 0 || size < position) return {};
  const std::int64_t bytes = std::min(count / blocksize, (size - position) / blocksize) * blocksize;
  if (bytes <= 0) return {};
  copy_out_result result;
  {
    const append_pause pause(fd, owner);
    if (!pause.usable) return {};
    result = rmtcopyout(archive, fd, bytes, blocksize);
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

bool archive_moves_in_bulk() {
  if (answer.archive != archive || answer.set != device_table.bulk) {
    answer = bulk_answer{archive, device_table.bulk, rmtsize(archive) >= 0};
  }
  return answer.sized;
}

bulk_outcome write_blocks(int fd, std::int64_t count, file_owner owner) {
  const bulk_path path = choose_path(bulk_use::copy_out, count);
  if (path == bulk_path::kernel) {
    bool copied = false;
    const bulk_outcome out = copy_out_in_kernel(fd, count, owner, copied);
    if (copied) return out;
  }
  if (path == bulk_path::one_block) return {};
  return write_blocks_in_place(fd, count);
}

bool read_block_in_place() {
  if (choose_path(bulk_use::read_block) != bulk_path::in_place) {
    use_own_block();
    return false;
  }
  const char* data = nullptr;
  if (rmtpeek(archive, blocksize, &data) < blocksize ||
      rmtskip(archive, blocksize, blocksize) != blocksize) {
    use_own_block();
    return false;
  }
  // The block is the driver's read bytes, handed out as they lie; they are
  // never read again, so the records may be changed as any block's may.
  ar_block = reinterpret_cast<record*>(const_cast<char*>(data));
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  last_read_bytes = blocksize;
  return true;
}

void forget_bulk_state() {
  answer = bulk_answer{};
  peeked = peeked_blocks{};
}

std::int64_t peek_blocks(std::int64_t count, char** data) {
  peeked = peeked_blocks{};
  if (choose_path(bulk_use::take_blocks, count) != bulk_path::in_place) return 0;
  // The block in hand may lie where the read-ahead is about to read.
  keep_saved_record();
  const char* bytes = nullptr;
  const std::int64_t ready = rmtpeek(archive, count / blocksize * blocksize, &bytes);
  if (ready < blocksize) return 0;
  peeked = peeked_blocks{const_cast<char*>(bytes), ready / blocksize, record_after_block_in_hand()};
  *data = peeked.data;
  return peeked.blocks * blocksize;
}

void use_blocks(std::int64_t bytes) {
  const std::int64_t blocks = std::min(bytes / blocksize, peeked.blocks);
  if (blocks <= 0 || peeked.first_record != record_after_block_in_hand()) return;
  keep_saved_record();
  if (rmtskip(archive, blocks * blocksize, blocksize) != blocks * blocksize) return;
  ar_block = reinterpret_cast<record*>(peeked.data + (blocks - 1) * blocksize);
  ar_last = ar_block + blocking;
  ar_record = ar_last;
  last_read_bytes = blocksize;
  baserec = peeked.first_record + (blocks - 1) * blocking;
  peeked = peeked_blocks{};
}

bool skip_data(std::int64_t size) {
  const std::int64_t all = records_for(size);
  std::int64_t records = all;
  while (records > 0) {
    // A volume may end here (-M): what is left of the member is known.
    note_bytes_left(size - (all - records) * record_bytes);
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
    note_bytes_left(left);
    if (ar_record == ar_last) findrec();  // writes the full block, as the next piece would
    if (kernel && choose_path(bulk_use::copy_in, left, fd) == bulk_path::kernel) {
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
