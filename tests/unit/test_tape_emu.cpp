// The emulated streamer at the level of command blocks: one row per
// situation of its sense table (status, sense key, bits, information,
// ASC/ASCQ, position after, data moved), the mode pages, the block limits,
// REQUEST SENSE, unit attentions and a missing cartridge.
#include <gtest/gtest.h>

#include <optional>
#include <random>

// The rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "host/tape_emu.h"
#include "tape_support.h"

using namespace kipo;
using namespace kipo::host;
using namespace kipo::testing_support;

namespace {

using cdb_t = std::vector<std::uint8_t>;

// 10240 at 0, 10240 at 10248, a mark at 20496, 5120 at 20500; EOD 25628.
const std::string two_files =
    image_bytes().record(10240).record(10240, 'b').mark().record(5120, 'c').bytes;

// Rows are brace lists filled by position, so the order of these fields is part of every table; a
// new field belongs at the end, or all rows need changing. Fields left off at the end of a row
// keep their defaults, which check_row takes as "no information" and "data not compared".
struct Row {
  const char* what;
  // When empty, check_row writes no file, and the drive is configured with a path where nothing
  // exists yet.
  std::string image;
  // The image path in here is ignored: check_row puts its own in.
  tape_settings settings;
  std::vector<cdb_t> before;  // commands run first, their outcome not checked
  cdb_t cdb;
  // It sizes the buffer shared by the commands in before and the tested one, so it must be at
  // least as large as out and moved.
  std::uint32_t length = 0;  // room in the SRB
  // Not empty makes the tested command a transfer to the drive; empty leaves it a transfer from
  // the drive.
  std::string out;           // data sent
  std::uint8_t target = 0;   // 0 GOOD, 2 CHECK CONDITION
  // Looked at only when target is 2. The bits are the top three of sense byte 2: 0x80 filemark,
  // 0x40 end of medium, 0x20 incorrect length.
  std::uint8_t key = 0, bits = 0, asc = 0, ascq = 0;
  // What was asked for less what was done, in bytes for variable transfers and otherwise in blocks
  // or marks; it may be negative. Left empty, the row demands that the sense is not marked as
  // holding information.
  std::optional<std::int32_t> info;
  // A byte offset in the image, not a block number. A record takes its data and 8 bytes more, a
  // mark 4, so one record of 10240 ends at 10248.
  std::int64_t pos = 0;
  std::string moved;         // the first bytes of the data that came in
};

// Bit 0 of byte 1 is clear, so n is a length in bytes, sent high byte first: 10240 is 0x002800 and
// goes out as 00 28 00.
cdb_t read_v(std::uint32_t n) { return {0x08, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0}; }
// With bit 0 of byte 1 set, n counts blocks, so the room must be n times the block size: 5 blocks
// of 512 need 2560.
cdb_t read_f(std::uint32_t n) { return {0x08, 1, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0}; }
cdb_t write_v(std::uint32_t n) { return {0x0A, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0}; }
cdb_t write_f(std::uint32_t n) { return {0x0A, 1, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0}; }
// Code 0 goes over blocks, 1 over filemarks, 3 to the end of data. The count is 24 bits in two's
// complement; going through unsigned keeps the shifts well defined, and -2 becomes FF FF FE.
cdb_t space(int code, std::int32_t n) {
  const auto u = static_cast<std::uint32_t>(n);
  return {0x11, std::uint8_t(code), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u), 0};
}
// The count of 0 does not hold this one back, whereas code 0 with count 0 leaves the tape where it
// is.
const cdb_t to_eod = space(3, 0);

class TapeDrive : public ::testing::Test {
 protected:
  TempDir dir;

