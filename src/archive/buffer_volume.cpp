// The record buffer's side of a multi-volume archive (-M): what it notes of
// the member in transfer, and what happens to the block in hand when a
// volume ends. On writing, the block that did not fit goes to the next
// volume behind a volume label (-V) and a continuation header for the member
// it cuts; the records those headers push out of the block begin the next
// block. On reading, the first records of the next volume are checked
// against the member that was cut before the data go on. new_volume.cpp
// closes one volume and opens the next.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "archive/header.h"
#include "archive/volume.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// A member in transfer: its name as headers store it, its full size and its
// bytes from a given record on. An empty name is no member.
struct transfer_state {
  std::string name;
  std::int64_t total = 0;
  std::int64_t left = 0;
};

// The member in transfer at the start of the block in hand, as last noted
// after a complete block (continued_name, continued_total_size,
// continued_size_left).
transfer_state continued;

// What was in transfer when findrec handed out a record of the block being
// filled. A volume change needs it for the records that the header records
// push out of the block: a member may end, and another begin, inside it.
struct record_note {
  std::int64_t block = -1;   // first record number of its block; -1: none
  int index = 0;             // the record's place in its block
  std::uint64_t serial = 0;  // the guard of the member in transfer, 0: none
  transfer_state member;     // with left counted from the record on
};
record_note latest;       // the latest note
record_note before_last;  // the latest one of a record before the block's last

// The last change put nothing of the block on its volume but the headers,
// and no block has been written since.
bool only_headers_placed = false;

// A name as a continuation header holds it: no drive letter, no leading "/".
std::string stored_form(const char* name) {
  if (name[0] != '\0' && name[1] == ':') name += 2;
  while (*name == '/') ++name;
  return name;
}

void fill_note(record_note& note, int index) {
  const std::uint64_t serial = save_name ? member_transfer_serial() : 0;
  // The name is copied once per member: a note is taken for every record.
  if (serial != note.serial || note.block < 0)
    note.member.name = serial ? stored_form(save_name) : std::string();
  note.block = baserec;
  note.index = index;
  note.serial = serial;
  note.member.total = serial ? save_totsize : 0;
  note.member.left = serial ? save_sizeleft : 0;
}

// The member in transfer at record index of the block whose first record
// is block, from the notes of its records; none when no note covers it.
transfer_state member_at(std::int64_t block, int index) {
  const record_note* note = nullptr;
  if (latest.block == block && latest.index <= index)
    note = &latest;
  else if (before_last.block == block && before_last.index <= index)
    note = &before_last;
  if (!note || note->serial == 0) return {};
  transfer_state at = note->member;
  at.left -= (index - note->index) * record_bytes;
  // A member that ended before the record is no longer in transfer there.
  if (at.left <= 0) return {};
  return at;
}

// The notes say what is in transfer at the start of the block in hand.
void note_block_start(const transfer_state& member) {
  latest = record_note{};
  latest.block = baserec;
  latest.serial = member.name.empty() ? 0 : ~std::uint64_t{0};
  latest.member = member;
  before_last = latest;
}

// Fills rec as the label of the volume label_volume_number (listed under -v)
// and leaves the buffer's position and the header in hand as they were.
void place_label(record* rec) {
  const std::string name = current_file_name;
  record* const header = head;
  record* const position = ar_record;
  // Listed as the first volume's label is, not with the status of the
  // member in transfer.
  const struct stat status = hstat;
  hstat = {};
  write_volume_label(rec, volume_label_text(label_volume_number));
  hstat = status;
  current_file_name = name;
  head = header;
  ar_record = position;
}

// Fills rec as the continuation header of the member in transfer: its name
// (the first 99 characters, all the field holds), the bytes still to come
// and where in the member they begin. Never listed.
void place_continuation(record* rec) {
  std::memset(rec, 0, sizeof *rec);
  header_record& h = rec->header;
  put_text(h.name, std::string_view(continued.name).substr(0, namsiz - 1));
  h.typeflag = lf_multivol;
  // Sizes beyond the octal digits go in base 256, as in the member's own
  // header; the old format refuses them rather than write them cut.
  if (!put_field(h.size, continued.left) ||
      !put_field(h.continuation_offset, continued.total - continued.left)) {
    msg("%s is too large for a continuation header", continued.name.c_str());
    FakeExit(ex_badarch);
  }
  record* const position = ar_record;
  const int verbose = f_verbose;
  f_verbose = 0;
  finish_header(rec);
  f_verbose = verbose;
  ar_record = position;
}

// Writes one block of the next volume's start; it must go whole.
void write_volume_start(const record* block) {
  const long count = rmtwrite(archive, block->charptr, blocksize);
  if (count != blocksize) writeerror(count);
  if (f_totals) tot_written += static_cast<unsigned>(blocksize);
  volume_bytes_written += blocksize;
}

// The next record of the new volume's start, reading its next block when
// the one in hand is passed (a block of one record holds only the label).
// Null when the volume has no more records.
record* volume_record(int& index) {
  if (ar_block + index < ar_last) return ar_block + index;
  if (ar_last < ar_block + blocking) return nullptr;  // a short block ends the volume
  baserec += blocking;
  read_volume_block();
  index = 0;
  return ar_last > ar_block ? ar_block : nullptr;
}

enum class verdict { accepted, rejected };

