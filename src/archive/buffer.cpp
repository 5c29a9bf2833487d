// The record buffer: one block of `blocking` records through which all
// archive traffic passes. The commands take records with findrec and hand
// them back with userec; whole blocks go to and come from the device table.
// This file also opens and closes the archive, writes checkpoints and totals,
// retries failed reads, adapts to short blocks, turns a reading archive into
// a writing one at the block where update found the end, and hands a full
// or empty medium to the volume change. The bulk paths of member data
// (skip_data, copy_into_archive ...) live in buffer_fast.cpp, the pieces of a
// member and the member in transfer in buffer_member.cpp, what verify,
// update and delete ask of the buffer in buffer_edit.cpp, the tail of an
// append in buffer_tail.cpp, the volume change of -M in buffer_volume.cpp
// and new_volume.cpp.
#include "archive/buffer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/buffer_internal.h"
#include "archive/header.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

record* ar_block = nullptr;
record* ar_record = nullptr;
record* ar_last = nullptr;
int ar_reading = 0;
std::int64_t baserec = 0;
int archive = -1;
int eof_seen = 0;
const char* save_name = nullptr;
std::int64_t save_sizeleft = 0;
std::int64_t save_totsize = 0;
record record_save_area{};
int time_to_start_writing = 0;
record* output_start = nullptr;
int write_archive_to_stdout = 0;
std::int64_t checkpoint_count = 0;
int read_error_count = 0;
std::int64_t volume_bytes_written = 0;

std::int64_t last_read_bytes = 0;  // length of the block read last

namespace {

struct free_deleter {
  void operator()(record* p) const { std::free(p); }
};

// The allocation behind ar_block; under -M it has two spare records in front.
std::unique_ptr<record, free_deleter> block_storage;

// The pointer registered with saverec, kept valid across block changes.
record** saved_record_pointer = nullptr;

constexpr int spare_records = 2;  // label and continuation header (-M)

// The comparison of -W (set_verify_hook).
void (*verify_hook)() = nullptr;

// The buffer's own block: where ar_block stands unless a block was handed
// out in place from the driver's read-ahead.
record* own_block() { return block_storage.get() + (f_multivol ? spare_records : 0); }

// The file the open archive is, when it is a regular host file.
struct file_identity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};
file_identity archive_identity;

const char* archive_name() { return ar_files[cur_ar_file]; }

[[noreturn]] void refuse(int status, const char* text) {
  msg("%s", text);
  FakeExit(status);
}

// A block must fit the 16-bit size of the device calls, with the spare
// records under -M in the same allocation.
bool blocksize_valid() {
  if (blocking < 1 || blocksize != std::int64_t{blocking} * static_cast<std::int64_t>(recordsize))
    return false;
  const int spare = f_multivol ? spare_records * static_cast<int>(recordsize) : 0;
  return blocksize + spare <= 0xffff;
}

void allocate_block() {
  const std::size_t spare = f_multivol ? spare_records : 0;
  const std::size_t records = static_cast<std::size_t>(blocking) + spare;
  block_storage.reset(static_cast<record*>(std::calloc(records, recordsize)));
  if (!block_storage) {
    msg("could not allocate memory for blocking factor %d", blocking);
    FakeExit(ex_usage);
  }
  ar_block = block_storage.get() + spare;
  ar_record = ar_block;
  ar_last = ar_block + blocking;
}

void check_combinations(int mode) {
  if (f_multivol && f_verify) refuse(ex_usage, "cannot verify multi-volume archives");
  if (f_compressprog) {
    if (mode == ar_mode_update || f_verify)
      refuse(ex_usage, "cannot update or verify compressed archives");
    if (f_multivol) refuse(ex_usage, "cannot use multi-volume compressed archives");
    child_open();
  }
  // The name field holds 99 characters; a cut label would never match.
  if (mode == ar_mode_write && f_volhdr && volume_label_text(1).size() >= namsiz) {
    msg("volume label \"%s\" is longer than %d characters", volume_label_text(1).c_str(),
        static_cast<int>(namsiz - 1));
    FakeExit(ex_usage);
  }
}

void open_standard_stream(int mode) {
  ++f_reblock;  // pipes deliver partial blocks
  check_rsh_device();
  if (f_verify) refuse(ex_usage, "can't verify stdin/stdout archive");
  if (mode == ar_mode_update) {
    archive = 0;
    msg_file = stderr;
    write_archive_to_stdout = 1;
  } else if (mode == ar_mode_read) {
    // A file on standard input is read ahead as a named one is.
    archive = rmtsize(0) >= 0 ? rmtadopt(0) : 0;
  } else {
    archive = 1;
    msg_file = stderr;
  }
}

