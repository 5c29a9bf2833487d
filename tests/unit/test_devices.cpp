// The device table: the name rules in their order, the wrappers and their
// message drain, the filler entries, and the host file set, whose
// read-ahead and write-behind must look from above exactly like one system
// call per request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "archive_support.h"
#include "devices/devices.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// The device table and the message dispatcher are shared by the whole process, so state is reset
// on both sides of a test, and a dispatcher is taken out before the next test could call it.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override {
    host::set_dispatcher(nullptr);
    reset_archive_state();
  }
  TempDir dir;
};

const char* set_name(const DeviceTable& table) {
  struct Named {
    const DeviceTable* set;
    const char* name;
  };
  const Named sets[] = {{&host_devices, "host"}, {&aspi_devices, "aspi"}, {&dio_devices, "dio"},
                        {&tcp_devices, "tcp"},   {&rshd_devices, "rshd"}, {&rsh_devices, "rsh"}};
  // Compares contents, not addresses, because device_table is an object of its own that takes on
  // the contents of a set. The first equal set gives the name.
  for (const Named& n : sets)
    if (std::memcmp(&table, n.set, sizeof table) == 0) return n.name;
  return "unknown";
}

// A counter of the process's reads and writes so far ("syscr:", "rchar:", ...).
long long io_counter(const char* key) {
  // Opened anew on each call, so the reads made here are themselves counted and the tests' limits
  // must leave room for them. The result is -1 when the file or the key is missing.
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = -1;
  // Extraction splits at white space, so a name keeps its colon and keys must be passed with it.
  while (io >> name >> value)
    if (name == key) return value;
  return -1;
}

}  // namespace

TEST_F(Devices, NameRulesInTheirOrder) {
  struct Case {
    const char* name;
    const char* set;
  };
  const std::vector<Case> cases = {
      {"-", "host"},
      {"/dev/ct", "aspi"},
      {"/dev/ct0", "aspi"},  // the tape driver opens it as a host file
      {"/dev/nrct", "aspi"},
      {"/dev/nr", "host"},
      {"/dev/rshd", "rshd"},
      {"/dev/rshdx", "rshd"},
      {"/dev/rsh/host:/tape", "tcp"},
      {"/dev/rshx", "tcp"},
      {"/dev/rexec/h/x", "tcp"},
      {"/dev/rexecx", "tcp"},
      {"c:\\x:y:z", "tcp"},  // three colons
      {"a:dio:x:y", "tcp"},  // the colon rule comes first
      {"a:dio", "dio"},
      {"b:dio", "dio"},
      {"b:diox", "dio"},
      {"A:DIO", "host"},  // the rules are case-sensitive
      {"c:dio", "host"},
      {"x:y", "host"},
      {"archive.tar", "host"},
      {"/dev/c", "host"},
  };
  for (const Case& c : cases) {
    // Starting from the host set makes "host" mean that no rule took the name; otherwise the
    // previous case's set would still be loaded.
    set_dos_devices();
    name_magic(c.name);
    EXPECT_STREQ(set_name(device_table), c.set) << c.name;
  }
  // A name that no rule takes keeps the set loaded before it.
  name_magic("a:dio");
  name_magic("b.tar");
  EXPECT_STREQ(set_name(device_table), "dio");
  set_rsh_devices();
  EXPECT_STREQ(set_name(device_table), "rsh");
  set_dos_devices();
  EXPECT_STREQ(set_name(device_table), "host");
}

TEST_F(Devices, FillerEntries) {
  EXPECT_EQ(nullfcn(3, o_binary), 0);
  EXPECT_EQ(fakeopen("x", o_rdonly, 0), 129);
  EXPECT_EQ(fakecreat("x", 0), 129);
  // The anchors require the message to be all of stderr. EXPECT_EXIT runs the call in a child
  // process, so the exit does not end the test program.
  EXPECT_EXIT(errfcn(1, 0, SEEK_CUR), ::testing::ExitedWithCode(1),
              "^Unsupported function called, exiting\n$");
  set_rsh_devices();
  // Seeking through the rsh set reaches the same filler by way of the table.
  EXPECT_EXIT(rmtlseek(1, 0, SEEK_CUR), ::testing::ExitedWithCode(1), "Unsupported function");
}