  // Runs one row on a drive and an image of its own, so no position, pending sense or written data
  // passes from row to row. The position is compared after failures too, since where the tape
  // stops is part of each situation.
  void check_row(const Row& r) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.file(std::string("t") + std::to_string(++serial) + ".tap");
    if (!r.image.empty()) write_file(path, r.image);
    tape_settings s = r.settings;
    s.image = path;
    tape_drive drive;
    drive.configure(s, true);
    // At least one byte, so that data() points at a real element even for commands that move
    // nothing.
    std::vector<std::uint8_t> data(std::max<std::size_t>(r.length, 1), 0);
    for (const cdb_t& c : r.before) {
      // A new port for each command, and always inward: a command that sends data cannot be
      // prepared through before.
      data_port p{.data = data.data(), .length = r.length, .in = true};
      drive.execute(c.data(), p);
    }
    // Only after the commands in before, because those may have read into the same buffer.
    std::copy(r.out.begin(), r.out.end(), data.begin());
    // A command without data, such as SPACE, also goes out marked as inward, with length 0.
    data_port port{.data = data.data(), .length = r.length, .in = r.out.empty(), .out = !r.out.empty()};
    const scsi_outcome o = drive.execute(r.cdb.data(), port);
    EXPECT_FALSE(port.overrun);
    EXPECT_EQ(o.target_status, r.target);
    if (r.target == 2) {
      EXPECT_EQ(o.sense[2] & 0x0F, r.key);
      EXPECT_EQ(o.sense[2] & 0xE0, r.bits);
      EXPECT_EQ(o.sense[12], r.asc);
      EXPECT_EQ(o.sense[13], r.ascq);
      // Ten bytes follow byte 7, which makes 18 bytes of sense in all.
      EXPECT_EQ(o.sense[7], 10);
      // The top bit of byte 0 says whether the information field holds anything.
      EXPECT_EQ((o.sense[0] & 0x80) != 0, r.info.has_value());
      if (r.info) {
        // sense_info takes a whole SRB, so the sense is put into one; 14 bytes reach through the
        // information in bytes 3 to 6 and ASC/ASCQ in 12 and 13.
        host::SrbExecIo srb{};
        std::copy(o.sense, o.sense + 14, srb.sense);
        EXPECT_EQ(sense_info(srb), *r.info);
      }
    }
    EXPECT_EQ(drive.position(), r.pos);
    if (!r.moved.empty()) {
      EXPECT_EQ(std::string(data.begin(), data.begin() + r.moved.size()), r.moved);
    }
  }

  // Raised for every row, which gives each its own file name even within one test.
  int serial = 0;
};

// Without unit attentions the first command of a row meets the state under test; otherwise it
// would be answered with key 6, ASC 0x29.
tape_settings plain() { return tape_settings{.unit_attentions = 0}; }
tape_settings fixed512() { return tape_settings{.block_size = 512, .unit_attentions = 0}; }

