// The emulated streamer: each command passes, in this order, a pending unit
// attention (all but INQUIRY and REQUEST SENSE), the cartridge check (the
// commands that move or need the tape), the check of its command block,
// and then its action on the image. Errors are answered with CHECK
// CONDITION and fixed-format sense, with the residue in the information
// field, as the drives that the tape driver was written for answer them.
#include "host/tape_emu.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/profile.h"

namespace kipo::host {

namespace {

// Sense keys and the bits of sense byte 2.
constexpr std::uint8_t key_no_sense = 0x0, key_not_ready = 0x2,
                       key_medium = 0x3, key_illegal = 0x5, key_attention = 0x6,
                       key_protect = 0x7, key_blank = 0x8, key_overflow = 0xD;
constexpr std::uint8_t bit_filemark = 0x80, bit_eom = 0x40, bit_ili = 0x20;

std::uint32_t be24(const std::uint8_t* p) { return p[0] << 16 | p[1] << 8 | p[2]; }

// Bit 23 is the sign and is copied into the top byte: the bytes FF FF FE become 0xFFFFFFFE, that
// is -2, and 00 00 02 stays 2.
std::int32_t signed24(const std::uint8_t* p) {
  const std::uint32_t v = be24(p);
  return static_cast<std::int32_t>(v & 0x800000 ? v | 0xFF000000 : v);
}

// Fills from the last byte backward, so bits of value above the given width are dropped and a
// negative number cast to unsigned comes out in two's complement.
void put_be(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}

// Moves count bytes of the device's answer into the SRB's buffer, or marks
// the overrun when the SRB has no room or takes no data in.
bool deliver(data_port& port, const void* bytes, std::uint32_t count) {
  // An answer of no bytes is delivered even when the SRB takes no data in, so an allocation length
  // of 0 is not an overrun.
  if (count == 0) return true;
  if (!port.in || count > port.length) {
    port.overrun = true;
    return false;
  }
  std::memcpy(port.data, bytes, count);
  return true;
}

// The counterpart of deliver for data coming from the host. It copies nothing: after true the
// caller reads port.data itself, up to count bytes.
bool may_take(data_port& port, std::uint32_t count) {
  if (count == 0) return true;
  if (!port.out || count > port.length) {
    port.overrun = true;
    return false;
  }
  return true;
}

}  // namespace

// Takes over new settings and reloads when the cartridge looks different. Without a reload the
// position, block length, density and pending attentions stay as they were, even if the settings
// for them changed.
void tape_drive::configure(const tape_settings& settings, bool power_on) {
  // Must be worked out before config is overwritten, since it describes the old settings.
  const bool was_loaded = config.loaded && !config.image.empty();
  config = settings;
  tape.forget_read_ahead();
  if (power_on || !ever_loaded) return load(true);
  // A tape is changed by putting another file where the image is named, or
  // by naming another file: the device and inode tell.
  struct stat st {};
  // A missing file gives 0, 0, which is also what the tape reports for a blank image not yet
  // written, so waiting for the first write does not count as a change of tape.
  const bool present = !config.image.empty() && ::stat(config.image.c_str(), &st) == 0;
  const std::uint64_t dev = present ? st.st_dev : 0, ino = present ? st.st_ino : 0;
  const bool want = config.loaded && !config.image.empty();
  if (want != was_loaded || dev != tape.device() || ino != tape.inode()) load(false);
}

// Brings the drive to the state after a cartridge change or power on: position, block length,
// density and unit attentions start again from the settings.
void tape_drive::load(bool power_on) {
  ever_loaded = true;
  // Done here as well as inside tape.load, because the line below skips that call when nothing is
  // to be loaded, and the old image must still be cut at its end of data and closed.
  tape.unload();
  cartridge = config.loaded && !config.image.empty() && tape.load(config.image);
  pos = 0;
  block_length = config.block_size;
  density = config.density;
  attentions = config.unit_attentions;
  // 0x29 reports a power on or reset, 0x28 a medium that may have changed.
  attention_asc = power_on ? 0x29 : 0x28;
  // Starts the tape behind the given number of tape marks: with load_at_file = 2 records are
  // passed uncounted and pos ends just after the second mark. A tape with fewer marks leaves pos
  // at the end of its data, or before a malformed object.
  for (int marks = 0; cartridge && marks < config.load_at_file;) {
    const tape_step step = tape.forward(pos);
    if (step.kind != tape_object::record && step.kind != tape_object::mark) break;
    pos = step.after;
    marks += step.kind == tape_object::mark;
  }
}

// Builds the CHECK CONDITION answer for the other methods. With info the first byte is 0xF0, whose
// top bit says that the information field is valid; a null info gives 0x70 and leaves the field
// zero. A negative value is stored in two's complement, so -512 becomes FF FF FE 00.
scsi_outcome tape_drive::check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                               std::uint8_t bits, const std::int64_t* info) {
  scsi_outcome out;
  out.target_status = 2;
  out.sense[0] = info ? 0xF0 : 0x70;
  out.sense[2] = static_cast<std::uint8_t>(bits | key);
  if (info) put_be(out.sense + 3, static_cast<std::uint32_t>(*info), 4);
  // Additional sense length: the 10 bytes that follow byte 7 of the 18.
  out.sense[7] = 10;
  out.sense[12] = asc;
  out.sense[13] = ascq;
  // Kept for a later REQUEST SENSE, which hands it out once and then clears it.
  std::memcpy(last_sense, out.sense, sizeof last_sense);
  return out;
}

