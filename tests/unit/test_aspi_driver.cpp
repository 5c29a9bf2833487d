// The tape driver's entries over the emulated drive, where a whole command
// cannot show them: the write that meets the early warning in each mode,
// the writes after it, the filemark at close; a non-rewinding tape read,
// closed and read again in one run; seeks it refuses; a name that is only
// like a tape's.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/tar.h"
#include "devices/aspi.h"
#include "devices/devices.h"
#include "tape_support.h"
#include "windows/reset.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

class TapeDriver : public ::testing::Test {
 protected:
  TempDir dir;
  std::string image = dir.file("tape.tap");
  std::string trace = dir.file("scsi.log");

  void SetUp() override {
    reset_program_for_tests();
    blocksize = 10240;
  }
  void TearDown() override { reset_program_for_tests(); }

  void settings(const std::string& device) {
    write_file(dir.file("KIPO.INI"), "[ASPI]\nTrace=" + trace + "\n[ASPI 0:5:0]\nImage=" + image +
                                         "\n" + device);
    host::set_settings_file(dir.file("KIPO.INI"));
  }
  std::size_t commands() const {
    const std::string t = read_file(trace);
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST_F(TapeDriver, TheWriteThatMeetsTheEarlyWarning) {
  struct Case {
    const char* what;
    const char* device;
    long third;  // what the third block's write returns
  };
  const std::vector<Case> cases = {
      {"variable, complete", "EarlyWarning=25000\n", 10240},
      {"variable, stop", "EarlyWarning=25000\nEarlyWarningWrite=stop\n", 0},
      {"fixed, complete", "EarlyWarning=25000\nMinBlock=512\nMaxBlock=512\n", 10240},
      // 8 records of 520 image bytes still end before it.
      {"fixed, stop", "EarlyWarning=25000\nMinBlock=512\nMaxBlock=512\nEarlyWarningWrite=stop\n",
       8 * 512},
  };
  const std::string block(10240, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(image.c_str());
    std::remove(trace.c_str());
    reset_program_for_tests();
    blocksize = 10240;
    settings(c.device);
    const int fd = aspicreat("/dev/ct", 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(aspiwrite(fd, block.data(), 10240), 10240);
    EXPECT_EQ(aspiwrite(fd, block.data(), 10240), 10240);
    errno = 0;
    EXPECT_EQ(aspiwrite(fd, block.data(), 10240), c.third);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(tape_eom, 1);
    const std::size_t sent = commands();
    errno = 0;
    EXPECT_EQ(aspiwrite(fd, block.data(), 10240), 0);  // no command for it
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(commands(), sent);
    EXPECT_EQ(tape_pos, 20480 + c.third);
    testing::internal::CaptureStderr();
    EXPECT_EQ(aspiclose(fd), 0);  // the mark past the early warning is no error
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(read_file(trace).find("cdb 10 00 00 00 01 00"), std::string::npos);
  }
}

TEST_F(TapeDriver, ANonRewindingTapeReadClosedAndReadAgain) {
  write_file(image,
             image_bytes().record(10240, '1').record(10240, '1').mark().record(10240, '2').mark().bytes);
  const std::string two = record_data(10240, '2');
  settings("");
  std::string buf(10240, 0);
  // Reading only the first block: the close spaces over the mark.
  int fd = aspiopen("/dev/nrct", o_rdonly | o_binary, 0);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 10240);
  EXPECT_EQ(aspiclose(fd), 0);
  EXPECT_NE(read_file(trace).find("cdb 11 01 00 00 01 00"), std::string::npos);
  fd = aspiopen("/dev/nrct", o_rdonly | o_binary, 0);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 10240);
  EXPECT_EQ(buf, two);
  // Reading to the mark: the tape file ends with 0 bytes, quietly, and
  // stays ended; the close does not space again.
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 0);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 0);
  std::remove(trace.c_str());
  EXPECT_EQ(aspiclose(fd), 0);
  EXPECT_EQ(read_file(trace), "");  // neither SPACE nor REWIND
}

TEST_F(TapeDriver, SeeksItRefuses) {
  write_file(image, image_bytes().record(10240).bytes);
  settings("UnitAttentions=0\n");
  EXPECT_EXIT(
      {
        const int fd = aspiopen("/dev/ct", o_rdonly | o_binary, 0);
        aspilseek(fd, 0, 2);
      },
      ::testing::ExitedWithCode(4), "^aspilseek: mode 2 not supported\n$");
  EXPECT_EXIT(
      {
        const int fd = aspiopen("/dev/ct", o_rdonly | o_binary, 0);
        aspilseek(fd, 100, 0);
      },
      ::testing::ExitedWithCode(4), "^aspilseek: can't seek to a non-block-boundary position \\(100\\)\n$");
  EXPECT_EXIT(
      {
        aspiPhysRec(512);
        const int fd = aspiopen("/dev/ct", o_rdonly | o_binary, 0);
        std::string buf(1000, 0);
        aspiread(fd, buf.data(), 1000);
      },
      ::testing::ExitedWithCode(4), "Illegal blocklen for tape: 1000\n");
}

TEST_F(TapeDriver, BackOneBlockInVariableMode) {
  write_file(image, image_bytes().record(10240).record(10240).bytes);
  settings("UnitAttentions=0\n");
  const int fd = aspiopen("/dev/ct", o_rdwr | o_binary, 0);
  std::string buf(10240, 0);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 10240);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 10240);
  EXPECT_EQ(aspilseek(fd, -10240, 1), 10240);
  EXPECT_EQ(aspilseek(fd, 0, 1), 10240);
  const std::string t = read_file(trace);
  EXPECT_NE(t.find("cdb 11 00 ff ff ff 00 flags 00 len 0 srb 01"), std::string::npos);
  EXPECT_NE(t.find("cdb 11 00 00 00 00 00 flags 00 len 0 srb 01"), std::string::npos);
  EXPECT_EQ(aspilseek(fd, 0, 0), 0);
  EXPECT_EQ(aspiread(fd, buf.data(), 10240), 10240);
  aspiclose(fd);
}

TEST_F(TapeDriver, OtherNamesAreHostFiles) {
  settings("");
  const std::string name = dir.file("ct0");
  const int fd = aspicreat(name.c_str(), 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tape_fd, -1);
  EXPECT_EQ(aspiwrite(fd, "abc", 3), 3);
  EXPECT_EQ(aspiclose(fd), 0);
  EXPECT_EQ(read_file(name), "abc");
  EXPECT_EQ(read_file(trace), "");  // the manager was never asked
}

TEST_F(TapeDriver, OptionsAreKeptAsTheDriverTakesThem) {
  aspiPhysRec(40000);  // a 16-bit value, widened with its sign
  EXPECT_EQ(phys_recsize, -25536);
  aspiPhysRec(1024);
  EXPECT_EQ(phys_recsize, 1024);
  aspiDenCode(0x113);
  EXPECT_EQ(density_code, 0x13);
}

}  // namespace