// Variable residues are room less record length: 20000 - 10240 = 9760, and 5000 - 10240 = -5240,
// with the tape past the whole record both times. Fixed residues count blocks: a short record
// after 1 of 3 leaves 2, because it is not counted, though the tape has passed it (520 + 108).
TEST_F(TapeDrive, ReadsAsTheSenseTableSays) {
  const std::string fixed_marked = image_bytes().record(512).record(512).record(512).mark().bytes;
  const std::string fixed_odd = image_bytes().record(512).record(100).record(512).bytes;
  const std::vector<Row> rows = {
      {"a record of N", two_files, plain(), {}, read_v(10240), 10240, "", 0, 0, 0, 0, 0, {}, 10248,
       record_data(10240)},
      {"L < N", two_files, plain(), {}, read_v(20000), 20000, "", 2, 0, 0x20, 0, 0, 9760, 10248,
       record_data(10240)},
      {"L > N", two_files, plain(), {}, read_v(5000), 5000, "", 2, 0, 0x20, 0, 0, -5240, 10248,
       record_data(5000)},
      {"a filemark", two_files, plain(), {space(0, 2)}, read_v(10240), 10240, "", 2, 0, 0x80, 0, 1,
       10240, 20500},
      {"EOD before the early warning", two_files, plain(), {to_eod}, read_v(10240), 10240, "", 2,
       8, 0, 0, 5, 10240, 25628},
      {"EOD past the early warning", two_files, tape_settings{.early_warning = 100, .unit_attentions = 0},
       {to_eod}, read_v(10240), 10240, "", 2, 8, 0x40, 0, 5, 10240, 25628},
      {"passing Capacity", two_files, tape_settings{.capacity = 5000, .unit_attentions = 0}, {},
       read_v(10240), 10240, "", 2, 3, 0x40, 0, 2, 10240, 5000},
      {"a flagged record", image_bytes().record(64, 'a', true).bytes, plain(), {}, read_v(64), 64,
       "", 2, 3, 0, 0x11, 0, 64, 72},
      {"a malformed image", image_bytes().word(64).word(0).bytes, plain(), {}, read_v(64), 64, "",
       2, 3, 0, 0x30, 2, {}, 0},
      {"fixed: a filemark after 3", fixed_marked, fixed512(), {}, read_f(5), 2560, "", 2, 0, 0x80,
       0, 1, 2, 3 * 520 + 4, record_data(512) + record_data(512)},
      {"fixed: a short record after 1", fixed_odd, fixed512(), {}, read_f(3), 1536, "", 2, 0, 0x20,
       0, 0, 2, 520 + 108},
      {"fixed: EOD after 3", image_bytes().record(512).record(512).record(512).bytes, fixed512(),
       {}, read_f(4), 2048, "", 2, 8, 0, 0, 5, 1, 1560},
  };
  for (const Row& r : rows) check_row(r);
}

// With the stop, a block that would end past the limit is not written: blocks of 512 take 520 in
// the image, two end at 1040, a third would end at 1560, beyond 1050 or 1100, so 3 of 5 remain.
// Without the stop the early warning is reported on a write that was completed, with information
// 0.
TEST_F(TapeDrive, WritesAsTheSenseTableSays) {
  const std::string block(10240, 'w');
  const std::string five(2560, 'f');
  const std::vector<Row> rows = {
      {"write-protected", two_files, tape_settings{.write_protect = true, .unit_attentions = 0},
       {}, write_v(10240), 10240, block, 2, 7, 0, 0x27, 0, {}, 0},
      {"ending past the early warning, complete", "",
       tape_settings{.early_warning = 100, .unit_attentions = 0}, {}, write_v(10240), 10240, block,
       2, 0, 0x40, 0, 2, 0, 10248},
      {"past the early warning, stop, variable", "",
       tape_settings{.early_warning = 100, .early_warning_stop = true, .unit_attentions = 0}, {},
       write_v(10240), 10240, block, 2, 0, 0x40, 0, 2, 10240, 0},
      {"past the early warning, stop, fixed", "",
       tape_settings{.block_size = 512, .early_warning = 1050, .early_warning_stop = true,
                     .unit_attentions = 0},
       {}, write_f(5), 2560, five, 2, 0, 0x40, 0, 2, 3, 1040},
      {"passing Capacity", "", tape_settings{.capacity = 1000, .unit_attentions = 0}, {},
       write_v(10240), 10240, block, 2, 0x0D, 0x40, 0, 2, 10240, 0},
      {"passing Capacity, fixed", "",
       tape_settings{.block_size = 512, .capacity = 1100, .unit_attentions = 0}, {}, write_f(5),
       2560, five, 2, 0x0D, 0x40, 0, 2, 3, 1040},
      {"filemarks past the early warning", "",
       tape_settings{.early_warning = 2, .unit_attentions = 0}, {}, {0x10, 0, 0, 0, 1, 0}, 0, "",
       2, 0, 0x40, 0, 2, 0, 4},
      {"a write in the middle is the new end", two_files, plain(), {space(0, 1)}, write_v(10240),
       10240, block, 0, 0, 0, 0, 0, {}, 20496},
      {"a write of length 0", two_files, plain(), {}, write_v(0), 0, "", 0, 0, 0, 0, 0, {}, 0},
      {"filemarks, count 0", two_files, plain(), {}, {0x10, 0, 0, 0, 0, 0}, 0, "", 0, 0, 0, 0, 0,
       {}, 0},
      {"WSMK", two_files, plain(), {}, {0x10, 2, 0, 0, 1, 0}, 0, "", 2, 5, 0, 0x24, 0, {}, 0},
  };
  for (const Row& r : rows) check_row(r);
}

