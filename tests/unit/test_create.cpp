// Creating archives in process: golden bytes of the members dump_file
// writes (file, link, long link, devices, dump-directory), the newer-than
// selection at its edges, and the link list's refusal to point at a member
// that was never written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/create.h"
#include "archive_support.h"
#include "core/exclude.h"
#include "dos/dosstat.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// The default stamp for test files, so that whole headers can be compared. Its ten octal digits
// with a blank on each side fill the 12 bytes at offset 136.
constexpr std::int64_t fixed_mtime = 1000000000;  // octal 7346545000

// Tests run with the temporary directory as working directory, so the relative names given to
// dump_file are the names expected in the headers. SetUp leaves the archive open for writing; a
// test that looks at records calls finish() after its last dump_file.
class Create : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    f_uname = "tester";
    ASSERT_EQ(::getcwd(saved_cwd, sizeof saved_cwd), saved_cwd);
    ASSERT_EQ(::chdir(dir.file("").c_str()), 0);
    set_archive_name(dir.file("a.tar"));
    open_archive(ar_mode_write);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the process has left the
    // directory by the time dir goes away.
    ASSERT_EQ(::chdir(saved_cwd), 0);
    reset_archive_state();
  }
  // Ends the archive; its records.
  std::vector<std::string> finish() {
    // The end mark and the close come before the read, since records may not have reached the file
    // until then.
    write_eot();
    close_archive();
    const std::string bytes = read_file(dir.file("a.tar"));
    std::vector<std::string> records;
    // A tail shorter than one record is left out, so tests index whole records.
    for (std::size_t at = 0; at + recordsize <= bytes.size(); at += recordsize)
      records.push_back(bytes.substr(at, recordsize));
    return records;
  }

  TempDir dir;
  char saved_cwd[4096] = {};
};

void make_file(const char* path, const std::string& data, mode_t mode,
               std::int64_t mtime = fixed_mtime) {
  write_file(path, data);
  // The mode is set explicitly because creation is subject to the umask, and the times come last
  // because writing data moves the mtime. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  ASSERT_EQ(::chmod(path, mode), 0);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

// A header as it must come out, field by field at its offset; the checksum
// is summed here.
struct expected_header {
  std::string h = std::string(recordsize, '\0');
  expected_header& field(std::size_t offset, const std::string& text) {
    // Replaces exactly as many bytes as it puts in, so later offsets stay valid. Bytes that no
    // field covers stay NUL.
    h.replace(offset, text.size(), text);
    return *this;
  }
  std::string with_checksum() {
    std::string out = h;
    // The checksum counts its own eight bytes as blanks. The work is done on a copy, so h itself
    // stays without a sum.
    out.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : out)
      sum += static_cast<unsigned char>(c);
    char chk[8];
    // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000.
    std::snprintf(chk, sizeof chk, "%6o", sum);
    out.replace(148, 6, chk, 6);
    out[154] = '\0';
    out[155] = ' ';
    return out;
  }
};

// The fields every member of this test's new-format archives shares.
expected_header new_format(const std::string& name, const std::string& mode, const std::string& size,
                           char type, const std::string& gid = "   143 ",
                           const std::string& gname = "DOS----") {
  expected_header e;
  // Numbers are right-aligned octal text closed by a blank: seven characters for the fields at
  // 100, 108 and 116, whose eighth byte stays NUL, and twelve for the size. Callers pass the full
  // width, because field() does not pad.
  e.field(0, name).field(100, mode).field(108, "     0 ").field(116, gid).field(124, size);
  e.field(136, " 7346545000 ").field(156, std::string(1, type)).field(257, std::string("ustar  \0", 8));
  e.field(265, "tester").field(297, gname);
  return e;
}

std::string data_record(const std::string& data) {
  std::string rec = data;
  // Pads with NULs, but would also cut longer data, so this suits at most one record's worth.
  rec.resize(recordsize, '\0');
  return rec;
}

TEST_F(Create, GoldenBytesOfARegularFileMember) {
  make_file("hello.txt", "hello\n", 0640);
  // This attribute sets the header apart from new_format's defaults: 142 and DOS-a-- instead of
  // 143 and DOS----. The file system must accept user attributes, or the test stops here.
  ASSERT_EQ(::setxattr("hello.txt", "user.DOSATTRIB", "0x20", 4, 0), 0);
  dump_file("hello.txt", no_parent_device, 1);
  const auto records = finish();
  ASSERT_EQ(records.size(), 20u);
  EXPECT_EQ(records[0],
            new_format("hello.txt", "100640 ", "          6 ", '0', "   142 ", "DOS-a--").with_checksum());
  EXPECT_EQ(records[1], data_record("hello\n"));
  EXPECT_EQ(records[2], std::string(recordsize, '\0'));
  EXPECT_EQ(errors, 0);
}