void open_named(int mode) {
  const char* const name = archive_name();
  if (mode == ar_mode_update || f_verify) {
    // A new archive written for verifying must not keep an older, longer
    // archive's tail behind its end.
    const int trunc = mode == ar_mode_write ? o_trunc : 0;
    archive = rmtopen(name, o_rdwr | o_creat | o_binary | trunc, archive_permission);
  } else if (mode == ar_mode_read) {
    archive = rmtopen(name, o_rdonly | o_binary, archive_permission);
  } else {
    archive = rmtcreat(name, archive_permission);
  }
  if (archive < 0) {
    msg_perror("can't open %s", name);
    FakeExit(ex_badarch);
  }
}

// Reads the first block and checks it against the -V label.
void check_first_block() {
  ar_last = ar_block;
  record* const first = findrec();
  if (!f_volhdr) return;
  const std::string expected = volume_label_text(1);
  if (!first) {
    msg("Archive not labelled to match %s", f_volhdr);
    FakeExit(ex_badvol);
  }
  const std::string found = get_text(first->header.name);
  if (found != expected) {
    msg("Volume mismatch!  %s!=%s", expected.c_str(), found.c_str());
    FakeExit(ex_badvol);
  }
}

enum class transfer { reading, writing };

void count_checkpoint(transfer direction) {
  if (!f_checkpoint || ++checkpoint_count % 10 != 0) return;
  const auto count = static_cast<long long>(checkpoint_count);
  if (direction == transfer::writing)
    msg("Write checkpoint %lld\n", count);
  else
    msg("Read checkpoint %lld\n", count);
}

// A partial record at the end of the archive's data, found with the block
// that holds it and reported only when the reading goes beyond the whole
// records before it: members complete in the archive are never lost to a
// few stray bytes at its end.
struct partial_record_state {
  bool pending = false;
  bool reblocking = false;  // -B read on and met the end of the data
  long count = 0;           // bytes that the read brought
};
partial_record_state partial_record;

[[noreturn]] void report_partial_record() {
  if (partial_record.reblocking)
    msg("archive %s EOF not on block boundary", archive_name());
  else
    msg("only read %ld bytes from archive %s", partial_record.count, archive_name());
  FakeExit(ex_badarch);
}

}  // namespace

// A block that came back short: whole records are a shorter block; a
// partial record is completed by further reads under -B; one that stays
// partial ends the data, and is reported once the reading reaches it.
void take_short_block(long count) {
  long got = count;
  while ((blocksize - got) % static_cast<long>(recordsize) != 0) {
    if (!f_reblock) {
      partial_record = partial_record_state{true, false, got};
      break;
    }
    // The block spans many records: the rest is addressed from the block's
    // bytes, not from its first record.
    char* const rest = reinterpret_cast<char*>(ar_block) + got;
    const long more = rmtread(archive, rest, blocksize - got);
    if (more < 0) {
      readerror();
      continue;
    }
    if (more == 0) {
      partial_record = partial_record_state{true, true, got};
      break;
    }
    got += more;
  }
  const long whole = got / static_cast<long>(recordsize);
  if (partial_record.pending && whole == 0) report_partial_record();
  if (f_verbose && !f_reblock && baserec == 0 && count > 0 && !partial_record.pending)
    msg("Blocksize = %ld records", count / static_cast<long>(recordsize));
  ar_last = ar_block + whole;
  last_read_bytes = got;
  // What an earlier block left behind the short one, and a partial record,
  // must never be written back when update turns this block into the
  // first one it writes.
  std::memset(ar_last, 0,
              static_cast<std::size_t>(blocksize - whole * static_cast<long>(recordsize)));
}

void read_volume_block() {
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  for (;;) {
    const long count = rmtread(archive, ar_block->charptr, blocksize);
    if (count == blocksize) {
      last_read_bytes = count;
      return;
    }
    if (count < 0) {
      readerror();
      continue;
    }
    take_short_block(count);
    return;
  }
}

void run_verify_hook() {
  if (verify_hook) verify_hook();
}

namespace {

// Update of the standard input: what was read went on to standard output,
// so the writing goes on there too.
void switch_stdin_to_stdout() {
  if (write_archive_to_stdout && archive == 0) {
    archive = 1;
    write_archive_to_stdout = 0;
  }
}

// Writes the block, whose first record is first: a program that ends in
// the write still knows which records the block in memory holds.
void write_block_of(std::int64_t first) {
  block_being_written = first;
  fl_write();
  block_being_written = -1;
}

}  // namespace

void note_archive_identity() {
  archive_identity = file_identity{};
  struct stat st {};
  if (const int fd = rmtdescriptor(archive); fd >= 0 && ::fstat(fd, &st) == 0)
    archive_identity = file_identity{true, st.st_dev, st.st_ino};
}