// A filemark that ends a move over blocks is crossed but not counted: forward, 2 of 5 blocks are
// done, 3 remain and the tape stands after the mark at 20500. Backward from the end, 1 of 2 is
// done and it stands before the mark at 20496.
TEST_F(TapeDrive, SpacesAsTheSenseTableSays) {
  const std::vector<Row> rows = {
      {"blocks meet a filemark", two_files, plain(), {}, space(0, 5), 0, "", 2, 0, 0x80, 0, 1, 3,
       20500},
      {"blocks backward meet a filemark", two_files, plain(), {to_eod}, space(0, -2), 0, "", 2, 0,
       0x80, 0, 1, 1, 20496},
      {"blocks forward meet EOD", two_files, plain(), {space(1, 1)}, space(0, 5), 0, "", 2, 8, 0, 0,
       5, 4, 25628},
      {"blocks forward meet EOD past the early warning", two_files,
       tape_settings{.early_warning = 10, .unit_attentions = 0}, {space(1, 1)}, space(0, 5), 0, "",
       2, 8, 0x40, 0, 5, 4, 25628},
      {"backward reaches BOT first", two_files, plain(), {space(0, 1)}, space(0, -3), 0, "", 2, 0,
       0x40, 0, 4, 2, 0},
      {"backward exactly to BOT", two_files, plain(), {space(0, 1)}, space(0, -1), 0, "", 0, 0, 0,
       0, 0, {}, 0},
      {"count 0", two_files, plain(), {space(0, 1)}, space(0, 0), 0, "", 0, 0, 0, 0, 0, {}, 10248},
      {"filemarks forward", two_files, plain(), {}, space(1, 1), 0, "", 0, 0, 0, 0, 0, {}, 20500},
      {"filemarks backward stand before the mark", two_files, plain(), {to_eod}, space(1, -1), 0,
       "", 0, 0, 0, 0, 0, {}, 20496},
      {"filemarks forward meet EOD", two_files, plain(), {}, space(1, 2), 0, "", 2, 8, 0, 0, 5, 1,
       25628},
      {"to EOD", two_files, plain(), {}, to_eod, 0, "", 0, 0, 0, 0, 0, {}, 25628},
      {"code 2", two_files, plain(), {}, space(2, 1), 0, "", 2, 5, 0, 0x24, 0, {}, 0},
      {"code 4", two_files, plain(), {}, space(4, 1), 0, "", 2, 5, 0, 0x24, 0, {}, 0},
  };
  for (const Row& r : rows) check_row(r);
}

