// The SCSI manager's stand-in (addressing, over- and under-runs, injected
// faults, the trace), the tape driver's code table, and the mapping of the
// SCSI generic driver's results onto ASPI statuses, against results as the
// kernel returns them.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>

#include "devices/aspi.h"
#include "host/aspi_settings.h"
#include "host/sg_pass.h"
#include "tape_support.h"

using namespace kipo;
using namespace kipo::host;
using namespace kipo::testing_support;

namespace {

// Sends SCSI request blocks to the emulated manager through the entry function that start()
// returns, and reads back the status fields the call left in them. The manager tests write the
// tape image and the settings first, because the manager loads both when it is opened; from then
// on the tape position, pending unit attentions and fault counters carry over from one command to
// the next, so the order of calls matters. The remaining tests need no manager: they feed tables
// of values to the fault parser, the driver's code mapping and the functions that turn Linux sg
// replies and sense data into ASPI terms.
const std::vector<std::uint8_t> rbl = {0x05, 0, 0, 0, 0, 0};
// READ(6) carries its length in bytes 2 to 4: 00 28 00 is 0x2800, or 10240. The fixed-block bit in
// byte 1 is clear, so this counts bytes and asks for one record.
const std::vector<std::uint8_t> read10240 = {0x08, 0, 0, 0x28, 0, 0};

class Manager : public ManagerTest {};

TEST_F(Manager, NoSectionNoManager) {
  write_file(dir.file("KIPO.INI"), "[ORV TAR]\n");
  set_settings_file(dir.file("KIPO.INI"));
  // Cleared first, so that the ENOENT below can only come from the open.
  errno = 0;
  EXPECT_EQ(aspi_host_open(), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Manager, Addressing) {
  // Unit attentions are switched off because the first command would otherwise end in a power-on
  // report, and the first row expects success. The text also opens a second section, which puts a
  // device without a backend at target 6.
  const AspiEntry entry = start("UnitAttentions=0\n[ASPI 0:6:0]\nBackend=none\n");
  struct Case {
    const char* what;
    int adapter, target, lun, command, cdb_len;
    std::uint8_t srb;
  };
  // Each later row differs from the first in one field only, so the status belongs to that field.
  // Target 4 and target 8 show the two kinds of refusal: a possible address with nobody there is
  // srb_no_device, an address out of range is srb_invalid.
  const std::vector<Case> cases = {
      {"the tape", 0, 5, 0, 2, 6, srb_done},
      {"adapter at Adapters", 1, 5, 0, 2, 6, srb_bad_adapter},
      {"target 8", 0, 8, 0, 2, 6, srb_invalid},
      {"LUN 8", 0, 5, 8, 2, 6, srb_invalid},
      {"nobody there", 0, 4, 0, 2, 6, srb_no_device},
      {"Backend none", 0, 6, 0, 2, 6, srb_no_device},
      {"command 3", 0, 5, 0, 3, 6, srb_invalid},
      {"a CDB of 10 bytes", 0, 5, 0, 2, 10, srb_invalid},
  };
  for (const Case& c : cases) {
    std::uint8_t data[6];
    // Zeroed for every row, so no status is left from the row before, and the row with a 10-byte
    // CDB has zeros behind the six bytes copied in.
    SrbExecIo srb{};
    srb.command = static_cast<std::uint8_t>(c.command);
    srb.ha_id = static_cast<std::uint8_t>(c.adapter);
    srb.target = static_cast<std::uint8_t>(c.target);
    srb.lun = static_cast<std::uint8_t>(c.lun);
    srb.flags = srb_dir_in;
    // Six bytes is the whole reply to READ BLOCK LIMITS, so the good row meets neither an over-run
    // nor an under-run.
    srb.data_len = 6;
    srb.data = data;
    srb.cdb_len = static_cast<std::uint8_t>(c.cdb_len);
    std::copy(rbl.begin(), rbl.end(), srb.cdb);
    entry(&srb);
    // The status is read as soon as the entry returns, so this relies on the manager finishing a
    // request within the call.
    EXPECT_EQ(srb.status, c.srb) << c.what;
  }
  // The device type request is a different structure and carries no CDB. Type 1 is the SCSI code
  // for a sequential-access device.
  SrbGetType type{};
  type.command = 1;
  type.target = 5;
  entry(&type);
  EXPECT_EQ(type.status, srb_done);
  EXPECT_EQ(type.device_type, 1);
}

TEST_F(Manager, MovingMoreThanTheRoomIsAnAdapterError) {
  // A single record of 5120 bytes serves the whole test. The last read still finds it, which shows
  // that the over-run before it left the tape in place.
  write_file(image, image_bytes().record(5120).bytes);
  const AspiEntry entry = start("UnitAttentions=0\n");
  // The SRB has room for less than the command asks for.
  srb_run over = run(entry, read10240, srb_dir_in, 4096);
  EXPECT_EQ(over.srb.status, srb_error);
  EXPECT_EQ(over.srb.ha_status, ha_overrun);
  // Data against the direction of the flags.
  srb_run against = run(entry, rbl, srb_dir_out, 6);
  EXPECT_EQ(against.srb.ha_status, ha_overrun);
  // A shorter record than asked is no adapter error: the residue is in
  // the sense.
  srb_run under = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(under.srb.status, srb_error);
  EXPECT_EQ(under.srb.ha_status, 0);
  EXPECT_EQ(under.srb.target_status, target_check);
  // The information bytes hold what was asked less what came: 10240 - 5120 = 5120.
  EXPECT_EQ(sense_info(under.srb), 5120);
}

TEST_F(Manager, InjectedFaultsAndTheTrace) {
  write_file(image, image_bytes().record(10240).record(10240).record(10240).bytes);
  // A fault names a command, which occurrence of it to hit, and what to report. Commands that were
  // themselves replaced still count: the second READ never reaches the tape, yet the one after it
  // is READ 3.
  const AspiEntry entry = start(
      "UnitAttentions=0\nFault1 = READ 1 sense 1 0x17 0x01\nFault2 = READ 2 ha 0x11\n"
      "Fault3 = SPACE 1 target 0x18\nFault4 = ANY 5 srb 0x02\nFault5 = DEVTYPE 1 srb 0x82\n"
      "Fault6 = READ 3 sense 3 0x11 0x00\n",
      "Trace = " + dir.file("scsi.log"));
  SrbGetType type{};
  type.command = 1;
  type.target = 5;
  // This request meets the DEVTYPE fault but is not counted for ANY. The fifth CDB, TEST UNIT
  // READY, is the one that ANY 5 hits.
  entry(&type);
  EXPECT_EQ(type.status, srb_no_device);
  // A recovered error runs the command: its data came in.
  srb_run r1 = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(r1.srb.status, srb_error);
  EXPECT_EQ(r1.srb.sense[2], 1);
  EXPECT_EQ(std::string(r1.data.begin(), r1.data.begin() + 3), record_data(3));
  srb_run r2 = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(r2.srb.ha_status, 0x11);
  srb_run r3 = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(r3.srb.sense[2], 3);
  EXPECT_EQ(r3.srb.sense[12], 0x11);
  // SPACE over one block. Its fault gives a target status other than CHECK CONDITION, so its trace
  // line ends without sense bytes.
  srb_run r4 = run(entry, {0x11, 0, 0, 0, 1, 0});
  EXPECT_EQ(r4.srb.target_status, 0x18);
  srb_run r5 = run(entry, {0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(r5.srb.status, srb_aborted);
  // The second READ and the third were replaced: the tape moved over one
  // record only, so the next read brings the second.
  srb_run r6 = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(r6.srb.status, srb_done);
  // The trace is compared whole: one line per request in the order sent, replaced ones included.
  // Sense is printed only after target status 02, as 14 bytes, so the last two are the ASC and
  // ASCQ given in the fault, 17 01 and 11 00.
  EXPECT_EQ(read_file(dir.file("scsi.log")),
            "0:5:0 devtype srb 82 type 00\n"
            "0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 srb 04 ha 00 target 02 sense"
            " 70 00 01 00 00 00 00 0a 00 00 00 00 17 01\n"
            "0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 srb 04 ha 11 target 00\n"
            "0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 srb 04 ha 00 target 02 sense"
            " 70 00 03 00 00 00 00 0a 00 00 00 00 11 00\n"
            "0:5:0 cdb 11 00 00 00 01 00 flags 00 len 0 srb 04 ha 00 target 18\n"
            "0:5:0 cdb 00 00 00 00 00 00 flags 00 len 0 srb 02 ha 00 target 00\n"
            "0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 srb 01 ha 00 target 00\n");
}

TEST_F(Manager, AChangedImageIsLoadedAtTheNextOpen) {
  write_file(image, image_bytes().record(10240).bytes);
  // Unit attentions stay on here, since they are how the drive tells of a power-on or a new
  // cartridge.
  const AspiEntry entry = start("");
  // This command uses up the power-on report; without it the read below would get the report in
  // place of its data.
  EXPECT_EQ(run(entry, rbl, srb_dir_in, 6).srb.sense[12], 0x29);  // power-on
  EXPECT_EQ(run(entry, read10240, srb_dir_in, 10240).srb.status, srb_done);
  // The same image at the next open: the tape stays where it is.
  aspi_host_close(aspi_host_open());
  const srb_run eod = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(eod.srb.sense[2], 0x08);  // blank check 00/05: the end of the data
  EXPECT_EQ(eod.srb.sense[13], 0x05);
  // Another file under the name: a new cartridge, at BOT.
  std::rename(image.c_str(), dir.file("old.tap").c_str());
  // The old file was renamed and still exists, so the new one cannot be given its inode number.
  // The fill byte 'z' tells the new record from the old one.
  write_file(image, image_bytes().record(10240, 'z').bytes);
  aspi_host_close(aspi_host_open());
  // The change of cartridge is reported once, as ASC 0x28, and costs this read its data. The next
  // read brings the first record.
  EXPECT_EQ(run(entry, read10240, srb_dir_in, 10240).srb.sense[12], 0x28);
  srb_run r = run(entry, read10240, srb_dir_in, 10240);
  EXPECT_EQ(r.srb.status, srb_done);
  EXPECT_EQ(r.data[0], 'z');
}

TEST(FaultSettings, FaultTexts) {
  struct Case {
    const char* text;
    bool ok;
    int command, nth;
    scsi_fault::kind what;
    std::uint8_t v0;
  };
  // Commands may be given by name in either case or as an opcode in hex. The refused texts have an
  // occurrence of 0, where counting starts at 1, a sense fault with two of its three values, an
  // unknown name, and a value that does not fit a byte.
  const std::vector<Case> cases = {
      {"WRITE 3 sense 3 0x11 0x00", true, 0x0A, 3, scsi_fault::kind::sense, 3},
      {"READ 1 ha 0x11", true, 0x08, 1, scsi_fault::kind::ha, 0x11},
      {"SPACE 1 target 0x18", true, 0x11, 1, scsi_fault::kind::target, 0x18},
      {"ANY 2 srb 0x02", true, scsi_fault::any, 2, scsi_fault::kind::srb, 2},
      {"DEVTYPE 1 srb 0x82", true, scsi_fault::devtype, 1, scsi_fault::kind::srb, 0x82},
      {"0x1a 4 srb 0x80", true, 0x1A, 4, scsi_fault::kind::srb, 0x80},
      {"wfm 1 ha 0x12", true, 0x10, 1, scsi_fault::kind::ha, 0x12},
      {"WRITE 0 srb 2", false, 0, 0, scsi_fault::kind::srb, 0},
      {"WRITE 1 sense 3 0x11", false, 0, 0, scsi_fault::kind::srb, 0},
      {"BOGUS 1 srb 2", false, 0, 0, scsi_fault::kind::srb, 0},
      {"READ 1 ha 0x100", false, 0, 0, scsi_fault::kind::srb, 0},
  };
  for (const Case& c : cases) {
    const auto f = parse_scsi_fault(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    // A refused text has no fault to look into, so the other columns of its row are not compared.
    if (!f) continue;
    EXPECT_EQ(f->command, c.command) << c.text;
    EXPECT_EQ(f->nth, c.nth) << c.text;
    EXPECT_EQ(f->what, c.what) << c.text;
    EXPECT_EQ(f->values[0], c.v0) << c.text;
  }
}

TEST(DriverCodes, EveryRowOfTheTable) {
  struct Case {
    std::uint8_t srb, ha, target, sense2;
    int code;
  };
  // The rows fix an order of precedence. A host adapter status wins over the sense, so 0x11 with
  // key 3 gives -9 and not -16. Then the sense key counts, and the end-of-medium bit only when the
  // key is 0: 0x40 gives -37, but 0x43 gives -16. A recovered error, key 1, is success.
  const std::vector<Case> cases = {
      {0x01, 0, 0, 0, 0},      {0x82, 0, 0, 0, -5},     {0x80, 0, 0, 0, -6},
      {0x81, 0, 0, 0, -7},     {0x02, 0, 0, 0, -8},     {0x04, 0x11, 2, 3, -9},
      {0x04, 0x12, 0, 0, -10}, {0x04, 0x13, 0, 0, -11}, {0x04, 0x14, 0, 0, -12},
      {0x04, 0x15, 2, 3, -25}, {0x04, 0, 0x08, 0, -13}, {0x04, 0, 0x18, 0, -14},
      {0x04, 0, 0x28, 0, -25}, {0x04, 0, 2, 0x01, 0},   {0x04, 0, 2, 0x02, -15},
      {0x04, 0, 2, 0x03, -16}, {0x04, 0, 2, 0x04, -17}, {0x04, 0, 2, 0x05, -18},
      {0x04, 0, 2, 0x06, -19}, {0x04, 0, 2, 0x07, -20}, {0x04, 0, 2, 0x08, -21},
      {0x04, 0, 2, 0x0B, -22}, {0x04, 0, 2, 0x0D, -23}, {0x04, 0, 2, 0x40, -37},
      {0x04, 0, 2, 0x00, -25}, {0x04, 0, 2, 0x80, -25}, {0x04, 0, 2, 0x09, -25},
      {0x04, 0, 2, 0x0A, -25}, {0x04, 0, 2, 0x0C, -25}, {0x04, 0, 2, 0x0E, -25},
      {0x04, 0, 2, 0x0F, -25}, {0x04, 0, 2, 0x43, -16},
  };
  for (const Case& c : cases) {
    // Only byte 2 varies, with the key in its low four bits and the filemark, end-of-medium and
    // length flags above them.
    std::uint8_t sense[14] = {0x70, 0, c.sense2};
    EXPECT_EQ(aspierr(c.srb, c.ha, c.target, sense), c.code)
        << int(c.srb) << " " << int(c.ha) << " " << int(c.target) << " " << int(c.sense2);
  }
  const std::uint8_t zero[14] = {};
  EXPECT_EQ(aspierr(0x04, 0, 2, zero), -25);  // CHECK CONDITION without sense data
  // The four codes for a failed SRB are the same as aspierr's. Status 0x04 differs: this function
  // is given no sense to draw on and returns -3.
  EXPECT_EQ(devtype_error(0x82), -5);
  EXPECT_EQ(devtype_error(0x80), -6);
  EXPECT_EQ(devtype_error(0x81), -7);
  EXPECT_EQ(devtype_error(0x02), -8);
  EXPECT_EQ(devtype_error(0x04), -3);
}

// Replies as SG_IO returns them for a tape drive.
TEST(SgPass, RepliesBecomeAspiStatuses) {
  struct Case {
    const char* what;
    sg_reply reply;
    std::uint8_t srb, ha, target;
  };
  // A reply that carries sense: the driver status says so, and 18 bytes were written. Byte 2 is
  // the end-of-medium bit with key 0, as a tape reports at its early warning.
  sg_reply check{.info = SG_INFO_CHECK, .status = 2, .driver_status = 0x08, .sb_len_wr = 18};
  check.sense[0] = 0x70;
  check.sense[2] = 0x40;
  sg_reply underrun = check;
  underrun.host_status = 0x07;  // DID_ERROR along with the device's own sense
  // The order of the tests in the mapping shows in three rows. An ioctl error decides alone; info
  // without its check bit means success even with status 2; and a host error that comes with sense
  // is passed on as a CHECK CONDITION, so the driver sees the device's own reason.
  const std::vector<Case> cases = {
      {"ENODEV", {.ioctl_errno = ENODEV}, 0x82, 0, 0},
      {"ENXIO", {.ioctl_errno = ENXIO}, 0x82, 0, 0},
      {"EINVAL", {.ioctl_errno = EINVAL}, 0x80, 0, 0},
      {"EMSGSIZE", {.ioctl_errno = EMSGSIZE}, 0x80, 0, 0},
      {"ENOMEM", {.ioctl_errno = ENOMEM}, 0x80, 0, 0},
      {"EPERM", {.ioctl_errno = EPERM}, 0x80, 0, 0},
      {"EFAULT", {.ioctl_errno = EFAULT}, 0x80, 0, 0},
      {"info OK", {.info = 0, .status = 2}, 0x01, 0, 0},
      {"CHECK CONDITION", check, 0x04, 0, 2},
      {"DID_ERROR with sense", underrun, 0x04, 0, 2},
      {"DID_ERROR without sense", {.info = SG_INFO_CHECK, .host_status = 0x07}, 0x04, 0x12, 0},
      {"DID_NO_CONNECT", {.info = SG_INFO_CHECK, .host_status = 0x01}, 0x04, 0x11, 0},
      {"DID_BAD_TARGET", {.info = SG_INFO_CHECK, .host_status = 0x04}, 0x82, 0, 0},
      {"DID_TIME_OUT", {.info = SG_INFO_CHECK, .host_status = 0x03}, 0x02, 0, 0},
      {"DID_ABORT", {.info = SG_INFO_CHECK, .host_status = 0x05}, 0x02, 0, 0},
      {"DID_RESET", {.info = SG_INFO_CHECK, .host_status = 0x08}, 0x02, 0, 0},
      {"DID_BUS_BUSY", {.info = SG_INFO_CHECK, .host_status = 0x02}, 0x02, 0, 0},
      {"DID_SOFT_ERROR", {.info = SG_INFO_CHECK, .host_status = 0x0B}, 0x02, 0, 0},
      {"DID_IMM_RETRY", {.info = SG_INFO_CHECK, .host_status = 0x0C}, 0x02, 0, 0},
      {"DID_REQUEUE", {.info = SG_INFO_CHECK, .host_status = 0x0D}, 0x02, 0, 0},
      {"DRIVER_TIMEOUT", {.info = SG_INFO_CHECK, .driver_status = 0x06}, 0x02, 0, 0},
      {"DID_PARITY", {.info = SG_INFO_CHECK, .host_status = 0x06}, 0x04, 0x14, 0},
      {"BUSY", {.info = SG_INFO_CHECK, .status = 0x08}, 0x04, 0, 0x08},
      {"RESERVATION CONFLICT", {.info = SG_INFO_CHECK, .status = 0x18}, 0x04, 0, 0x18},
  };
  for (const Case& c : cases) {
    const scsi_result r = map_sg_reply(c.reply);
    EXPECT_EQ(r.srb, c.srb) << c.what;
    EXPECT_EQ(r.ha, c.ha) << c.what;
    EXPECT_EQ(r.target, c.target) << c.what;
  }
  const scsi_result r = map_sg_reply(underrun);
  // The end-of-medium bit must survive the host error, or the driver could not tell a tape near
  // its end from a failed adapter.
  EXPECT_EQ(r.sense[2], 0x40);
  // CHECK CONDITION without sense leaves zeros, which the driver maps to -25.
  sg_reply bare{.info = SG_INFO_CHECK, .status = 2};
  const scsi_result b = map_sg_reply(bare);
  EXPECT_EQ(aspierr(b.srb, b.ha, b.target, b.sense), -25);
}

TEST(SgPass, DescriptorSenseBecomesFixed) {
  // Key 0, ASC/ASCQ 00/01 (filemark), an information descriptor with
  // VALID and 0x1234, a stream-commands descriptor with FILEMARK and ILI.
  const std::uint8_t both[] = {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 0x10,
                               0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34,
                               0x04, 0x02, 0x00, 0xA0};
  std::uint8_t fixed[18];
  fixed_sense(both, sizeof both, fixed);
  // 0xF0 is the fixed format's 0x70 with the VALID bit set, taken over from the information
  // descriptor.
  EXPECT_EQ(fixed[0], 0xF0);
  // Filemark 0x80 and incorrect length 0x20 together make 0xA0; the key is 0.
  EXPECT_EQ(fixed[2], 0xA0);
  EXPECT_EQ(fixed[3], 0);
  EXPECT_EQ(fixed[5], 0x12);
  EXPECT_EQ(fixed[6], 0x34);
  EXPECT_EQ(fixed[7], 10);
  EXPECT_EQ(fixed[13], 0x01);
  const std::uint8_t none[] = {0x72, 0x08, 0x00, 0x05, 0, 0, 0, 0};
  // The same buffer is used again, so bytes 5 and 6 still hold 0x12 and 0x34. They must come out
  // as 0, which shows that the conversion clears what it does not set.
  fixed_sense(none, sizeof none, fixed);
  EXPECT_EQ(fixed[0], 0x70);
  EXPECT_EQ(fixed[2], 0x08);
  EXPECT_EQ(fixed[3] | fixed[4] | fixed[5] | fixed[6], 0);
  EXPECT_EQ(fixed[13], 0x05);
  // Response code 0x73 is deferred sense in descriptor form, which becomes 0x71 in fixed form.
  const std::uint8_t eom_only[] = {0x73, 0x00, 0x00, 0x02, 0, 0, 0, 4, 0x04, 0x02, 0x00, 0x40};
  fixed_sense(eom_only, sizeof eom_only, fixed);
  EXPECT_EQ(fixed[0], 0x71);
  EXPECT_EQ(fixed[2], 0x40);
  fixed_sense(nullptr, 0, fixed);
  EXPECT_EQ(fixed[0] | fixed[2], 0);
}

TEST(SgPass, SelectionAndTypes) {
  // The columns start with host, channel, id, LUN and type. The line's index from 0 is the sg
  // number, so the line of a removed device must still be counted: the tape is number 2, not 1.
  const std::string table =
      "0\t0\t0\t0\t0\t1\t1\t0\t1\n"
      "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n"
      "2\t0\t5\t0\t1\t0\t1\t0\t1\n"
      "2\t1\t5\t0\t8\t0\t1\t0\t1\n";
  // No device type has this value, so the checks below show that the call stored one.
  int type = -9;
  EXPECT_EQ(sg_in_proc_table(table, 2, 0, 5, 0, &type), 2);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(sg_in_proc_table(table, 2, 1, 5, 0, &type), 3);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(sg_in_proc_table(table, 1, 0, 5, 0, &type), -1);
  EXPECT_EQ(sg_in_proc_table(table, -1, -1, -1, -1, &type), -1);  // removed devices
  // The low five bits of the first INQUIRY byte are the type, the upper three the qualifier. 0x7F
  // is qualifier 3 with type 0x1F, which means no device there.
  const std::uint8_t tape[] = {0x01}, absent[] = {0x7F}, cd[] = {0x05};
  EXPECT_EQ(inquiry_type(tape), 1);
  EXPECT_EQ(inquiry_type(absent), -1);
  EXPECT_EQ(inquiry_type(cd), 5);
  // One minute for a plain command, 30 minutes for a write, four hours for a rewind or a space,
  // which may run the length of the tape. A second argument other than 0 replaces the built-in
  // time.
  EXPECT_EQ(sg_timeout_ms(0x00, 0), 60000);
  EXPECT_EQ(sg_timeout_ms(0x0A, 0), 1800000);
  EXPECT_EQ(sg_timeout_ms(0x01, 0), 14400000);
  EXPECT_EQ(sg_timeout_ms(0x11, 0), 14400000);
  EXPECT_EQ(sg_timeout_ms(0x11, 5000), 5000);
}

}  // namespace
