// The tail of append, update and concatenate: the records written behind an
// archive's data. An archive that is a regular file must never be left with
// a torn member at its end, where the next append would write behind it and
// every reader would stop at it. So the tail notes where each member starts,
// and any end of the program inside the tail (a full disk, a write error, a
// quit, a file that shrinks while it is copied) cuts the archive back to the
// start of the last member that began, and ends it with zero records to the
// end of that block. Where the records before that start are not on disk
// yet, they are written from the block in hand; where that fails (no room),
// or where a failed write behind lost them, the cut goes back to an earlier
// member whose records the file holds. An archive that cannot be cut (standard output, a device)
// defers a quit to the end of the tail instead.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "core/tar.h"
#include "devices/devices.h"

namespace kipo {

std::int64_t block_being_written = -1;

namespace {

struct tail_state {
  bool active = false;
  bool undoable = false;            // a regular file: an early end cuts it back
  bool closed = false;              // close_archive has closed the archive
  int fd = -1;                      // the archive's file, kept for a cut after its close
  std::int64_t origin_record = 0;   // the first record of the block where writing began
  std::int64_t origin_offset = 0;   // its byte offset in the file
  std::int64_t on_disk_end = 0;     // records before this one were on disk already
  // Where the latest members began (record numbers), oldest first: those
  // whose records may still be lost with a failed write behind, and the
  // newest one before them.
  std::deque<std::int64_t> starts;
};

tail_state tail;
bool cut_registered = false;

std::int64_t block_index(std::int64_t record) { return (record - tail.origin_record) / blocking; }

std::int64_t offset_of(std::int64_t record) {
  return tail.origin_offset + (record - tail.origin_record) * static_cast<std::int64_t>(recordsize);
}

// True when the file holds every record before record: records written in
// the tail up to where a failed write lost them, and those it had before.
bool held_before(std::int64_t record, std::int64_t intact) {
  return record <= tail.on_disk_end || offset_of(record) <= intact;
}

// Cuts the archive after the records before point. Those the file does not
// hold come from the block in memory, whose first record is in_memory.
// False when the file cannot be made to hold them all.
bool cut_at(int fd, std::int64_t point, std::int64_t in_memory, std::int64_t intact) {
  const std::int64_t from = std::max(in_memory, tail.on_disk_end);
  const char* keep = nullptr;
  long keep_bytes = 0;
  if (point > from) {
    if (point - in_memory > blocking || !held_before(from, intact)) return false;
    keep = ar_block->charptr + (from - in_memory) * static_cast<std::int64_t>(recordsize);
    keep_bytes = static_cast<long>((point - from) * static_cast<std::int64_t>(recordsize));
  } else if (!held_before(point, intact)) {
    return false;
  }
  const std::int64_t block_start = tail.origin_record + block_index(point) * blocking;
  return rmtcut(fd, offset_of(point), keep, keep_bytes, offset_of(block_start) + blocksize);
}

// The exit handler: a tail still in progress when the program ends is cut
// back after its last complete member that the file can hold.
void cut_back_tail() {
  if (!tail.active || !tail.undoable) return;
  tail.active = false;
  // A block whose write failed is still the block in memory.
  const std::int64_t in_memory = block_being_written >= 0 ? block_being_written : baserec;
  const int fd = tail.closed ? tail.fd : archive;
  const std::int64_t intact = rmtwrittenintact(fd);
  for (auto start = tail.starts.rbegin(); start != tail.starts.rend(); ++start)
    if (cut_at(fd, *start, in_memory, intact)) return;
  cut_at(fd, tail.on_disk_end, in_memory, intact);
}

}  // namespace

void begin_tail() {
  tail = tail_state{};
  tail.active = true;
  tail.undoable = !f_multivol && std::strcmp(ar_files[cur_ar_file], "-") != 0 &&
                  archive_descriptor() >= 0;
  if (!tail.undoable) {
    begin_quit_section(quit_section::deferred);
    return;
  }
  // The block in hand is the one the end was found in, read last, or the
  // empty block behind the archive's last block.
  const std::int64_t position = rmtlseek(archive, 0, SEEK_CUR);
  tail.origin_record = baserec;
  tail.origin_offset = ar_reading ? position - last_read_bytes : position;
  tail.on_disk_end = current_record_number();
  tail.fd = ::fcntl(archive, F_DUPFD_CLOEXEC, 0);
  if (!cut_registered) {
    cut_registered = true;
    std::atexit(cut_back_tail);
  }
  begin_quit_section(quit_section::undone);
}

void note_member_start() {
  if (!tail.active || !tail.undoable) return;
  const std::int64_t point = current_record_number();
  tail.starts.push_back(point);
  // A failed write loses at most what was written behind before the block
  // in hand: starts further back stay on disk, and the newest of them will do.
  const std::int64_t safe = offset_of(point) - blocksize - rmtwritebehind();
  while (tail.starts.size() > 1 && offset_of(tail.starts[1]) <= safe) tail.starts.pop_front();
}

void note_archive_closed() { tail.closed = true; }

void end_tail() {
  if (!tail.active) return;
  tail.active = false;
  if (tail.fd >= 0) ::close(tail.fd);
  tail.fd = -1;
  end_quit_section();
}

void tail_reset_for_tests() {
  if (tail.fd >= 0) ::close(tail.fd);
  tail = tail_state{};
  block_being_written = -1;
}

}  // namespace kipo