TEST_F(TapeDrive, BadCommandBlocksAndStates) {
  tape_settings cdrom = plain();
  cdrom.type = 5;
  tape_settings small = plain();
  // Below the 10240 of the records, so the read is refused for its length before the tape moves.
  small.max_block = 8192;
  tape_settings empty = plain();
  empty.loaded = false;
  // Left at its defaults, so a unit attention waits for the first command. The rows show that it
  // comes ahead of the missing cartridge and is given once: after a TEST UNIT READY has taken it,
  // the read succeeds.
  tape_settings attention;
  const std::vector<Row> rows = {
      {"FIXED with block length 0", two_files, plain(), {}, read_f(1), 512, "", 2, 5, 0, 0x24, 0,
       {}, 0},
      {"FIXED clear with a block length", two_files, fixed512(), {}, read_v(512), 512, "", 2, 5, 0,
       0x24, 0, {}, 0},
      {"SILI with FIXED", two_files, fixed512(), {}, {0x08, 3, 0, 0, 1, 0}, 512, "", 2, 5, 0, 0x24,
       0, {}, 0},
      {"variable N above the limit", two_files, small, {}, read_v(10240), 10240, "", 2, 5, 0, 0x24,
       0, {}, 0},
      {"reserved bits", two_files, plain(), {}, {0x08, 4, 0, 0, 1, 0}, 1, "", 2, 5, 0, 0x24, 0, {},
       0},
      {"unknown opcode", two_files, plain(), {}, {0x0B, 0, 0, 0, 0, 0}, 0, "", 2, 5, 0, 0x20, 0, {},
       0},
      {"tape command to a CD-ROM", two_files, cdrom, {}, {0x05, 0, 0, 0, 0, 0}, 6, "", 2, 5, 0,
       0x20, 0, {}, 0},
      {"TUR to a CD-ROM", two_files, cdrom, {}, {0x00, 0, 0, 0, 0, 0}, 0, "", 0, 0, 0, 0, 0, {}, 0},
      {"no cartridge", two_files, empty, {}, {0x00, 0, 0, 0, 0, 0}, 0, "", 2, 2, 0, 0x3A, 0, {}, 0},
      {"unit attention before no cartridge", two_files, tape_settings{.loaded = false}, {},
       {0x00, 0, 0, 0, 0, 0}, 0, "", 2, 6, 0, 0x29, 0, {}, 0},
      {"unit attention after power-on", two_files, attention, {}, read_v(10240), 10240, "", 2, 6,
       0, 0x29, 0, {}, 0},
      {"one unit attention, then ready", two_files, attention, {{0x00, 0, 0, 0, 0, 0}},
       read_v(10240), 10240, "", 0, 0, 0, 0, 0, {}, 10248},
      {"REWIND", two_files, plain(), {to_eod}, {0x01, 0, 0, 0, 0, 0}, 0, "", 0, 0, 0, 0, 0, {}, 0},
  };
  for (const Row& r : rows) check_row(r);
}

