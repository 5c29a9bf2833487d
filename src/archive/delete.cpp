// Deleting members. Delete reads the archive through once and rebuilds it:
// the records that stay are gathered block by block, into a new copy beside
// a regular-file archive that then replaces it (update_copy.cpp), or else
// over the archive itself, each block written where the next block of the
// new archive belongs, always behind the reading position, the file cut
// after the last block written. An archive read from standard input is
// passed on to standard output instead.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/update.h"
#include "archive/update_copy.h"
#include "archive/update_scan.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

record* new_block = nullptr;
int number_of_new_records = 0;
int number_of_records_needed = 0;
std::int64_t number_of_blocks_read = 0;

namespace {

using namespace update_scan;

// A long name or extended header longer than this names no file here (the
// reader keeps no more of one); its records are then moved as a member of
// their own.
constexpr std::int64_t long_name_limit = 1 << 20;

struct free_deleter {
  void operator()(record* p) const { std::free(p); }
};

// The allocation behind new_block; it lives as long as the program.
std::unique_ptr<record, free_deleter> new_block_storage;

// Bytes of the last block that brought records. The reading position is
// that far past the block's start; only the archive's last block can be
// short, so the block being rebuilt lies number_of_blocks_read whole blocks
// and these bytes behind the reading position.
std::int64_t tail_bytes = 0;

// The records taken ahead of the header in hand: long names ('L', 'K') and
// extended headers ('x'), which belong to its member and go where the
// member goes, and global extended headers ('g'), which hold for every
// member after them and so stay whatever becomes of the member.
std::vector<record> long_name_records;
std::vector<record> global_records;

// Where the member in hand began: its first record's index in its block and
// the blocks read before it. While its long-name records are taken, the
// blocks they replace are held here, so that the rebuilt block can begin
// with the records before the member, and so that a standard-input archive
// passes them on only once it is known that the member stays.
std::ptrdiff_t member_start_index = 0;
std::int64_t member_start_blocks = 0;
std::vector<record> held_records;
bool first_scan = false;            // before the first member to delete
bool passing_on_suspended = false;  // write_archive_to_stdout is held back
bool in_quit_section = false;       // the rewrite began a quit section

// Keeps the block in hand, which is about to be replaced while a member's
// long-name records are taken. A standard-input archive stops passing
// blocks on until the member is settled.
void hold_block_in_hand() {
  held_records.insert(held_records.end(), ar_block, ar_last);
  if (hold_passing_on()) passing_on_suspended = true;
}

// Passes the held blocks on to standard output after all, and lets the
// record buffer pass on the blocks that follow.
void release_held_blocks() {
  if (passing_on_suspended) {
    resume_passing_on(held_records.data(), held_records.size());
    passing_on_suspended = false;
  }
  held_records.clear();
}

// The next record of the archive, reading the next block when the block in
// hand is used up. A read that brings no records is the end of the data and
// moves nothing, so it does not count among the blocks read. Null at the end.
record* next_record() {
  if (ar_record != ar_last) return ar_record;
  if (eof_seen) return nullptr;
  if (first_scan && !(long_name_records.empty() && global_records.empty())) hold_block_in_hand();
  record* const rec = findrec();
  if (!rec) return nullptr;
  ++number_of_blocks_read;
  tail_bytes = (ar_last - ar_block) * record_bytes;
  return rec;
}

// A header that only qualifies the header after it.
bool is_ahead_header(const record& rec) {
  const char type = rec.header.typeflag;
  if (type != lf_longname && type != lf_longlink && type != lf_extended && type != lf_global)
    return false;
  const record_sums sums = header_checksums(rec);
  const std::int64_t recorded = get_octal(rec.header.chksum);
  return sums.unsigned_sum != 256 && recorded >= 0 &&
         (recorded == sums.unsigned_sum || recorded == sums.signed_sum);
}

// Takes a header of is_ahead_header and its data records into
// long_name_records (or global_records), and hands its text to the header
// reader, which applies it to the next header it reads. False when the
// archive ends first.
bool take_ahead(record* header, std::int64_t size) {
  const char type = header->header.typeflag;
  const std::string name = get_text(header->header.name);
  std::vector<record>& records = type == lf_global ? global_records : long_name_records;
  const std::size_t first = records.size();
  records.push_back(*header);
  userec(header);
  for (std::int64_t left = records_for(size); left > 0; --left) {
    record* const rec = next_record();
    if (!rec) return false;
    records.push_back(*rec);
    userec(rec);
  }
  std::string text;
  if (size > 0)
    text.assign(reinterpret_cast<const char*>(&records[first + 1]), static_cast<std::size_t>(size));
  if (type == lf_extended || type == lf_global) {
    take_extended_header(type, text, name);
    return true;
  }
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  note_long_name(type, std::move(text));
  return true;
}

// A long-name header whose name is too long to be one is a member itself.
int take_as_member(record* header, std::int64_t size) {
  head = header;
  current_file_name = get_text(header->header.name);
  current_link_name = get_text(header->header.linkname);
  hstat.st_size = static_cast<off_t>(size);
  return status_good;
}

void forget_long_names() {
  long_name_records.clear();
  global_records.clear();
}

// Reads the next header as read_header does, but takes the long-name and
// extended-header records ahead of it here, so that they stay with their
// member and every block read is counted. Returns read_header's statuses.
int next_header() {
  for (;;) {
    record* const rec = next_record();
    if (!rec) return status_eof;
    if (long_name_records.empty() && global_records.empty()) {
      member_start_index = rec - ar_block;
      member_start_blocks = number_of_blocks_read;
      held_records.clear();
    }
    if (!is_ahead_header(*rec)) break;
    // A size that is no size makes the header a damaged one, as
    // read_header finds.
    const std::optional<std::int64_t> size = get_number(rec->header.size);
    if (!size || *size < 0) break;
    if (*size > long_name_limit) return take_as_member(rec, *size);
    if (!take_ahead(rec, *size)) return status_eof;
  }
  return read_header();
}

// First scan: passes over the members that stay, up to the first member to
// delete. Returns that member's status (good, its header in hand), or the
// status that ended the archive. Under -i zero records do not end it: a name
// in a later concatenated archive is found, and the cut at close never drops
// the archives behind the first end.
int find_first_to_delete() {
  first_scan = true;
  int previous = status_start;
  int status;
  for (;;) {
    status = next_header();
    if (status == status_eof || (status == status_zero && !f_ignorez)) break;
    if (status == status_good) {
      if (name_entry* const entry = name_scan(current_file_name.c_str())) {
        entry->found = 1;
        first_scan = false;
        return status;
      }
      release_held_blocks();
      forget_long_names();
      pass_over_member();
    } else {
      userec(head);
      if (status == status_bad) report_bad_record(previous);
    }
    previous = status;
  }
  first_scan = false;
  release_held_blocks();
  return status;
}

// Nothing was deleted. A standard-input archive still goes to standard
// output whole: the block in hand has not been passed on yet.
void finish_without_deleting(int status) {
  write_eot();
  if (status == status_zero && write_archive_to_stdout) pass_on_block_in_hand();
  close_archive();
  names_notfound();
}

// ---- delete: rebuilding ---------------------------------------------------

void allocate_new_block() {
  new_block_storage.reset(
      static_cast<record*>(std::calloc(static_cast<std::size_t>(blocking), recordsize)));
  if (!new_block_storage) {
    msg("Can't allocate secondary block of %d bytes", blocksize);
    FakeExit(ex_system);
  }
  new_block = new_block_storage.get();
}

// Where the rebuilt blocks go: into a new copy beside a regular-file
// archive, whose blocks before prefix stay as they are; over the archive
// itself where there can be no copy, a rewrite that a quit must not cut
// short; or, for standard input, to standard output.
void choose_rewrite(std::int64_t prefix) {
  // Standard input is never changed; its copy on standard output is as
  // good as cut where the program ends.
  if (archive == 0) {
    allocate_new_block();
    return;
  }
  // The section begins before the copy exists: a second signal must not
  // end the program past the exit handler that removes it.
  begin_quit_section(quit_section::undone);
  in_quit_section = true;
  if (begin_new_copy(prefix)) {
    new_block = new_copy_block();
    return;
  }
  allocate_new_block();
  begin_quit_section(quit_section::deferred);
}

// The rebuilt block begins with the records that precede the member in its
// block; the blocks read since it began lie between it and the reading
// position.
void start_new_block() {
  number_of_blocks_read -= member_start_blocks;
  tail_bytes = (ar_last - ar_block) * record_bytes;
  const std::int64_t behind = number_of_blocks_read * blocksize + tail_bytes;
  choose_rewrite(archive == 0 ? 0 : reading_position() - behind);
  const record* const from = number_of_blocks_read == 0 ? ar_block : held_records.data();
  const auto kept = static_cast<int>(member_start_index);
  std::copy(from, from + kept, new_block);
  number_of_new_records = kept;
  number_of_records_needed = blocking - kept;
  held_records.clear();
}

void place(const record& rec) {
  new_block[number_of_new_records++] = rec;
  if (--number_of_records_needed == 0) write_block(1);
}

// Copies or drops the extended sparse records behind a header.
void move_extended_records(bool keep) {
  for (;;) {
    record* const rec = next_record();
    if (!rec) return;
    const bool more = rec->ext_hdr.is_extended != 0;
    if (keep) place(*rec);
    userec(rec);
    if (!more) return;
  }
}

void drop_member() {
  for (const record& rec : global_records) place(rec);
  const bool extended = announces_extended(head->header);
  std::int64_t left = data_records_of(head);
  userec(head);
  if (extended) move_extended_records(false);
  while (left > 0) {
    record* const rec = next_record();
    if (!rec) return;
    const std::int64_t run = std::min<std::int64_t>(ar_last - rec, left);
    userec(rec + run - 1);
    left -= run;
  }
}

// Into a new copy, whole blocks of a member's data move inside the kernel
// (unless --checkpoint must count every block read): records left of the
// member, at most. Only blocks that lie whole in the archive file move, so
// that its end is met as the record path meets it. Returns the records moved.
std::int64_t move_in_kernel(std::int64_t left) {
  if (!new_copy_active() || f_checkpoint) return 0;
  const std::int64_t from = current_record_number() * record_bytes;
  const std::int64_t whole_end = archive_size() / blocksize * blocksize;
  const std::int64_t records =
      std::min(left, (whole_end - from) / record_bytes) / blocking * blocking;
  if (records <= 0) return 0;
  const std::int64_t moved = new_copy_move(from, records * record_bytes);
  new_block = new_copy_block();
  if (moved > 0 && !skip_data(moved)) return 0;
  return moved / record_bytes;
}

void keep_member() {
  for (const record& rec : global_records) place(rec);
  for (const record& rec : long_name_records) place(rec);
  const bool extended = announces_extended(head->header);
  std::int64_t left = data_records_of(head);
  place(*head);
  userec(head);
  if (extended) move_extended_records(true);
  while (left > 0) {
    record* const rec = next_record();
    if (!rec) return;
    const std::int64_t run = std::min({static_cast<std::int64_t>(ar_last - rec), left,
                                       static_cast<std::int64_t>(number_of_records_needed)});
    std::copy(rec, rec + run, new_block + number_of_new_records);
    number_of_new_records += static_cast<int>(run);
    number_of_records_needed -= static_cast<int>(run);
    left -= run;
    userec(rec + run - 1);
    if (number_of_records_needed == 0) write_block(1);
    if (number_of_new_records == 0 && left >= blocking) left -= move_in_kernel(left);
  }
}

// The end of the archive's data: the rebuilt block is completed with zeros,
// which end the new archive, and written.
void write_last_block() {
  std::fill(new_block + number_of_new_records, new_block + blocking, record{});
  number_of_new_records = blocking;
  number_of_records_needed = 0;
  write_block(0);
}

void rebuild_rest() {
  int previous = status_good;
  for (;;) {
    const int status = next_header();
    if (status == status_zero && f_ignorez) {
      userec(head);  // joins concatenated archives
      previous = status;
      continue;
    }
    if (status == status_zero || status == status_eof) {
      write_last_block();
      return;
    }
    if (status == status_bad) {
      msg("Deleting non-header from archive.");
      // A damaged region counts once, however many records it holds.
      if (previous != status_bad) ++errors;
      userec(head);
      previous = status;
      continue;
    }
    previous = status;
    if (name_entry* const entry = name_scan(current_file_name.c_str())) {
      entry->found = 1;
      drop_member();
    } else {
      keep_member();
    }
    forget_long_names();
  }
}

}  // namespace

