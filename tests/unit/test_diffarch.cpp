// Verifying after writing: runs of invalid headers among good members are
// counted and reported once per run, comparison goes on behind them, and an
// archive that cannot be rewound is not verified at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/buffer.h"
#include "archive/diffarch.h"
#include "archive/header.h"
#include "archive_support.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

constexpr std::int64_t fixed_time = 1000000000;

class DiffarchVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    set_blocking(20);
    f_absolute_paths = 1;  // members keep the paths of the test directory
  }
  void TearDown() override { reset_archive_state(); }

  // A file of the test directory with the given bytes, mode 0644 and the
  // fixed time; its path.
  std::string make_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    write_file(path, bytes);
    ::chmod(path.c_str(), 0644);
    const struct timespec times[2] = {{fixed_time, 0}, {fixed_time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // Writes the member of path holding bytes into the archive being written.
  static void add_member(const std::string& path, const std::string& bytes) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_gid = 99;
    st.st_size = static_cast<off_t>(bytes.size());
    st.st_mtime = fixed_time;
    record* const header = start_header(path.c_str(), st);
    ASSERT_NE(header, nullptr);
    finish_header(header);
    for (std::size_t done = 0; done < bytes.size(); done += recordsize) {
      record* const rec = findrec();
      std::memset(rec->charptr, 0, recordsize);
      std::memcpy(rec->charptr, bytes.data() + done, std::min(recordsize, bytes.size() - done));
      userec(rec);
    }
  }

  // count records that are no header: their checksum field is not octal.
  static void add_damage(int count) {
    for (int i = 0; i < count; ++i) {
      record* const rec = findrec();
      std::memset(rec->charptr, 'x', recordsize);
      userec(rec);
    }
  }

  TempDir dir;
};

TEST_F(DiffarchVerify, CountsEachRunOfInvalidHeadersAndComparesOn) {
  const std::string a = make_file("a", "first member\n");
  const std::string b = make_file("b", std::string(1500, 'b'));
  const std::string c = make_file("c", "third member\n");
  set_archive_name(dir.file("v.tar"));
  f_verify = 1;
  open_archive(ar_mode_write);
  f_verbose = 0;  // the listing of the members written is not under test
  add_member(a, "first member\n");
  add_damage(1);
  add_member(b, std::string(1500, 'b'));
  add_damage(3);
  add_member(c, "third member, other bytes\n");  // differs from its file
  write_eot();
  f_verbose = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  close_archive();
  std::fflush(stdout);
  const std::string listing = testing::internal::GetCapturedStdout();
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages,
            "kipo: VERIFY FAILURE: 1 invalid header detected!\n"
            "kipo: VERIFY FAILURE: 3 invalid headers detected!\n");
  EXPECT_EQ(listing,
            "Verify " + a + "\nVerify " + b + "\nVerify " + c + "\n" + c + ": size differs\n");
  EXPECT_EQ(errors, 3);  // each run of invalid headers once, and the difference
  EXPECT_EQ(now_verifying, 0);
  EXPECT_EQ(ar_reading, 0);
}

TEST_F(DiffarchVerify, ArchiveThatCannotBeRewoundIsNotVerified) {
  memory_device device;
  open_on_memory(device, ar_mode_write, dir);
  const std::string a = make_file("a", "data\n");
  add_member(a, "data\n");
  write_eot();
  flush_archive();
  device.seek_fails = true;
  f_verbose = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  verify_volume();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kipo: Couldn't rewind archive file for verify : Illegal seek\n");
  EXPECT_EQ(device.reads, 0);
  EXPECT_EQ(errors, 1);  // -W was asked for: nothing verified is a failure
  EXPECT_EQ(now_verifying, 0);
}

}  // namespace