TEST_F(Devices, WrappersDrainMessagesAndAQuitEndsTheRun) {
  // Static because a lambda without captures can still reach it; zeroed so that a repeated run
  // counts afresh.
  static int dispatched;
  dispatched = 0;
  host::set_dispatcher([](const host::Message&) { ++dispatched; });
  write_file(dir.file("f"), "abc");
  const int fd = rmtopen(dir.file("f").c_str(), o_rdonly | o_binary, archive_permission);
  ASSERT_GE(fd, 0);
  host::PostMessage(host::WM_USER + 1, 0, 0);
  host::PostMessage(host::WM_USER + 2, 0, 0);
  char buffer[8];
  // Eight bytes are asked for and the file holds three. The same call hands both waiting messages
  // to the dispatcher.
  EXPECT_EQ(rmtread(fd, buffer, sizeof buffer), 3);
  EXPECT_EQ(dispatched, 2);
  EXPECT_EQ(rmtlseek(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(rmtclose(fd), 0);
  // Posted only after the file is closed, since the next wrapper to drain the queue ends the run.
  // The status is 255, not the 0 posted here.
  host::PostQuitMessage(0);
  EXPECT_EXIT(rmtwrite(1, "x", 1), ::testing::ExitedWithCode(255), "");
}

TEST_F(Devices, HostFilesBehaveAsOneCallPerRequest) {
  // The same operations on a file through the host set and on a twin
  // through plain system calls give the same results and the same bytes.
  std::mt19937 random(7);
  // The generator has a fixed seed, so a failure comes back with the same round and step.
  std::string initial(300000, '\0');
  for (char& c : initial) c = static_cast<char>(random());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    write_file(dir.file("a"), initial);
    write_file(dir.file("b"), initial);
    const int a = host_open(dir.file("a").c_str(), o_rdwr | o_binary, 0);
    const int b = ::open(dir.file("b").c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    std::vector<char> got_a(70000), got_b(70000);
    std::string data(70000, '\0');
    // Of ten operations five are reads, three writes, one a seek and one a position check. A third
    // of the lengths are anything from 1 to 69999, the others whole 512-byte records up to 20480,
    // so requests fall both on and off record boundaries.
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(random() % 10);
      // A write of nothing is the cut below, not a plain write.
      const long count =
          static_cast<long>(random() % 3 == 0 ? random() % 69999 + 1 : (random() % 40 + 1) * 512);
      if (op < 5) {
        const long ra = host_read(a, got_a.data(), count);
        const long rb = ::read(b, got_b.data(), static_cast<std::size_t>(count));
        ASSERT_EQ(ra, rb) << "read " << count;
        // A failed read gives -1, which must not turn into a huge length.
        ASSERT_EQ(
            std::memcmp(got_a.data(), got_b.data(), static_cast<std::size_t>(std::max(0L, ra))), 0);
      } else if (op < 8) {
        for (long i = 0; i < count; ++i)
          data[static_cast<std::size_t>(i)] = static_cast<char>(random());
        ASSERT_EQ(host_write(a, data.data(), count),
                  ::write(b, data.data(), static_cast<std::size_t>(count)));
      } else if (op == 8) {
        const int whence = static_cast<int>(random() % 3);
        // Absolute seeks reach up to 399999, past the initial 300000 bytes, so a later write can
        // leave a gap. Relative ones run from -20000 to 19999 and may aim before the start, where
        // both sides must fail alike.
        const std::int64_t offset = whence == SEEK_SET
                                        ? static_cast<std::int64_t>(random() % 400000)
                                        : static_cast<std::int64_t>(random() % 40000) - 20000;
        ASSERT_EQ(host_lseek(a, offset, whence), ::lseek(b, offset, whence))
            << whence << " " << offset;
      } else {
        // The position must be the one the caller has reached, whatever has been read ahead or is
        // still waiting to be written.
        ASSERT_EQ(host_lseek(a, 0, SEEK_CUR), ::lseek(b, 0, SEEK_CUR));
        if (random() % 8 == 0) {
          ASSERT_EQ(host_write(a, data.data(), 0), 0);  // cuts the file here
          ASSERT_EQ(::ftruncate(b, ::lseek(b, 0, SEEK_CUR)), 0);
        }
      }
    }
    // Closing comes before the comparison, so that blocks still held back are in the file.
    EXPECT_EQ(host_close(a), 0);
    ::close(b);
    // EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(read_file(dir.file("a")) == read_file(dir.file("b")));
  }
}

TEST_F(Devices, HostFilesReadAheadInRunsAndNotAfterASeek) {
  if (io_counter("syscr:") < 0) GTEST_SKIP() << "no /proc/self/io";
  write_file(dir.file("big"), std::string(8 << 20, 'r'));
  const int fd = host_open(dir.file("big").c_str(), o_rdonly | o_binary, 0);
  std::vector<char> block(10240);
  const long long calls = io_counter("syscr:");
  // 400 blocks are 4096000 bytes, less than the file's 8388608, so the run never meets the end.
  // Fewer than 40 calls means more than ten blocks to a call.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(host_read(fd, block.data(), 10240), 10240);
  EXPECT_LT(io_counter("syscr:") - calls, 40);
  // After a seek only the block asked for is read.
  ASSERT_EQ(host_lseek(fd, 6 << 20, SEEK_SET), 6 << 20);
  const long long bytes = io_counter("rchar:");
  ASSERT_EQ(host_read(fd, block.data(), 10240), 10240);
  EXPECT_LE(io_counter("rchar:") - bytes, 10240 + 4096);  // the counter file itself is read too
  // The position moves by the bytes handed out, not by those fetched.
  EXPECT_EQ(host_lseek(fd, 0, SEEK_CUR), (6 << 20) + 10240);
  host_close(fd);
}

TEST_F(Devices, HostFilesWriteBehindAndGiveBackWhatWasReserved) {
  if (io_counter("syscw:") < 0) GTEST_SKIP() << "no /proc/self/io";
  const int fd = host_creat(dir.file("out").c_str(), archive_permission);
  const std::string block(10240, 'w');
  const long long calls = io_counter("syscw:");
  for (int i = 0; i < 300; ++i) ASSERT_EQ(host_write(fd, block.data(), 10240), 10240);
  // 3072000 bytes in fewer than 20 calls means over 150000 bytes to a call on average.
  EXPECT_LT(io_counter("syscw:") - calls, 20);
  EXPECT_EQ(host_lseek(fd, 0, SEEK_CUR), 300 * 10240);
  EXPECT_EQ(host_close(fd), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300 * 10240);
  // st_blocks counts units of 512 bytes. The allocation may exceed the size by 262144 bytes at
  // most, so space reserved ahead must be given back by the close.
  EXPECT_LE(st.st_blocks * 512, st.st_size + (1 << 20) / 4) << "reserved space left behind";
  EXPECT_EQ(read_file(dir.file("out")), std::string(300 * 10240, 'w'));
}

// In a child: writes blocks under a file size limit; each write must
// answer what one write system call answers.
[[noreturn]] void write_under_size_limit(const std::string& path) {
  // Without this the signal would kill the process at the limit; ignored, the write fails with
  // EFBIG instead. The lowered limit stays in the child.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{25000, 25000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const int fd = host_creat(path.c_str(), archive_permission);
  const std::string block(10240, 'x');
  // Two blocks make 20480 bytes, the third has room for 4520, and the fourth for nothing.
  const long expected[] = {10240, 10240, 25000 - 20480, -1};
  for (const long e : expected) {
    const long got = host_write(fd, block.data(), 10240);
    if (got != e || (got < 0 && errno != EFBIG)) {
      std::fprintf(stderr, "got %ld, expected %ld\n", got, e);
      std::_Exit(1);
    }
  }
  // _Exit runs no exit handlers, so the 25000 bytes the parent looks for must already be in the
  // file by now.
  std::_Exit(0);
}

TEST_F(Devices, FileSizeLimitIsMetByTheBlockThatCrossesIt) {
  const std::string path = dir.file("limited");
  // The empty pattern match demands a silent child; a wrong count shows up as its message.
  EXPECT_EXIT(write_under_size_limit(path), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(read_file(path).size(), 25000u);
}

TEST_F(Devices, BlocksWrittenBehindReachTheFileWhenTheRunEnds) {
  const std::string path = dir.file("ended");
  EXPECT_EXIT(
      {
        const int fd = host_creat(path.c_str(), archive_permission);
        for (int i = 0; i < 5; ++i)
          host_write(fd, std::string(10240, static_cast<char>('0' + i)).data(), 10240);
        FakeExit(3);
      },
      ::testing::ExitedWithCode(3), "");
  // The child never closes its file, so the blocks are there only if FakeExit writes them out.
  // Each block has its own digit, which would show a lost or misplaced one.
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += std::string(10240, static_cast<char>('0' + i));
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(Devices, KernelCopyMovesBytesAndKeepsPositions) {
  write_file(dir.file("src"), std::string(50000, 's'));
  const int to = host_creat(dir.file("dst").c_str(), archive_permission);
  // These bytes may still be held back when the copy starts, yet must land in front of what it
  // brings in.
  ASSERT_EQ(host_write(to, std::string(1024, 'h').data(), 1024), 1024);  // written behind
  const int from = ::open(dir.file("src").c_str(), O_RDONLY);
  int error = -1;
  EXPECT_EQ(host_copy_in(to, from, 40960, &error), 40960);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(host_lseek(to, 0, SEEK_CUR), 1024 + 40960);
  // Only 9040 bytes are left. A short count with error 0 means the end of the source, not a
  // failure.
  EXPECT_EQ(host_copy_in(to, from, 40960, &error), 50000 - 40960) << "the end of the file";
  EXPECT_EQ(error, 0);
  ::close(from);
  host_close(to);
  EXPECT_EQ(read_file(dir.file("dst")), std::string(1024, 'h') + std::string(50000, 's'));
}

TEST_F(Devices, ACutKeepsTheBytesBeforeItAndEndsTheFileInZeros) {
  const int fd = host_creat(dir.file("cut").c_str(), archive_permission);
  for (const char c : {'a', 'b', 'c'})
    ASSERT_EQ(host_write(fd, std::string(10240, c).data(), 10240), 10240);  // written behind
  // The largest value is the answer while no write has failed.
  EXPECT_EQ(host_written_intact(fd), std::numeric_limits<std::int64_t>::max());
  // The records before the cut that the file lacks come from the caller.
  const std::string kept(512, 'k');
  // The new file is 10240 bytes of a, 512 of b, the 512 kept bytes ending at 11264, and 9216 zeros
  // up to 20480. So the kept bytes replace the second half of the first 1024 b's, and the c block
  // is gone.
  ASSERT_TRUE(host_cut(fd, 10240 + 1024, kept.data(), 512, 20480));
  EXPECT_EQ(host_lseek(fd, 0, SEEK_CUR), 20480);
  EXPECT_EQ(host_close(fd), 0);
  EXPECT_EQ(read_file(dir.file("cut")), std::string(10240, 'a') + std::string(512, 'b') +
                                            kept + std::string(20480 - 11264, '\0'));
}