TEST_F(Create, GoldenBytesOfLinkMembersShortAndLong) {
  const std::string long_target = "t" + std::string(119, 'x');  // 120 characters
  make_file(long_target.c_str(), "data", 0644);
  ASSERT_EQ(::link(long_target.c_str(), "short"), 0);
  ASSERT_EQ(::link(long_target.c_str(), "third"), 0);
  // Three names share one inode. The first one dumped carries the data and the later ones become
  // type 1 members pointing at it, so the order of these calls decides the expected records.
  dump_file("short", no_parent_device, 1);
  dump_file(long_target.c_str(), no_parent_device, 1);
  dump_file("third", no_parent_device, 1);
  const auto records = finish();

  EXPECT_EQ(records[0], new_format("short", "100644 ", "          4 ", '0').with_checksum());
  EXPECT_EQ(records[1], data_record("data"));
  // The long member name and the link member naming "short".
  EXPECT_EQ(records[2].substr(0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(records[2][156], 'L');
  EXPECT_EQ(records[3], data_record(long_target + '\0'));
  // The name is cut to 99 characters so that its 100-byte field still ends in a NUL. A link member
  // has no data, so the next header follows at once.
  EXPECT_EQ(records[4], new_format(long_target.substr(0, 99), "100644 ", "          0 ", '1')
                            .field(157, "short")
                            .with_checksum());
  // "third" points at "short" too: a short link name needs no long record.
  EXPECT_EQ(records[5], new_format("third", "100644 ", "          0 ", '1')
                            .field(157, "short")
                            .with_checksum());
  EXPECT_EQ(current_link_name, "short");
}

TEST_F(Create, LongLinkTargetGetsALongLinkRecordAndNinetyNineCharacters) {
  const std::string long_target = "t" + std::string(119, 'x');
  make_file(long_target.c_str(), "data", 0644);
  ASSERT_EQ(::link(long_target.c_str(), "later"), 0);
  // With the long name dumped first, it becomes the link target, and the K record is needed for
  // "later" although that name is short.
  dump_file(long_target.c_str(), no_parent_device, 1);
  dump_file("later", no_parent_device, 1);
  const auto records = finish();
  // L record, its name, header, data; then K record, its name, link header.
  ASSERT_GE(records.size(), 7u);
  EXPECT_EQ(records[4][156], 'K');
  EXPECT_EQ(records[4].substr(124, 12), "        171 ");  // 121 bytes: the name and its NUL
  EXPECT_EQ(records[5], data_record(long_target + '\0'));
  EXPECT_EQ(records[6], new_format("later", "100644 ", "          0 ", '1')
                            .field(157, long_target.substr(0, 99))
                            .with_checksum());
}

TEST_F(Create, LinkMemberRefusedLeavesNoLongLinkRecordBehind) {
  const std::string long_target = "t" + std::string(119, 'x');
  make_file(long_target.c_str(), "data", 0644);
  ASSERT_EQ(::link(long_target.c_str(), "later"), 0);
  dump_file(long_target.c_str(), no_parent_device, 1);
  // The file's time changes to one no old-format header can hold before its
  // next name.
  const struct timespec times[2] = {{-5, 0}, {-5, 0}};
  // Both names share the inode, but the first member is already written, so only the second dump
  // meets the bad time.
  ASSERT_EQ(::utimensat(AT_FDCWD, "later", times, 0), 0);
  f_oldarch = 1;
  ::testing::internal::CaptureStderr();
  dump_file("later", no_parent_device, 1);
  f_oldarch = 0;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("later: modification time -5 does not fit"), std::string::npos) << err;
  EXPECT_EQ(errors, 1);
  const auto records = finish();
  // Records 0 to 3 belong to the first name. A K header sent out before the refusal would stand
  // here; the end mark's NULs show that none was.
  EXPECT_EQ(records[4], std::string(recordsize, '\0'));
}

TEST_F(Create, FirstNameNotArchivedIsNoLinkTarget) {
  make_file("first", "payload", 0644, -1);  // refused in the old format: a time before 1970
  ASSERT_EQ(::link("first", "second"), 0);
  f_oldarch = 1;
  ::testing::internal::CaptureStderr();
  dump_file("first", no_parent_device, 1);
  ::testing::internal::GetCapturedStderr();
  f_oldarch = 0;
  EXPECT_EQ(errors, 1);
  make_file("second", "payload", 0644);  // the shared inode gets a good time
  // The inode still has two names, but "first" never got into the archive. So "second" must come
  // out as type 0 with its seven bytes, not as a link.
  dump_file("second", no_parent_device, 1);
  const auto records = finish();
  EXPECT_EQ(records[0], new_format("second", "100644 ", "          7 ", '0').with_checksum());
  EXPECT_EQ(records[1], data_record("payload"));
}

TEST_F(Create, DevicesAndFifosCarryTheirNumbersOnly) {
  // Making device nodes takes privileges; without them the test stops here.
  ASSERT_EQ(::mknod("chr", S_IFCHR | 0620, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod("blk", S_IFBLK | 0600, makedev(259, 70000)), 0);
  ASSERT_EQ(::mkfifo("fifo", 0640), 0);
  for (const char* p : {"chr", "blk", "fifo"}) {
    ASSERT_EQ(::chmod(p, p[0] == 'c' ? 0620 : p[0] == 'b' ? 0600 : 0640), 0);  // past the umask
    const struct timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p, times, 0), 0);
    dump_file(p, no_parent_device, 1);
  }
  const auto records = finish();
  const std::string no_size = "          0 ";
  // The mode text includes the file type: S_IFCHR is octal 20000, so 0620 gives 20620. The major
  // number stands at 329, the minor at 337.
  EXPECT_EQ(records[0], new_format("chr", " 20620 ", no_size, '3')
                            .field(329, "     1 ").field(337, "     3 ").with_checksum());
  // 259 is octal 403, and 70000 is octal 210560.
  EXPECT_EQ(records[1], new_format("blk", " 60600 ", no_size, '4')
                            .field(329, "   403 ").field(337, "210560 ").with_checksum());
  EXPECT_EQ(records[2], new_format("fifo", " 10640 ", no_size, '6').with_checksum());
  EXPECT_EQ(records[3], std::string(recordsize, '\0'));
}