scsi_outcome tape_drive::execute(const std::uint8_t* cdb, data_port& port) {
  const std::uint8_t op = cdb[0];
  // A pending attention uses up the command that meets it: with attentions = 2 the next two
  // commands fail without being carried out. INQUIRY and REQUEST SENSE pass and leave the count as
  // it is.
  if (op != scsi_op::inquiry && op != scsi_op::request_sense && attentions > 0) {
    --attentions;
    return check(key_attention, attention_asc, 0);
  }
  const bool tape_command = op == scsi_op::rewind || op == scsi_op::read_block_limits ||
                            op == scsi_op::read || op == scsi_op::write ||
                            op == scsi_op::write_filemarks || op == scsi_op::space ||
                            op == scsi_op::mode_select || op == scsi_op::mode_sense;
  // Block limits and the mode commands are missing here on purpose: they concern the drive and are
  // answered with no cartridge in it.
  const bool needs_tape = op == scsi_op::read || op == scsi_op::write ||
                          op == scsi_op::write_filemarks || op == scsi_op::space ||
                          op == scsi_op::rewind || op == scsi_op::test_unit_ready;
  // Tested before the device type, so a READ on an empty drive gives "medium not present" whatever
  // type is configured.
  if (needs_tape && !cartridge) return check(key_not_ready, 0x3A, 0);
  if (tape_command && config.type != 1) return check(key_illegal, 0x20, 0);
  switch (op) {
    case scsi_op::test_unit_ready: return good();
    case scsi_op::rewind:
      // Bit 0, the immediate bit, is accepted and makes no difference, as the rewind is finished
      // at once. The top three bits, the LUN in SCSI-2, are ignored.
      if (cdb[1] & 0x1E) return check(key_illegal, 0x24, 0);
      pos = 0;
      tape.forget_read_ahead();
      return good();
    case scsi_op::request_sense: return do_request_sense(cdb, port);
    case scsi_op::read_block_limits: return do_block_limits(port);
    case scsi_op::read: return do_read(cdb, port);
    case scsi_op::write: return do_write(cdb, port);
    case scsi_op::write_filemarks: return do_filemarks(cdb);
    case scsi_op::space: return do_space(cdb);
    case scsi_op::inquiry: return do_inquiry(cdb, port);
    case scsi_op::mode_select: return do_mode_select(cdb, port);
    case scsi_op::mode_sense: return do_mode_sense(cdb, port);
    default: return check(key_illegal, 0x20, 0);
  }
}