// The header registered with saverec must survive the block's replacement.
void keep_saved_record() {
  if (!saved_record_pointer || !*saved_record_pointer) return;
  record* const rec = *saved_record_pointer;
  if (rec >= ar_block && rec < ar_block + blocking) {
    record_save_area = *rec;
    *saved_record_pointer = &record_save_area;
  }
}

void use_own_block() {
  record* const own = own_block();
  if (!block_storage || ar_block == own) return;
  std::memcpy(own, ar_block, static_cast<std::size_t>(blocksize));
  ar_record = own + (ar_record - ar_block);
  ar_last = own + (ar_last - ar_block);
  if (saved_record_pointer && *saved_record_pointer >= ar_block &&
      *saved_record_pointer < ar_block + blocking)
    *saved_record_pointer = own + (*saved_record_pointer - ar_block);
  ar_block = own;
}

void open_archive(int mode) {
  msg_file = f_exstdout ? stderr : stdout;
  set_dos_devices();
  if (!blocksize_valid()) refuse(ex_usage, "invalid value for blocksize");
  if (n_ar_files == 0) refuse(ex_badarch, "No archive name given, what should I do?");
  allocate_block();
  forget_bulk_state();
  ar_reading = mode;
  baserec = 0;
  eof_seen = 0;
  time_to_start_writing = 0;
  output_start = nullptr;
  write_archive_to_stdout = 0;
  volume_bytes_written = 0;
  last_read_bytes = 0;
  partial_record = partial_record_state{};
  saved_record_pointer = nullptr;
  check_combinations(mode);
  if (std::strcmp(archive_name(), "-") == 0)
    open_standard_stream(mode);
  else
    open_named(mode);
  rmtsetmode(archive, o_binary);
  note_archive_identity();
  if (mode != ar_mode_write)
    check_first_block();
  else if (f_volhdr)
    write_volume_label(findrec(), volume_label_text(1));
}

record* findrec() {
  if (ar_record == ar_last) {
    if (eof_seen) return nullptr;
    // Update writes new records into the last block read; a short one is
    // filled to a whole block so that nothing stale follows them.
    if (time_to_start_writing && ar_reading && ar_last < ar_block + blocking) {
      std::memset(ar_last, 0, static_cast<std::size_t>(ar_block + blocking - ar_last) * recordsize);
      ar_last = ar_block + blocking;
      return ar_record;
    }
    flush_archive();
    // A volume change may leave a block already full of the records that
    // its headers pushed out: that block is the next to go.
    while (!ar_reading && ar_record == ar_last) flush_archive();
    if (ar_record == ar_last) {
      eof_seen = 1;
      return nullptr;
    }
  }
  if (f_multivol) note_record_handed_out();
  return ar_record;
}

void userec(record* rec) { ar_record = rec + 1; }

record* endofrecs() { return ar_last; }

void saverec(record** pointer) { saved_record_pointer = pointer; }

void flush_archive() {
  const std::int64_t first = baserec;
  baserec += ar_last - ar_block;
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  if (!ar_reading) {
    write_block_of(first);
    return;
  }
  if (!time_to_start_writing) {
    fl_read();
    return;
  }
  time_to_start_writing = 0;
  ar_reading = 0;
  if (write_archive_to_stdout && archive == 0)
    switch_stdin_to_stdout();
  else
    backspace_output();
  write_block_of(first);
}

void fl_write() {
  count_checkpoint(transfer::writing);
  long count;
  if (tape_length && volume_bytes_written >= static_cast<std::int64_t>(tape_length) * 1024) {
    count = 0;
    errno = ENOSPC;
  } else {
    count = rmtwrite(archive, ar_block->charptr, blocksize);
  }
  if (count != blocksize && !f_multivol) writeerror(count);
  if (count == blocksize && f_totals) tot_written += static_cast<unsigned>(blocksize);
  if (count > 0) volume_bytes_written += count;
  if (count == blocksize) {
    if (f_multivol) note_member_in_transfer();
    return;
  }
  change_volume_after_write(count);
}

void note_block_written() {
  count_checkpoint(transfer::writing);
  if (f_totals) tot_written += static_cast<unsigned>(blocksize);
  volume_bytes_written += blocksize;
}

void writeerror(long count) {
  if (count < 0)
    msg_perror("can't write to %s", archive_name());
  else
    msg("only wrote %ld of %d bytes to %s", count, blocksize, archive_name());
  FakeExit(ex_badarch);
}

