// The record buffer's part in the commands that turn an archive around:
// verify reads the archive just written again from its start; append,
// update and concatenate turn the reading buffer into a writing one at the
// end of the archive's data; delete writes rebuilt blocks behind the reading
// position, passes the blocks of a standard-input archive on to standard
// output only once they are known to stay, and makes its new copy the
// archive. The commands ask for each of these here, so that the buffer's
// state is changed only by the buffer's files.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

bool reading_again = false;

namespace {

[[noreturn]] void cannot_reposition() {
  msg("Couldn't re-position archive file.");
  FakeExit(ex_badarch);
}

}  // namespace

bool read_again_from_start() {
  use_own_block();
  if (rmtlseek(archive, 0, SEEK_SET) != 0) return false;
  ar_reading = ar_mode_read;
  reading_again = true;
  // No header of the writing pass is kept across the block change.
  saverec(nullptr);
  baserec = 0;
  eof_seen = 0;
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  fl_read();
  return true;
}

void end_reading_again() {
  reading_again = false;
  use_own_block();
  ar_reading = ar_mode_write;
}

void start_writing_here() {
  time_to_start_writing = 1;
  output_start = ar_record;
}

bool only_zeros_from(const record* rec) {
  const auto zero = [](const char* from, const char* to) {
    return std::all_of(from, to, [](char c) { return c == 0; });
  };
  if (!zero(rec->charptr, ar_last->charptr)) return false;
  if (rmtsize(archive) < 0) return false;
  const std::int64_t here = reading_position();
  std::vector<char> scratch(static_cast<std::size_t>(blocksize));
  bool zeros = true;
  for (;;) {
    const long got = rmtread(archive, scratch.data(), blocksize);
    if (got <= 0) {
      zeros = got == 0;
      break;
    }
    if (!zero(scratch.data(), scratch.data() + got)) {
      zeros = false;
      break;
    }
  }
  if (rmtlseek(archive, here, SEEK_SET) != here) cannot_reposition();
  return zeros;
}

std::int64_t archive_size() { return rmtsize(archive); }

std::int64_t reading_position() {
  const std::int64_t here = rmtlseek(archive, 0, SEEK_CUR);
  if (here < 0) cannot_reposition();
  return here;
}

void move_reading_position(std::int64_t offset) {
  const std::int64_t target = reading_position() + offset;
  if (target < 0 || rmtlseek(archive, target, SEEK_SET) != target) cannot_reposition();
}

void write_block_behind(const record* block, std::int64_t behind, bool go_back) {
  use_own_block();
  record* const reading_block = ar_block;
  // The block written is the one given; the block in hand stays as it is.
  ar_block = const_cast<record*>(block);
  if (archive == 0) {
    archive = 1;
    fl_write();
    archive = 0;
  } else {
    move_reading_position(-behind);
    fl_write();
    if (go_back) move_reading_position(behind - blocksize);
  }
  ar_block = reading_block;
}

bool hold_passing_on() {
  const bool was = write_archive_to_stdout != 0;
  write_archive_to_stdout = 0;
  return was;
}

void resume_passing_on(const record* held, std::size_t count) {
  const long bytes = static_cast<long>(count * recordsize);
  if (bytes > 0) {
    const long written = rmtwrite(1, held->charptr, bytes);
    if (written != bytes) writeerror(written);
  }
  write_archive_to_stdout = 1;
}

void stop_passing_on() { write_archive_to_stdout = 0; }

void pass_on_block_in_hand() {
  std::memset(ar_last, 0, static_cast<std::size_t>(ar_block + blocking - ar_last) * recordsize);
  archive = 1;
  fl_write();
  archive = 0;
}

void replace_archive_file(int fd) {
  use_own_block();
  rmtclose(archive);
  archive = rmtadopt(fd);
  note_archive_identity();
  forget_bulk_state();
}

int archive_descriptor() { return rmtdescriptor(archive); }

}  // namespace kipo