scsi_outcome tape_drive::do_request_sense(const std::uint8_t* cdb, data_port& port) {
  std::uint8_t sense[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
  // A first byte of 0 means that nothing is stored, since check puts 0x70 or 0xF0 there; the
  // answer is then "no sense".
  if (last_sense[0]) std::memcpy(sense, last_sense, sizeof sense);
  std::memset(last_sense, 0, sizeof last_sense);
  deliver(port, sense, std::min<std::uint32_t>(cdb[4], sizeof sense));
  return good();
}

scsi_outcome tape_drive::do_inquiry(const std::uint8_t* cdb, data_port& port) {
  std::uint8_t data[36] = {};
  data[0] = static_cast<std::uint8_t>(config.type & 0x1F);
  data[1] = 0x80;  // removable medium
  data[2] = 2;
  data[3] = 2;
  data[4] = sizeof data - 5;
  // Exactly 28 characters: 8 of vendor, 16 of product and 4 of revision, padded with blanks. They
  // fill the 36 bytes to the end, with no terminator.
  std::memcpy(data + 8, "KIPO    EMULATED TAPE   0001", 28);
  deliver(port, data, std::min<std::uint32_t>(cdb[4], sizeof data));
  return good();
}

// The command block has no allocation length, so the answer is 6 bytes long in every case, and a
// smaller buffer is marked as an overrun and gets nothing.
scsi_outcome tape_drive::do_block_limits(data_port& port) {
  std::uint8_t data[6] = {config.granularity};
  put_be(data + 1, config.max_block, 3);
  put_be(data + 4, config.min_block, 2);
  deliver(port, data, sizeof data);
  return good();
}

scsi_outcome tape_drive::do_mode_sense(const std::uint8_t* cdb, data_port& port) {
  // The mask 0x17 leaves out bit 3, with which the host asks for no block descriptor. Page codes
  // other than 0 are refused.
  if ((cdb[1] & 0x17) || (cdb[2] & 0x3F) || config.mode_sense == mode_sense_answer::fail)
    return check(key_illegal, 0x24, 0);
  const bool descriptor = !(cdb[1] & 0x08) && config.mode_sense == mode_sense_answer::ok;
  std::uint8_t data[12] = {};
  // The length byte does not count itself: 11 for the 12 bytes of header and descriptor, 3 for the
  // header alone.
  data[0] = descriptor ? 11 : 3;
  data[2] = static_cast<std::uint8_t>((config.write_protect || tape.read_only() ? 0x80 : 0) | 0x10);
  data[3] = descriptor ? 8 : 0;
  data[4] = density;
  put_be(data + 9, block_length, 3);
  const std::uint32_t size = descriptor ? 12 : 4;
  deliver(port, data, std::min<std::uint32_t>(cdb[4], size));
  return good();
}

// Changes density and block length together after the last check has passed, so a refused list
// leaves both as they were.
scsi_outcome tape_drive::do_mode_select(const std::uint8_t* cdb, data_port& port) {
  if ((cdb[1] & 0x0F) || !config.mode_select) return check(key_illegal, 0x24, 0);
  if ((cdb[1] & 0x10) && !config.mode_select_pf) return check(key_illegal, 0x24, 0);
  const std::uint32_t length = cdb[4];
  // The lengths taken are a bare header (4), a header with one block descriptor (12), and 0, which
  // changes nothing.
  if (length != 0 && length != 4 && length != 12) return check(key_illegal, 0x1A, 0);
  if (!may_take(port, length)) return good();
  if (length == 0) return good();
  const std::uint8_t* list = port.data;
  const bool descriptor = length == 12;
  if (((list[2] >> 4) & 7) > 1 || list[3] != (descriptor ? 8 : 0))
    return check(key_illegal, 0x26, 0);
  if (!descriptor) return good();
  const int code = list[4];
  const bool known = code == 0 || code == 0x7F ||
                     std::find(config.densities.begin(), config.densities.end(), code) !=
                         config.densities.end();
  const std::uint32_t length_asked = be24(list + 9);
  // A drive whose smallest and largest block are equal cannot work in variable mode, so it refuses
  // a block length of 0, which would select that mode.
  const bool fixed_only = config.min_block == config.max_block;
  const bool length_ok = length_asked == 0 ? !fixed_only
                                           : length_asked >= config.min_block &&
                                                 length_asked <= config.max_block;
  if (!known || !length_ok) return check(key_illegal, 0x26, 0);
  // 0x7F keeps the present density; 0 goes back to the configured one.
  if (code != 0x7F) density = code == 0 ? config.density : static_cast<std::uint8_t>(code);
  block_length = length_asked;
  return good();
}

scsi_outcome tape_drive::do_read(const std::uint8_t* cdb, data_port& port) {
  const bool fixed = cdb[1] & 1, sili = cdb[1] & 2;
  const std::uint32_t n = be24(cdb + 2);
  // The fixed bit has to agree with the mode set: fixed needs a block length, variable needs it to
  // be 0.
  if ((cdb[1] & 0x1C) || (fixed && block_length == 0) || (!fixed && block_length != 0) ||
      (sili && fixed) ||
      (!fixed && n > 0 && (n < config.min_block || n > config.max_block)))
    return check(key_illegal, 0x24, 0);
  if (n == 0) return good();
  // Computed in 64 bits because a 24-bit count times the block length can exceed 32 bits and would
  // then slip under the buffer check.
  const std::uint64_t bytes = fixed ? std::uint64_t{n} * block_length : n;
  if (!port.in || bytes > port.length) {
    port.overrun = true;
    return good();
  }
  const std::uint32_t records = fixed ? n : 1;
  // Records of the length asked, as a tape holds them, come in one read;
  // anything else is walked object by object below.
  const std::uint32_t length = fixed ? block_length : n;
  const std::int64_t one = simh_tape::record_bytes(length);
  // Whole records that still fit before the capacity. With capacity 10000, pos 9000 and 512-byte
  // records (520 in the image) it is 1. The clamp below is needed because pos may lie beyond the
  // capacity, which makes this negative.
  const std::int64_t room = config.capacity > 0 ? (config.capacity - pos) / one : records;
  const std::uint32_t whole = tape.read_records(
      pos, port.data, length, static_cast<std::uint32_t>(std::clamp<std::int64_t>(room, 0, records)));
  pos += whole * one;
  if (whole == records) return good();
  // Takes over at the first object that the fast path refused, which may still be a good record,
  // for example one behind an erase gap.
  for (std::uint32_t k = whole; k < records; ++k) {
    // In fixed mode the residue counts the blocks not read, including the present one: 10 asked
    // and a mark after 4 gives 6. In variable mode it is the whole byte count.
    const std::int64_t residue = fixed ? n - k : n;
    const tape_step step = tape.forward(pos);
    if (step.kind == tape_object::malformed) return check(key_medium, 0x30, 0x02);
    if (step.kind == tape_object::eod) {
      return check(key_blank, 0x00, 0x05, past_early_warning() ? bit_eom : 0, &residue);
    }
    if (config.capacity > 0 && step.after > config.capacity) {
      pos = config.capacity;
      return check(key_medium, 0x00, 0x02, bit_eom, &residue);
    }
    // Moved before the checks below, so that after a mark, a flagged record or a wrong length the
    // next READ goes on behind that object instead of meeting it again.
    pos = step.after;
    if (step.kind == tape_object::mark) return check(key_no_sense, 0x00, 0x01, bit_filemark, &residue);
    if (step.flagged) return check(key_medium, 0x11, 0x00, 0, &residue);
    std::uint8_t* into = port.data + (fixed ? std::uint64_t{k} * block_length : 0);
    if (!fixed) {
      // A longer record gives its first n bytes and the rest is skipped. The information field is
      // asked minus actual: 512 asked of a 1024-byte record gives -512, of a 100-byte one 412.
      tape.read_data(step.data, into, std::min(step.length, n));
      if (step.length == n) return good();
      const std::int64_t ili = static_cast<std::int64_t>(n) - step.length;
      return check(key_no_sense, 0, 0, bit_ili, &ili);
    }
    // The data of a record of the wrong length is not moved, and the record is counted in the
    // residue.
    if (step.length != block_length) return check(key_no_sense, 0, 0, bit_ili, &residue);
    tape.read_data(step.data, into, block_length);
  }
  return good();
}

scsi_outcome tape_drive::do_write(const std::uint8_t* cdb, data_port& port) {
  if (config.write_protect || tape.read_only()) return check(key_protect, 0x27, 0);
  const bool fixed = cdb[1] & 1;
  const std::uint32_t n = be24(cdb + 2);
  if ((cdb[1] & 0x1E) || (fixed && block_length == 0) || (!fixed && block_length != 0) ||
      (!fixed && n > 0 && (n < config.min_block || n > config.max_block)))
    return check(key_illegal, 0x24, 0);
  // Has to return here: in variable mode a record of length 0 would consist of two zero words,
  // which read back as two tape marks.
  if (n == 0) return good();
  const std::uint64_t bytes = fixed ? std::uint64_t{n} * block_length : n;
  // Refused before anything is written, so an overrun leaves the image and the position unchanged.
  if (!port.out || bytes > port.length) {
    port.overrun = true;
    return good();
  }
  return fixed ? write_records(port.data, block_length, n) : write_records(port.data, n, 1);
}

scsi_outcome tape_drive::do_filemarks(const std::uint8_t* cdb) {
  if (config.write_protect || tape.read_only()) return check(key_protect, 0x27, 0);
  if (cdb[1] & 0x1E) return check(key_illegal, 0x24, 0);  // WSMK and reserved bits
  const std::uint32_t n = be24(cdb + 2);
  // Writing no marks must leave the tape alone: append with a count of 0 would still put the
  // end-of-medium word at pos and lose the data behind it.
  if (n == 0) return good();
  return write_records(nullptr, 0, n);
}

// Writes count records of length bytes (tape marks when data is null) at
// the position, as far as the end of the medium and, for data written with
// EarlyWarningWrite = stop, the early warning let them.
scsi_outcome tape_drive::write_records(const std::uint8_t* data, std::uint32_t length,
                                       std::uint32_t count) {
  const std::int64_t one = data ? simh_tape::record_bytes(length) : 4;
  // How many of the objects end at or before limit; a limit of 0 or less means none is set. With
  // limit 10000, pos 9000 and 520 bytes each, 1 fits.
  const auto fitting = [&](std::int64_t limit) {
    if (limit <= 0) return std::int64_t{count};
    return std::clamp<std::int64_t>((limit - pos) / one, 0, count);
  };
  const std::int64_t room = fitting(config.capacity);
  const std::int64_t before_warning =
      data && config.early_warning_stop ? fitting(config.early_warning) : std::int64_t{count};
  const std::int64_t k = std::min(room, before_warning);
  const std::int64_t end = tape.append(pos, data, length, static_cast<std::uint32_t>(k));
  // pos stays where it was, which is also where append ends the image after a failed write.
  if (end < 0) return check(key_medium, 0x0C, 0x00);
  pos = end;
  // In variable mode the residue counts bytes: the one record not written.
  const std::int64_t residue = data && count == 1 ? (k == 1 ? 0 : length) : count - k;
  // Running out of capacity is an overflow; being stopped by the early warning is not, and when
  // both allow the same number the warning wins. Three 512-byte blocks at 9000 with the warning at
  // 10000 and no capacity set: one is written, and the residue is 2 with no sense key.
  if (k < count && room < before_warning) return check(key_overflow, 0x00, 0x02, bit_eom, &residue);
  // Also reached when everything was written but the tape is past the early warning. The residue
  // is then 0, which tells the host not to write the data again.
  if (k < count || past_early_warning()) return check(key_no_sense, 0x00, 0x02, bit_eom, &residue);
  return good();
}

scsi_outcome tape_drive::do_space(const std::uint8_t* cdb) {
  const int code = cdb[1] & 0x07;
  // Codes 0 (records), 1 (filemarks) and 3 (end of data) are known; for 3 the count is ignored.
  if ((cdb[1] & 0x18) || (code != 0 && code != 1 && code != 3)) return check(key_illegal, 0x24, 0);
  if (code == 3) {
    pos = tape.end_of_data();
    return good();
  }
  const std::int32_t count = signed24(cdb + 2);
  if (count == 0) return good();
  return code == 0 ? space_blocks(count) : space_marks(count);
}

scsi_outcome tape_drive::spaced_into_eod(std::int32_t count, std::int64_t residue) {
  // Backward the tape stops at its beginning; forward at the blank behind
  // the data.
  if (count < 0) {
    // Set explicitly because tape.backward passes gaps in its own copy of the position: with only
    // gaps in front, pos would otherwise stay behind them.
    pos = 0;
    return check(key_no_sense, 0x00, 0x04, bit_eom, &residue);
  }
  return check(key_blank, 0x00, 0x05, past_early_warning() ? bit_eom : 0, &residue);
}

// Passes records until the count is used up, and a tape mark ends it early. Spacing 5 over two
// records and then a mark gives a residue of 3, with the mark itself crossed.
scsi_outcome tape_drive::space_blocks(std::int32_t count) {
  const std::int64_t wanted = std::abs(count);
  for (std::int64_t k = 0; k < wanted; ++k) {
    const std::int64_t residue = wanted - k;
    const tape_step step = count > 0 ? tape.forward(pos) : tape.backward(pos);
    switch (step.kind) {
      case tape_object::malformed: return check(key_medium, 0x30, 0x02);
      case tape_object::eod: return spaced_into_eod(count, residue);
      case tape_object::mark:
        // Forward the tape stands after the mark, backward before it.
        pos = step.after;
        return check(key_no_sense, 0x00, 0x01, bit_filemark, &residue);
      case tape_object::record: pos = step.after; break;
    }
  }
  return good();
}

// Passes records freely and counts marks. Forward it ends just behind the last mark wanted,
// backward just before it, on the side of the beginning of the tape.
scsi_outcome tape_drive::space_marks(std::int32_t count) {
  const std::int64_t wanted = std::abs(count);
  for (std::int64_t marks = 0; marks < wanted;) {
    const std::int64_t residue = wanted - marks;
    const tape_step step = count > 0 ? tape.forward(pos) : tape.backward(pos);
    switch (step.kind) {
      case tape_object::malformed: return check(key_medium, 0x30, 0x02);
      case tape_object::eod: return spaced_into_eod(count, residue);
      // A mark is counted and then crossed like a record, so both move pos.
      case tape_object::mark: ++marks; [[fallthrough]];
      case tape_object::record: pos = step.after; break;
    }
  }
  return good();
}

}  // namespace kipo::host