void fl_read() {
  // The records before a partial one are used up: the data end there.
  if (partial_record.pending) report_partial_record();
  count_checkpoint(transfer::reading);
  read_error_count = 0;
  keep_saved_record();
  if (write_archive_to_stdout && baserec != 0) {
    const long copied = rmtwrite(1, ar_block->charptr, last_read_bytes);
    if (copied != last_read_bytes) writeerror(copied);
  }
  if (f_multivol) note_member_in_transfer();
  if (read_block_in_place()) return;
  for (;;) {
    const long count = rmtread(archive, ar_block->charptr, blocksize);
    if (count == blocksize) {
      last_read_bytes = count;
      return;
    }
    if (f_multivol && (count == 0 || (count < 0 && errno == ENOSPC) || (count > 0 && !f_reblock))) {
      // While a verification reads the archive again no volume changes:
      // the volume ends there.
      if (!change_volume_after_read()) {
        ar_last = ar_block;
        return;
      }
      if (ar_record < ar_last || ar_record == ar_block) return;
      // The block held nothing but the records passed over: read on.
      baserec += ar_last - ar_block;
      ar_record = ar_block;
      ar_last = ar_block + blocking;
      continue;
    }
    if (count < 0) {
      readerror();
      continue;
    }
    take_short_block(count);
    return;
  }
}

void readerror() {
  msg_perror("read error on %s", archive_name());
  if (baserec == 0) FakeExit(ex_badarch);
  if (read_error_count > 10) {
    msg("Too many errors, quitting.");
    FakeExit(ex_badarch);
  }
  ++read_error_count;
}

void backspace_output() {
  // The block goes back where it was read, whatever its length.
  const std::int64_t position = rmtlseek(archive, 0, SEEK_CUR);
  const std::int64_t target = position - last_read_bytes;
  if (position >= 0 && rmtlseek(archive, target, SEEK_SET) == target) return;
  msg("Couldn't backspace archive file.  It may be unreadable without -i.");
  if (output_start && output_start > ar_block)
    std::memset(ar_block, 0, static_cast<std::size_t>(output_start - ar_block) * recordsize);
}

void close_archive() {
  const bool writing = time_to_start_writing || !ar_reading;
  if (writing) flush_archive();
  if (cmd_mode == mode_delete) {
    // A write of nothing at the current position cuts the archive there.
    rmtlseek(archive, 0, SEEK_CUR);
    rmtwrite(archive, ar_block->charptr, 0);
  }
  if (f_verify && verify_hook) verify_hook();
  // The block in hand must outlive the driver's read-ahead.
  use_own_block();
  const int result = rmtclose(archive);
  note_archive_closed();
  if (result < 0) {
    // Blocks written behind reach a host file when it is closed at the
    // latest, so a failure here may be a lost write of the last blocks: it
    // must not pass as a mere warning.
    if (writing) writeerror(-1);
    msg_perror("Warning: can't close %s(%d,%d)", archive_name(), archive, result);
  }
}

void set_verify_hook(void (*hook)()) { verify_hook = hook; }

void reset_eof() {
  if (!eof_seen) return;
  eof_seen = 0;
  ar_record = ar_block;
  ar_last = ar_block + blocking;
  ar_reading = 0;
  switch_stdin_to_stdout();
}

void child_open() {
  std::fprintf(stderr, "MS-DOS %s can't use compressed or remote archives\n", tar ? tar : "");
  std::fflush(stderr);
  FakeExit(ex_usage);
}

bool is_the_archive(const struct stat& st) {
  return archive_identity.known && st.st_dev == archive_identity.device &&
         st.st_ino == archive_identity.inode;
}

std::int64_t current_record_number() { return ar_block ? baserec + (ar_record - ar_block) : 0; }

namespace {

// The messages and the name list sit below the buffer and ask it through
// their hooks, which are set before main runs.
[[maybe_unused]] const bool hooks_set = [] {
  record_number_hook = current_record_number;
  archive_on_stdin_hook = [] { return archive == 0; };
  return true;
}();

}  // namespace

void buffer_reset_for_tests() {
  forget_bulk_state();
  block_storage.reset();
  ar_block = ar_record = ar_last = nullptr;
  ar_reading = 0;
  baserec = 0;
  archive = -1;
  eof_seen = 0;
  save_name = nullptr;
  save_sizeleft = save_totsize = 0;
  record_save_area = {};
  time_to_start_writing = 0;
  output_start = nullptr;
  write_archive_to_stdout = 0;
  checkpoint_count = 0;
  read_error_count = 0;
  volume_bytes_written = 0;
  last_read_bytes = 0;
  partial_record = partial_record_state{};
  saved_record_pointer = nullptr;
  continued_reset_for_tests();
  reading_again = false;
  archive_identity = file_identity{};
  tail_reset_for_tests();
}

}  // namespace kipo
