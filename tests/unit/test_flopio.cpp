// The disk services' stand-in over image files (ranges at the end of the
// disk, Sectors, a changed image, faults, write protection, the trace, the
// codes of Linux errors) and the floppy driver over it: whole and partial
// sectors, three tries, its two text tables, the silent end of the disk,
// seeking and the drive check.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "archive_support.h"
#include "devices/flopio.h"
#include "host/abs_disk.h"
#include "host/profile.h"
#include "windows/reset.h"

using namespace kipo;
using namespace kipo::host;
using namespace kipo::testing_support;

namespace {

std::string pattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

class Floppy : public ::testing::Test {
 protected:
  TempDir dir;
  std::string image = dir.file("disk.img");
  std::string trace = dir.file("fd.log");

  void SetUp() override { reset_program_for_tests(); }
  void TearDown() override { reset_program_for_tests(); }

  // Settings of drive A: the image, the trace and what the test adds.
  void settings(const std::string& more, std::size_t image_bytes = 60 * 512) {
    write_file(image, pattern(image_bytes));
    const std::string ini = dir.file("KIPO.INI");
    write_file(ini, "[Drive A]\nPath=" + image + "\nTrace=" + trace + "\n" + more);
    abs_disk_reset();
    set_settings_file(ini);
  }
  std::string traced() const { return read_file(trace); }
};

TEST_F(Floppy, RangesAtTheEndOfTheDisk) {
  settings("");
  const std::string data(20 * 512, 'x');
  EXPECT_FALSE(abs_disk_write(0, 40, 20, data.data()).failed);  // ends at the last sector
  const DiskResult crossing = abs_disk_write(0, 50, 20, data.data());
  EXPECT_TRUE(crossing.failed);
  EXPECT_EQ(crossing.code, 0x0408);
  // The sectors before the end were written; the image did not grow.
  const std::string now = read_file(image);
  EXPECT_EQ(now.size(), 60u * 512);
  EXPECT_EQ(now.substr(50 * 512), std::string(10 * 512, 'x'));
  EXPECT_EQ(abs_disk_read(0, 60, 1, std::string(512, 0).data()).code, 0x0408);
  EXPECT_FALSE(abs_disk_read(0, 0, 0, nullptr).failed);
  EXPECT_EQ(traced(), "A write 40 20 ok\nA write 50 20 fail 0408\nA read 60 1 fail 0408\n"
                      "A read 0 0 ok\n");
}

TEST_F(Floppy, SectorsCapTheImageAndAChangedImageIsSeen) {
  settings("Sectors=10\n");
  std::string buf(512, 0);
  EXPECT_FALSE(abs_disk_read(0, 9, 1, buf.data()).failed);
  EXPECT_EQ(abs_disk_read(0, 10, 1, buf.data()).code, 0x0408);
  std::rename(image.c_str(), dir.file("old.img").c_str());
  write_file(image, std::string(20 * 512, 'n'));
  EXPECT_FALSE(abs_disk_read(0, 0, 1, buf.data()).failed);
  EXPECT_EQ(buf, std::string(512, 'n'));
}

TEST_F(Floppy, ReadAheadSectorsFollowWritesAndAChangedDisk) {
  // Sectors come out of a run read ahead; a write through the drive, an
  // image rewritten in place (same file) or replaced, is read as it now is.
  settings("", 2880 * 512);
  std::string buf(20 * 512, 0);
  ASSERT_FALSE(abs_disk_read(0, 0, 20, buf.data()).failed);
  EXPECT_EQ(buf, pattern(2880 * 512).substr(0, 20 * 512));
  const std::string w(512, 'w');
  ASSERT_FALSE(abs_disk_write(0, 21, 1, w.data()).failed);
  ASSERT_FALSE(abs_disk_read(0, 20, 20, buf.data()).failed);
  EXPECT_EQ(buf.substr(512, 512), w);
  {
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("changed", f);
    std::fclose(f);
  }
  // The file's times move on with the change; make sure they differ.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), later, 0), 0);
  ASSERT_FALSE(abs_disk_read(0, 0, 1, buf.data()).failed);
  EXPECT_EQ(buf.substr(0, 7), "changed");
  // The end of the disk still ends a read that the run read ahead covers.
  EXPECT_EQ(abs_disk_read(0, 2870, 20, buf.data()).code, 0x0408);
}

TEST_F(Floppy, ARunOfCallsOverTheWholeDiskAndADiskChangedBetweenRuns) {
  // Calls that go on where the last one ended, as an archive's blocks do,
  // to the end of the disk and back; a disk put in between two runs (the
  // next run starts at sector 0 again) is the one read.
  settings("", 2880 * 512);
  const std::string data = pattern(2880 * 512 + 7).substr(7);
  for (std::uint32_t at = 0; at < 2880; at += 20)
    ASSERT_FALSE(abs_disk_write(0, at, 20, data.data() + at * 512).failed) << at;
  EXPECT_EQ(abs_disk_write(0, 2880, 20, data.data()).code, 0x0408);
  std::string back(2880 * 512, '\0');
  for (std::uint32_t at = 0; at < 2880; at += 20)
    ASSERT_FALSE(abs_disk_read(0, at, 20, back.data() + at * 512).failed) << at;
  EXPECT_TRUE(back == data);
  EXPECT_EQ(read_file(image).size(), 2880u * 512);
  std::rename(image.c_str(), dir.file("volume1.img").c_str());
  write_file(image, std::string(40 * 512, 'v'));
  std::string buf(20 * 512, 0);
  ASSERT_FALSE(abs_disk_read(0, 0, 20, buf.data()).failed);
  EXPECT_EQ(buf, std::string(20 * 512, 'v'));
  ASSERT_FALSE(abs_disk_read(0, 20, 20, buf.data()).failed);
  EXPECT_EQ(abs_disk_read(0, 40, 20, buf.data()).code, 0x0408);  // the new disk's end
}

TEST_F(Floppy, FaultsWriteProtectionAndMissingDisks) {
  settings("Fault1 = read 3 2 0x1004\nFault2 = write 5 0 0x200A\n");
  std::string buf(4 * 512, 0);
  EXPECT_EQ(abs_disk_read(0, 2, 4, buf.data()).code, 0x1004);
  EXPECT_EQ(buf.substr(0, 512), pattern(3 * 512).substr(2 * 512));  // the sector before it
  EXPECT_TRUE(abs_disk_read(0, 2, 4, buf.data()).failed);
  EXPECT_FALSE(abs_disk_read(0, 2, 4, buf.data()).failed);  // the third attempt
  for (int i = 0; i < 4; ++i) EXPECT_EQ(abs_disk_write(0, 4, 2, buf.data()).code, 0x200A);

  settings("WriteProtect = yes\n");
  EXPECT_EQ(abs_disk_write(0, 0, 1, buf.data()).code, 0x0300);
  EXPECT_FALSE(abs_disk_read(0, 0, 1, buf.data()).failed);  // still readable

  write_file(dir.file("KIPO.INI"), "[Drive B]\nPath=" + dir.file("none.img") + "\n");
  abs_disk_reset();
  EXPECT_EQ(abs_disk_read(1, 0, 1, buf.data()).code, 0x0101);
}

TEST_F(Floppy, CodesOfLinuxErrors) {
  struct Case {
    int err;
    bool writing, opening;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {EROFS, true, true, 0x0300},   {EACCES, true, true, 0x0300}, {EPERM, true, true, 0x0300},
      {EPERM, true, false, 0x0300},  {EROFS, true, false, 0x0300}, {ENXIO, false, true, 0x8002},
      {ENOMEDIUM, true, true, 0x8002}, {ENOENT, false, true, 0x0101}, {ENODEV, true, true, 0x0101},
      {EIO, false, false, 0x1004},   {EIO, true, false, 0x200A},   {ENOSPC, true, false, 0x0408},
      {EACCES, false, true, 0x000C}, {EBUSY, false, true, 0x000C},
  };
  for (const Case& c : cases)
    EXPECT_EQ(disk_code_for_errno(c.err, c.writing, c.opening), c.code) << c.err;
}

TEST_F(Floppy, ABlockIsOneCallAndAPartialWriteReadsTheSectorFirst) {
  settings("", 2880 * 512);
  const int h = dio_open2("a:dio", 0666);
  ASSERT_EQ(h, 129);
  const std::string block(10240, 'b');
  EXPECT_EQ(dio_write(h, block.data(), 10240), 10240);
  EXPECT_EQ(traced(), "A write 0 20 ok\n");
  std::remove(trace.c_str());
  const std::string before = read_file(image);
  ASSERT_EQ(dio_lseek(h, 600, 0), 600);
  const std::string hundred(100, 'h');
  EXPECT_EQ(dio_write(h, hundred.data(), 100), 100);
  EXPECT_EQ(traced(), "A read 1 1 ok\nA write 1 1 ok\n");
  std::string expected = before;
  expected.replace(600, 100, hundred);
  EXPECT_EQ(read_file(image), expected);  // bytes 88 to 187 of sector 1, no other
  EXPECT_EQ(dio_pos, 700);
  // Reading across sectors: a tail, whole sectors, a head.
  std::string back(1500, 0);
  ASSERT_EQ(dio_lseek(h, 300, 0), 300);
  EXPECT_EQ(dio_read(h, back.data(), 1500), 1500);
  EXPECT_EQ(back, expected.substr(300, 1500));
  EXPECT_EQ(dio_pos, 1800);
  EXPECT_EQ(dio_close(h), 0);
}

TEST_F(Floppy, TheEndOfTheDiskIsSilentAndLooksFull) {
  settings("");  // 60 sectors
  const int h = dio_open2("a:dio", 0666);
  const std::string block(10240, 'b');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dio_write(h, block.data(), 10240), 10240);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(dio_write(h, block.data(), 10240), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::string buf(10240, 0);
  ASSERT_EQ(dio_lseek(h, 60 * 512, 0), 60 * 512);
  EXPECT_EQ(dio_read(h, buf.data(), 10240), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Floppy, WriteProtectedAfterThreeTries) {
  settings("WriteProtect = yes\n");
  const int h = dio_open2("a:dio", 0666);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(dio_write(h, std::string(10240, 'w').data(), 10240), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dio: sector 0: write error 0x300\ndio: dos: write-protect error: bios: "
            "write-protect error\n");
  EXPECT_EQ(traced(), "A write 0 20 fail 0300\nA write 0 20 fail 0300\nA write 0 20 fail 0300\n");
}

TEST_F(Floppy, ReadFaultsAndTheirTexts) {
  struct Case {
    const char* fault;
    long result;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"read 0 2 0x1004", 10240, ""},
      // A read error is an error, not the end of the data.
      {"read 0 3 0x1004", -1,
       "dio: sector 0: read error 0x1004\ndio: dos: data error (bad CRC): bios: data error (bad "
       "CRC)\n"},
      {"read 0 0 0x0408", 0, ""},
      {"read 0 0 0x04F8", 0, ""},
      {"read 0 0 0x0008", -1, "dio: sector 0: read error 0x8\ndio: dos: sector not found: bios: "
                              "general error\n"},
      {"read 0 0 0x1408", -1, "dio: sector 0: read error 0x1408\ndio: dos: sector not found: "
                              "bios: \n"},
      {"read 0 0 0x010D", -1, "dio: sector 0: read error 0x10d\ndio: dos:  : bios: \n"},
      {"read 0 0 0x800F", -1, "dio: sector 0: read error 0x800f\ndio: dos: invalid disk change "
                              "(DOS 3.x): bios: disk time out\n"},
  };
  for (const Case& c : cases) {
    settings(std::string("Fault1 = ") + c.fault + "\n");
    const int h = dio_open3("a:dio", 0x8001, 0);
    std::string buf(10240, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_read(h, buf.data(), 10240), c.result) << c.fault;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.fault;
    if (c.result > 0) {
      EXPECT_EQ(buf, pattern(10240)) << c.fault;
    }
    if (c.result < 0) {
      EXPECT_EQ(errno, EIO) << c.fault;
    }
  }
  const char* dos[16] = {"write-protect error", "unknown unit", "drive not ready",
                         "unknown command", "data error (bad CRC)",
                         "bad request structure length", "seek error", "unknown media type",
                         "sector not found", "printer out of paper", "write fault", "read fault",
                         "general failure", " ", " ", "invalid disk change (DOS 3.x)"};
  for (int n = 0; n < 16; ++n) EXPECT_STREQ(dio_dos_text(static_cast<std::uint16_t>(0xF0 | n)), dos[n]);
  const std::vector<std::pair<std::uint16_t, const char*>> bios = {
      {0x00, "general error"}, {0x02, "bad address mark"}, {0x03, "write-protect error"},
      {0x04, "sector not found"}, {0x08, "DMA failure"}, {0x10, "data error (bad CRC)"},
      {0x20, "controller failed"}, {0x40, "seek error"}, {0x80, "disk time out"}, {0x01, ""}};
  for (const auto& [status, text] : bios)
    EXPECT_STREQ(dio_bios_text(static_cast<std::uint16_t>(status << 8)), text);
}

TEST_F(Floppy, OpensSeeksAndTheDriveCheck) {
  EXPECT_EQ(dio_open_check("a:dio"), 129);
  EXPECT_EQ(dio_open_check("B:Dio"), 98);  // the upper-case letter plus 32
  EXPECT_EQ(dio_open_check("b:dio"), 130);
  EXPECT_EQ(dio_open_check("c:dio"), -1);
  EXPECT_EQ(dio_open_check("a:diox"), -1);
  dio_pos = 77;
  EXPECT_EQ(dio_open3("x.tar", 0, 0), -1);
  EXPECT_EQ(dio_pos, 77);  // a refused name touches nothing
  EXPECT_EQ(dio_open3("a:dio", 0, 0), 129);
  EXPECT_EQ(dio_pos, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dio_lseek(129, 0, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dio_lseek(129, -1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dio_lseek(128, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dio_lseek(129, 1024, 0), 1024);
  EXPECT_EQ(dio_lseek(129, -24, 1), 1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dio: origin 2 not supported\n");
  EXPECT_EXIT(dio_read(131, nullptr, 512), ::testing::ExitedWithCode(1),
              "^dio: dio to drive c: not supported\n$");
}

}  // namespace