// FIXME: the rewrite stays on one volume; a delete under -M that meets a
// volume change ends where the record buffer ends it.
void junk_archive() {
  name_gather();
  open_archive(ar_mode_update);
  number_of_blocks_read = 0;
  const int status = find_first_to_delete();
  if (status != status_good) {
    finish_without_deleting(status);
    return;
  }
  stop_passing_on();
  start_new_block();
  drop_member();
  forget_long_names();
  rebuild_rest();
  if (new_copy_active()) {
    commit_new_copy();
    new_block = nullptr;
  }
  write_eot();
  close_archive();
  if (in_quit_section) {
    in_quit_section = false;
    end_quit_section();
  }
  names_notfound();
}

void write_block(int return_to) {
  if (new_copy_active()) {
    new_block = new_copy_block_done();
    number_of_records_needed = blocking;
    number_of_new_records = 0;
    return;
  }
  const std::int64_t behind = number_of_blocks_read * blocksize + tail_bytes;
  write_block_behind(new_block, behind, return_to != 0);
  if (return_to) --number_of_blocks_read;
  number_of_records_needed = blocking;
  number_of_new_records = 0;
}

void move_arch(std::int64_t blocks) { move_reading_position(blocks * blocksize); }

void update_reset_for_tests() {
  new_block_storage.reset();
  new_block = nullptr;
  number_of_new_records = number_of_records_needed = 0;
  number_of_blocks_read = 0;
  tail_bytes = 0;
  forget_long_names();
  held_records.clear();
  member_start_index = member_start_blocks = 0;
  first_scan = passing_on_suspended = in_quit_section = false;
  new_copy_reset_for_tests();
}

}  // namespace kipo