TEST_F(TapeDrive, ModePagesLimitsAndSense) {
  // A header of 4 bytes and a block descriptor of 8; the length must be given, as the text would
  // end at its first zero byte. Byte 2 holds buffered mode 1, byte 3 the descriptor's size, byte 4
  // the density and bytes 9 to 11 the block length, 00 02 00.
  std::string ms = std::string("\0\0\x10\x08\0\0\0\0\0\0\x02\0", 12);  // block length 512
  std::string density5 = ms;
  density5[4] = 5;
  std::string no_bd = std::string("\0\0\x10\0", 4);
  std::string bad_buffered = ms;
  // The buffered mode sits in bits 4 to 6, so this is mode 2.
  bad_buffered[2] = 0x20;
  std::string zero_length = ms;
  // Clears the only nonzero byte of the block length; length 0 asks for variable blocks.
  zero_length[10] = 0;
  tape_settings only512 = plain();
  // Equal limits leave one permitted length, so both variable blocks and 1024 are refused.
  only512.min_block = only512.max_block = 512;
  tape_settings reject_pf = plain();
  // Refuses only command blocks with the PF bit, 0x10 in byte 1; the same list without it is
  // taken.
  reject_pf.mode_select_pf = false;
  tape_settings no_select = plain();
  no_select.mode_select = false;
  tape_settings dens = plain();
  dens.densities = {5};
  const cdb_t select_pf = {0x15, 0x10, 0, 0, 12, 0};
  const cdb_t select = {0x15, 0, 0, 0, 12, 0};
  const std::vector<Row> rows = {
      {"MODE SELECT with PF", "", plain(), {}, select_pf, 12, ms, 0, 0, 0, 0, 0, {}, 0},
      {"MODE SELECT with PF refused", "", reject_pf, {}, select_pf, 12, ms, 2, 5, 0, 0x24, 0, {}, 0},
      {"MODE SELECT without PF accepted", "", reject_pf, {}, select, 12, ms, 0, 0, 0, 0, 0, {}, 0},
      {"MODE SELECT refused", "", no_select, {}, select, 12, ms, 2, 5, 0, 0x24, 0, {}, 0},
      {"a density not known", "", plain(), {}, select, 12, density5, 2, 5, 0, 0x26, 0, {}, 0},
      {"a density of Densities", "", dens, {}, select, 12, density5, 0, 0, 0, 0, 0, {}, 0},
      {"list length 4", "", plain(), {}, {0x15, 0, 0, 0, 4, 0}, 4, no_bd, 0, 0, 0, 0, 0, {}, 0},
      {"list length 0", "", plain(), {}, {0x15, 0, 0, 0, 0, 0}, 0, "", 0, 0, 0, 0, 0, {}, 0},
      {"list length 8", "", plain(), {}, {0x15, 0, 0, 0, 8, 0}, 8, ms.substr(0, 8), 2, 5, 0, 0x1A,
       0, {}, 0},
      {"buffered mode 2", "", plain(), {}, select, 12, bad_buffered, 2, 5, 0, 0x26, 0, {}, 0},
      {"variable on a fixed-only device", "", only512, {}, select, 12, zero_length, 2, 5, 0, 0x26,
       0, {}, 0},
      {"a length outside the limits", "", only512, {}, select, 12,
       std::string("\0\0\0\x08\0\0\0\0\0\0\x04\0", 12), 2, 5, 0, 0x26, 0, {}, 0},
  };
  for (const Row& r : rows) check_row(r);

  // MODE SENSE with and without write protection, with DBD; READ BLOCK
  // LIMITS; REQUEST SENSE gives the last sense once.
  struct Sense {
    bool protect;
    // 8 is the DBD bit, which leaves the block descriptor out of the reply.
    std::uint8_t byte1;
    // The first byte counts what follows it: 11 of 12 bytes, or 3 of 4 without the descriptor.
    // Write protection adds 0x80 to the third byte.
    std::string expect;
  };
  const std::vector<Sense> senses = {
      {false, 0, std::string("\x0b\0\x10\x08\x00\0\0\0\0\0\0\0", 12)},
      {true, 0, std::string("\x0b\0\x90\x08\x00\0\0\0\0\0\0\0", 12)},
      {false, 8, std::string("\x03\0\x10\0", 4)},
  };
  for (const Sense& s : senses) {
    tape_settings t = plain();
    t.write_protect = s.protect;
    t.image = dir.file("blank.tap");
    tape_drive drive;
    drive.configure(t, true);
    std::uint8_t data[12] = {};
    data_port port{.data = data, .length = 12, .in = true};
    const cdb_t c = {0x1A, s.byte1, 0, 0, 12, 0};
    EXPECT_EQ(drive.execute(c.data(), port).target_status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), s.expect.size()), s.expect);
  }
  tape_settings t = plain();
  t.image = dir.file("blank.tap");
  t.granularity = 2;
  // The reply is granularity, three bytes of maximum, two of minimum. No byte of these values is
  // zero, so the plain literal below compares all six.
  t.min_block = 0x0102;
  t.max_block = 0x030405;
  tape_drive drive;
  drive.configure(t, true);
  std::uint8_t data[18] = {};
  data_port port{.data = data, .length = 6, .in = true};
  const cdb_t limits = {0x05, 0, 0, 0, 0, 0};
  drive.execute(limits.data(), port);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6), "\x02\x03\x04\x05\x01\x02");
  const cdb_t bad = {0x0B, 0, 0, 0, 0, 0}, request = {0x03, 0, 0, 0, 18, 0};
  // Run only to leave sense behind: key 5, ASC 0x20.
  drive.execute(bad.data(), port);
  port.length = 18;
  EXPECT_EQ(drive.execute(request.data(), port).target_status, 0);
  EXPECT_EQ(data[2], 5);
  EXPECT_EQ(data[12], 0x20);
  // The buffer still holds 5 and 0x20 from the first reply, so the zeros below must have been
  // written by the drive.
  drive.execute(request.data(), port);
  EXPECT_EQ(data[2], 0);  // cleared
  EXPECT_EQ(data[12], 0);
}

}  // namespace