// Checks the label at the start of a new volume; index moves past it.
verdict check_label(int& index) {
  record* const rec = volume_record(index);
  if (!rec || rec->header.typeflag != lf_volhdr) {
    if (f_volhdr) msg("Warning:  No volume header!");
    return verdict::accepted;
  }
  const std::string found = get_text(rec->header.name);
  if (f_volhdr) {
    const std::string expected = volume_label_text(label_volume_number);
    if (found != expected) {
      msg("Volume mismatch! %s!=%s", expected.c_str(), found.c_str());
      return verdict::rejected;
    }
  }
  if (f_verbose) std::fprintf(msg_file, "Reading %s\n", quote_name(found).c_str());
  ++index;
  return verdict::accepted;
}

// Checks that the volume goes on with the member that the last one cut, at
// the byte where it was cut; index moves past its continuation header.
verdict check_continuation(int& index) {
  if (continued.name.empty()) return verdict::accepted;
  record* const rec = volume_record(index);
  const std::string expected = continued.name.substr(0, namsiz - 1);
  if (!rec || rec->header.typeflag != lf_multivol || get_text(rec->header.name) != expected) {
    msg("%s is not continued on this volume!", continued.name.c_str());
    return verdict::rejected;
  }
  const std::int64_t size = get_number(rec->header.size).value_or(-1);
  const std::int64_t offset = get_number(rec->header.continuation_offset).value_or(-1);
  if (size < 0 || offset < 0 || size + offset != continued.total) {
    msg("%s is the wrong size (%lld!=%lld+%lld)", get_text(rec->header.name).c_str(),
        static_cast<long long>(continued.total), static_cast<long long>(size),
        static_cast<long long>(offset));
    return verdict::rejected;
  }
  if (offset != continued.total - continued.left) {
    msg_text("This volume is out of sequence");
    return verdict::rejected;
  }
  ++index;
  return verdict::accepted;
}

}  // namespace

void note_member_in_transfer() {
  only_headers_placed = false;
  if (!save_name) {
    continued = transfer_state{};
    return;
  }
  continued = transfer_state{stored_form(save_name), save_totsize, save_sizeleft};
}

void note_record_handed_out() {
  if (!f_multivol || ar_reading || !ar_block) return;
  const int index = static_cast<int>(ar_record - ar_block);
  if (index <= blocking - 2) fill_note(before_last, index);
  fill_note(latest, index);
}

void change_volume_after_write(long count) {
  if (count < 0 && errno != ENOSPC && errno != EIO && errno != ENXIO) writeerror(count);
  // Every further volume would take the same headers and nothing else.
  if (only_headers_placed) {
    msg("%s has room for the volume headers only; the volumes are too small for blocking factor %d",
        ar_files[static_cast<std::size_t>(cur_ar_file)], blocking);
    FakeExit(ex_badarch);
  }
  const std::int64_t failed_block =
      block_being_written >= 0 ? block_being_written : baserec - blocking;
  // A label cut to the name field would never match on reading.
  if (f_volhdr && volume_label_text(label_volume_number + 1).size() >= namsiz) {
    msg("volume label \"%s\" is longer than %d characters",
        volume_label_text(label_volume_number + 1).c_str(), static_cast<int>(namsiz - 1));
    FakeExit(ex_badarch);
  }
  new_volume(volume_mode::write);
  volume_bytes_written = 0;
  const int headers = (f_volhdr ? 1 : 0) + (continued.name.empty() ? 0 : 1);
  // The spare records in front of the block take the headers, so that they
  // and the block that did not fit are one run of records.
  record* const run = ar_block - headers;
  if (f_volhdr) place_label(run);
  if (!continued.name.empty()) place_continuation(run + headers - 1);
  // A block too small for the headers (-b 1 with two of them) gives more
  // than one block of the run to the volume.
  const int total = headers + blocking;
  int written = 0;
  do {
    write_volume_start(run + written);
    written += blocking;
  } while (total - written > blocking);
  const int carried = total - written;
  baserec += headers - carried;
  if (carried == 0) {
    // The block went whole: what is in transfer is what follows it.
    note_member_in_transfer();
    return;
  }
  // The records that did not fit begin the next block. The member in
  // transfer at their start: the one the block began with, less its bytes
  // now written; none, when it ended in what was written and nothing else
  // runs into them; or a member that began inside the block.
  only_headers_placed = carried == blocking;
  const int first_carried = blocking - carried;
  std::memmove(ar_block, ar_block + first_carried, static_cast<std::size_t>(carried) * recordsize);
  ar_record = ar_block + carried;
  continued = member_at(failed_block, first_carried);
  note_block_start(continued);
}

bool change_volume_after_read() {
  const volume_mode mode =
      cmd_mode == mode_append || cmd_mode == mode_catenate || cmd_mode == mode_update
          ? volume_mode::update
          : volume_mode::read;
  bool ask = false;
  for (;;) {
    if (new_volume(mode, ask ? volume_ask::always : volume_ask::when_cycled) < 0) return false;
    read_volume_block();
    int index = 0;
    if (check_label(index) == verdict::accepted && check_continuation(index) == verdict::accepted) {
      ar_record = ar_block + index;
      return true;
    }
    // The same volume is asked for once more.
    --global_volume_number;
    --label_volume_number;
    ask = true;
  }
}

void continued_reset_for_tests() {
  continued = transfer_state{};
  only_headers_placed = false;
  latest = record_note{};
  before_last = record_note{};
}

}  // namespace kipo
