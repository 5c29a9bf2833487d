// Passing over and copying member data in bulk. The archive's block is the
// unit of its layout, not of the system call: on a regular-file archive the
// data of a big member need not pass through the block at all. Listing seeks
// over whole blocks of data instead of reading them, and creating lets the
// kernel move whole blocks from the file into the archive. Both leave the
// archive's bytes, baserec, the totals and everything reported exactly as
// the block-by-block path leaves them, and fall back to that path whenever a
// block must be seen (multi-volume bookkeeping, checkpoints, the copy of a
// standard-input archive to standard output).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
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

// Seeking over blocks skips what the reader would otherwise see of them.
bool may_seek_over_blocks() {
  return ar_reading && !time_to_start_writing && !eof_seen && !f_multivol && !f_checkpoint &&
         !write_archive_to_stdout && block_in_hand_is_whole() && ar_record == ar_last &&
         host_regular_file(archive);
}

// Seeks over up to blocks whole blocks that lie within the archive file and
// accounts for them as read and used. Returns the blocks passed over.
std::int64_t seek_over_blocks(std::int64_t blocks) {
  if (!may_seek_over_blocks()) return 0;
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
  // The block in hand stays as it is, used up: a header registered with
  // saverec in it is still saved when the next block is read over it.
  baserec += (ar_last - ar_block) + (blocks - 1) * blocking;
  return blocks;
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

}  // namespace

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