TEST_F(Create, DumpDirectoryMemberHoldsTheContentsText) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  make_file("d/file", "not descended into", 0644);
  const struct timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "d", times, 0), 0);
  // "Yfile" and its NUL take 6 bytes, "Nold" and its NUL 5, and the closing NUL makes 12, octal
  // 14.
  static const char contents[] = "Yfile\0Nold\0";  // and the array's own NUL ends it
  name_entry entry;
  entry.dir_contents = contents;
  f_orvdump = 1;
  // dump_file gets the text through this global, which points at a local, so it is cleared before
  // entry goes out of scope.
  orv_list_name = &entry;
  dump_file("d", no_parent_device, 1);
  orv_list_name = nullptr;  // no contents text: the data is one NUL
  dump_file("d/", no_parent_device, 1);
  f_orvdump = 0;
  const auto records = finish();
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0][156], 'D');
  EXPECT_EQ(records[0].substr(124, 12), "         14 ");  // 12 bytes
  EXPECT_EQ(records[1], data_record(std::string(contents, sizeof contents)));
  // A name that already ends in a slash gets no second one. This header following the first
  // directory's data also shows that d/file was not dumped.
  EXPECT_EQ(records[2].substr(0, 3), std::string("d/\0", 3));
  EXPECT_EQ(records[2].substr(124, 12), "          1 ");
  EXPECT_EQ(records[3], std::string(recordsize, '\0'));
}

TEST_F(Create, NewerThanDateAtItsEdges) {
  make_file("f", "x", 0644);
  ASSERT_EQ(::mkdir("d", 0755), 0);
  make_file("d/old", "x", 0644);
  const struct timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "d", times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat("f", &st), 0);
  const std::int64_t mtime = st.st_mtime;
  const std::int64_t ctime = st.st_ctime;  // now: no file's ctime can be set back
  // Keeps the mtime + 1 row strictly below the ctime, so there only the ctime can let the file
  // through.
  ASSERT_GT(ctime, mtime + 1);
  struct row {
    int mode;            // f_new_files
    std::int64_t date;   // new_time
    bool archived;
  };
  // Mode 1 takes a file whose mtime or ctime is at or after the date; mode 2 looks at the mtime
  // alone. An equal time passes, one second more does not.
  const row rows[] = {
      {1, mtime, true},        {1, mtime + 1, true},   {1, ctime, true},
      {1, ctime + 1, false},   {2, mtime, true},       {2, mtime + 1, false},
  };
  for (const row& r : rows) {
    f_new_files = r.mode;
    new_time = r.date;
    // A written member moves the record number and a skipped one does not, so the archive need not
    // be read back.
    const std::int64_t before = current_record_number();
    ::testing::internal::CaptureStderr();
    dump_file("f", no_parent_device, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool wrote = current_record_number() != before;
    EXPECT_EQ(wrote, r.archived) << "mode " << r.mode << " date " << r.date;
    EXPECT_EQ(err.find("f: is unchanged; not dumped") != std::string::npos, !r.archived) << err;
  }
  // A directory always passes; a skipped name found inside it is silent.
  f_new_files = 2;
  new_time = ctime + 1;
  ::testing::internal::CaptureStderr();
  dump_file("d", no_parent_device, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(current_file_name, "d/");
  EXPECT_EQ(errors, 0);
}

}  // namespace