namespace {

// Random images spaced over in both directions, by blocks and by
// filemarks, against a list of their objects: where the tape stands after
// each SPACE, and its sense.
TEST_F(TapeDrive, SpacingOverRandomImagesFollowsTheirList) {
  // A fixed seed, and remainders instead of library distributions, give the same images and moves
  // on every run.
  std::mt19937 random(5);
  for (int round = 0; round < 30; ++round) {
    image_bytes img;
    std::vector<bool> marks;          // object i is a mark
    std::vector<std::int64_t> start;  // image offset of object i; then the end
    const int objects = 1 + static_cast<int>(random() % 25);
    for (int i = 0; i < objects; ++i) {
      start.push_back(static_cast<std::int64_t>(img.bytes.size()));
      const bool mark = random() % 3 == 0;
      marks.push_back(mark);
      if (mark) img.mark();
      else img.record(1 + random() % 300);
    }
    // One entry more than there are objects, so start[at] is also valid at the end of data.
    start.push_back(static_cast<std::int64_t>(img.bytes.size()));
    const std::string path = dir.file("sweep.tap");
    write_file(path, img.bytes);
    tape_settings s = plain();
    s.image = path;
    tape_drive drive;
    drive.configure(s, true);
    std::size_t at = 0;  // the model: the tape stands before object at
    const std::size_t n = marks.size();
    for (int step = 0; step < 40; ++step) {
      const bool by_marks = random() % 2 == 0;
      // From -3 to 3; 0 is turned into 1, since a count of 0 would move nothing.
      std::int32_t count = static_cast<std::int32_t>(random() % 7) - 3;
      if (count == 0) count = 1;
      // The model of the move: done counts what was passed.
      std::int64_t done = 0;
      std::uint8_t key = 0, bits = 0;
      bool good = true;
      const std::int64_t wanted = std::abs(count);
      while (done < wanted) {
        if (count > 0) {
          if (at == n) {
            good = false, key = 8;
            break;
          }
          // Steps over the object before looking at what it is, so a mark that stops a move over
          // blocks is left behind the tape.
          const bool mark = marks[at++];
          if (by_marks && mark) ++done;
          if (!by_marks && !mark) ++done;
          if (!by_marks && mark) {
            good = false, bits = 0x80;
            break;
          }
        } else {
          if (at == 0) {
            good = false, bits = 0x40;
            break;
          }
          const bool mark = marks[at - 1];
          if (!by_marks && mark) {
            --at;  // before the mark
            good = false, bits = 0x80;
            break;
          }
          --at;
          ++done;
          // Takes back the count just added: going over marks, a record moves the tape but is not
          // one of the things counted.
          if (by_marks && !mark) --done;
        }
      }
      const cdb_t c = space(by_marks ? 1 : 0, count);
      data_port port{};
      const scsi_outcome o = drive.execute(c.data(), port);
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step << " count "
                                      << count << (by_marks ? " marks" : " blocks"));
      // Stops the test at the first difference, because from there on model and drive would start
      // each move from different places.
      ASSERT_EQ(drive.position(), start[at]);
      ASSERT_EQ(o.target_status, good ? 0 : 2);
      if (!good) {
        ASSERT_EQ(o.sense[2] & 0x0F, key);
        // Only the filemark and end-of-medium bits; the table tests above compare the
        // incorrect-length bit as well.
        ASSERT_EQ(o.sense[2] & 0xC0, bits);
        host::SrbExecIo srb{};
        std::copy(o.sense, o.sense + 14, srb.sense);
        // A filemark met while spacing over blocks counts as no block.
        ASSERT_EQ(sense_info(srb), wanted - done);
      }
    }
  }
}

}  // namespace
