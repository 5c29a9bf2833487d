// Header records: octal fields at their edges, the two checksums, names at
// the 99/100/101-character edge and long names, golden bytes of a created
// header, and decoding of old-style headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive_support.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// Each test starts and ends with reset_archive_state, because the archive code under test keeps
// its options, current names and block pointers in globals. A test writes a.tar and reads r.tar,
// so the bytes it has just produced can be read back, unchanged or edited, under a second name.
class Header : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }

  // Tests set what shapes the archive, such as f_oldarch, f_volhdr or the blocking, before this
  // call. The volume label, for one, is written without any later call asking for it.
  void open_for_writing() {
    set_archive_name(dir.file("a.tar"));
    open_archive(ar_mode_write);
  }
  // Ends and closes the archive being written; its bytes.
  std::string finish_archive() {
    write_eot();
    close_archive();
    return read_file(dir.file("a.tar"));
  }
  // Takes raw bytes, so a test can feed read_header damaged or truncated records that the writer
  // would not produce.
  void open_for_reading(const std::string& bytes) {
    write_file(dir.file("r.tar"), bytes);
    set_archive_name(dir.file("r.tar"));
    open_archive(ar_mode_read);
  }

  TempDir dir;
};

// The uid stays 0 from the zeroed struct. The default time is octal 7346545000, the same digits
// raw_header stores, so both kinds of header decode to one moment.
struct stat file_status(std::int64_t size, std::int64_t mtime = 1000000000) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_gid = 99;
  st.st_size = size;
  st.st_mtime = mtime;
  return st;
}

// A header built field by field, as an older program wrote it; the
// checksum is summed here over unsigned bytes.
std::string raw_header(const std::string& name, char type, const std::string& size_field,
                       const std::string& magic = std::string(8, '\0')) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 8, "100644 \0", 8);
  h.replace(108, 8, "    12 \0", 8);
  h.replace(116, 8, "    34 \0", 8);
  // size_field must be exactly 12 characters and magic exactly 8: replace would otherwise change
  // the string's length and shift every field behind it.
  h.replace(124, 12, size_field);
  h.replace(136, 11, "7346545000 ", 11);
  h[156] = type;
  h.replace(257, 8, magic);
  // The checksum counts its own field as eight spaces, 8 * 32 = 256, so this must come after all
  // other fields are in place and before the sum. The largest possible sum, 512 * 255 = 130560, is
  // octal 377000 and still fits the six digits.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 6, chk, 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Rounds up to whole 512-byte records: a header with 700 data bytes is 1212 bytes and becomes
// 1536. A length that is already a multiple, zero included, stays as it is.
std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

}  // namespace

// The short form holds six digits and a space, so its largest value is 0777777. The long form
// holds eleven digits and a space, up to 077777777777. Negative values are refused in both.
TEST(OctalField, WritesTheLargestValueAndRefusesOnePast) {
  struct Case {
    std::int64_t value;
    bool eight_bytes;
    const char* expected;  // nullptr: refused, field untouched
  };
  const std::vector<Case> cases = {
      {0, true, "     0 \0"},
      {0644, true, "   644 \0"},
      {0777777, true, "777777 \0"},
      {01000000, true, nullptr},
      {-1, true, nullptr},
      {0, false, "          0 "},
      {1234, false, "       2322 "},
      {077777777777, false, "77777777777 "},
      {0100000000000, false, nullptr},
      {-5, false, nullptr},
  };
  for (const Case& c : cases) {
    header_record h;
    // Filling the whole record with 'x' shows two things afterwards: that a refused value left its
    // field alone, and that an accepted one did not run into the next field.
    std::memset(&h, 'x', sizeof h);
    const bool written = c.eight_bytes ? put_octal(h.uid, c.value) : put_octal(h.size, c.value);
    const char* field = c.eight_bytes ? h.uid : h.size;
    const std::size_t width = c.eight_bytes ? 8 : 12;
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written, c.expected != nullptr);
    if (c.expected) {
      // The 8-byte form leaves its NUL byte to the zeroed record.
      const std::size_t written_bytes = c.eight_bytes ? 7 : 12;
      EXPECT_EQ(std::string(field, written_bytes), std::string(c.expected, written_bytes));
    } else {
      EXPECT_EQ(std::string(field, width), std::string(width, 'x'));
    }
    // In the record gid follows uid and mtime follows size, so their first bytes are where an
    // overrun would land.
    EXPECT_EQ(c.eight_bytes ? h.gid[0] : h.mtime[0], 'x') << "next field touched";
  }
}

// Blanks before the digits are skipped, and a digit run must end at a space, a NUL or the field's
// end. Anything else gives -1, which cannot be mistaken for a written value because put_octal
// refuses negatives.
TEST(OctalField, ReadsWhatWritersPut) {
  struct Case {
    std::string field;  // 12 bytes
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {std::string("          0 "), 0},
      {std::string("00000001750\0", 12), 01750},  // the zero-padded form of other writers
      {std::string("\t  17 \0\0\0\0\0\0", 12), 017},
      {std::string(12, ' '), -1},                             // blank
      {std::string(12, '\0'), 0},                             // an empty old field reads as 0
      {std::string("   12x      "), -1},                      // a digit run that ends in junk
      {std::string("   8        "), -1},                      // not an octal digit
      {std::string("777777777777"), 0777777777777},           // all twelve bytes digits: no overrun
      {std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12), -1},  // binary form is not read
  };
  for (const Case& c : cases) {
    header_record h{};
    std::memcpy(h.size, c.field.data(), 12);
    std::memset(h.mtime, '7', sizeof h.mtime);  // digits right behind must not be read
    EXPECT_EQ(get_octal(h.size), c.expected) << c.field;
  }
  header_record h{};
  std::memcpy(h.mode, "100644 \0", 8);
  // The file type bits come back along with the permissions; the reader does not mask the value.
  EXPECT_EQ(get_octal(h.mode), 0100644);
  // An 8-byte field is read to its last byte, and not beyond.
  const std::vector<Case> eight = {
      {std::string("00000644", 8), 0644},  // all eight bytes digits
      {std::string("0000644\0", 8), 0644},
      {std::string("     644", 8), 0644},
      {std::string("   644x\0", 8), -1},
      {std::string(8, ' '), -1},
  };
  for (const Case& c : eight) {
    header_record u{};
    std::memcpy(u.uid, c.field.data(), 8);
    // With all eight uid bytes digits there is no terminator, so a reader that ignored the width
    // would go on into these sevens and return a larger number.
    std::memset(u.gid, '7', sizeof u.gid);
    EXPECT_EQ(get_octal(u.uid), c.expected) << c.field;
  }
}

TEST(Checksum, SumsUnsignedAndSignedWithTheFieldAsSpaces) {
  record rec{};
  // An all-zero record still sums to 256, the eight spaces that stand in for the checksum field.
  EXPECT_EQ(header_checksums(rec).unsigned_sum, 256);
  EXPECT_EQ(header_checksums(rec).signed_sum, 256);
  std::memset(rec.header.chksum, '7', sizeof rec.header.chksum);  // never counted
  rec.header.name[0] = '\xff';
  rec.header.name[1] = '\x80';
  rec.header.linkname[0] = 'a';
  const record_sums sums = header_checksums(rec);
  // The byte 0xff counts as 255 or -1 and 0x80 as 128 or -128, which gives 736 unsigned and 224
  // signed.
  EXPECT_EQ(sums.unsigned_sum, 256 + 255 + 128 + 97);
  EXPECT_EQ(sums.signed_sum, 256 - 1 - 128 + 97);
  // Regression: with 256 bytes of 128 or more the signed sum came out wrong.
  for (const std::size_t high_bytes : {255u, 256u, 300u, 504u}) {
    SCOPED_TRACE(high_bytes);
    record many{};
    // Real spaces in the field let the plain loops below add up all 512 bytes without a special
    // case.
    std::memset(many.header.chksum, ' ', sizeof many.header.chksum);
    for (std::size_t i = 0, put = 0; put < high_bytes; ++i) {
      if (i >= 148 && i < 156) continue;
      many.charptr[i] = static_cast<char>(0xc3 + i % 7);
      ++put;
    }
    std::int64_t plain = 0, with_sign = 0;
    for (const char c : many.charptr) {
      plain += static_cast<unsigned char>(c);
      with_sign += static_cast<signed char>(c);
    }
    EXPECT_EQ(header_checksums(many).unsigned_sum, plain);
    EXPECT_EQ(header_checksums(many).signed_sum, with_sign);
  }
}

// Return values seen here: 1 for a header whose checksum matches, 0 for one that does not, 2 for a
// zero record.
TEST_F(Header, ReadsHeadersSummedEitherWayAndZeroRecords) {
  std::string signed_header = raw_header("\xe9t\xe9.txt", '0', "          0 ");
  // Re-sum over signed bytes, as some old writers did.
  signed_header.replace(148, 8, "        ");
  int sum = 0;
  for (const char c : signed_header) sum += static_cast<signed char>(c);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  signed_header.replace(148, 6, chk, 6);
  signed_header[154] = '\0';
  std::string only_checksum(512, '\0');
  // The stored value 01234 does not match the record's real sum of 256, yet the result must be 2
  // and not 0: the emptiness of the other bytes decides.
  only_checksum.replace(148, 8, "  1234\0 ", 8);
  std::string bad = raw_header("bad", '0', "          0 ");
  // Changed after summing, so the record is one higher than its stored checksum and neither way of
  // summing can match.
  bad[0] = 'c';
  open_for_reading(padded(signed_header + bad + only_checksum) + std::string(10240, '\0'));
  EXPECT_EQ(read_header(), 1);
  EXPECT_EQ(current_file_name, "\xe9t\xe9.txt");
  // Marks the header as used; the next read_header then looks at the following record. The sizes
  // are 0, so no data lies between.
  userec(head);
  EXPECT_EQ(read_header(), 0);
  userec(head);
  EXPECT_EQ(read_header(), 2) << "non-zero bytes only in chksum make a zero record";
}

// A blank field reads as -1 in get_octal. Compared without a check for that, it would equal a
// signed sum of -1 and the damaged record would pass as a header.
TEST_F(Header, MalformedChecksumNeverMatchesANegativeSignedSum) {
  // A record whose signed sum is -1 and whose chksum field is blank.
  std::string h(512, '\0');
  h.replace(148, 8, "        ");
  // The field itself counts as 256, so the other bytes must add up to -257. The loop reaches that
  // with -128, -128 and -1 in the first three bytes.
  const int needed = -1 - 256;
  int left = needed;
  for (std::size_t i = 0; left < 0 && i < 512; ++i) {
    if (i >= 148 && i < 156) continue;
    const int take = std::max(left, -128);
    h[i] = static_cast<char>(take);
    left -= take;
  }
  open_for_reading(padded(h));
  EXPECT_EQ(read_header(), 0);
}

// A name needs room for its NUL, so 99 characters fit the 100-byte field and 100 do not. The long
// record's data includes the NUL too: 511 characters fill one record exactly, and 512 need 513
// bytes and so two.
TEST_F(Header, NamesAtTheHundredCharacterEdge) {
  struct Case {
    std::size_t length;
    bool long_record;
    std::size_t data_records;
  };
  const std::vector<Case> cases = {{99, false, 0}, {100, true, 1}, {101, true, 1},
                                   {511, true, 1}, {512, true, 2}, {1500, true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    reset_archive_state();
    std::string name;
    // Cycling letters make a name that is cut or shifted at a record edge differ from the
    // original, which a run of one letter would hide.
    for (std::size_t i = 0; i < c.length; ++i) name += static_cast<char>('a' + i % 26);
    open_for_writing();
    const struct stat st = file_status(0);
    record* const rec = start_header(name.c_str(), st);
    ASSERT_NE(rec, nullptr);
    finish_header(rec);
    const std::string bytes = finish_archive();
    std::size_t at = 0;
    if (c.long_record) {
      EXPECT_EQ(std::string(bytes.data(), 14), std::string("././@LongLink", 14));
      EXPECT_EQ(bytes[156], 'L');
      EXPECT_EQ(from_oct(13, bytes.data() + 124), static_cast<std::int64_t>(c.length + 1));
      EXPECT_EQ(std::string(bytes.data() + 512, c.length + 1), name + '\0');
      // The real header follows the long-name header and its data. For 512 characters that is 512
      // * 3 = 1536.
      at = 512 * (1 + c.data_records);
    }
    // The real header still carries the first 99 characters, so a reader that does not know the
    // long-name record gets a shortened name.
    EXPECT_EQ(std::string(bytes.data() + at), name.substr(0, 99));
    EXPECT_EQ(bytes[at + 99], '\0');
    open_for_reading(bytes);
    ASSERT_EQ(read_header(), 1);
    EXPECT_EQ(current_file_name, name);
  }
}

TEST_F(Header, LongLinkNamesAndPendingNamesServeOneHeader) {
  const std::string target(150, 't');
  const std::string first(120, 'f');
  const std::string second(130, 's');
  open_for_writing();
  ASSERT_TRUE(write_long(first, lf_longname));
  ASSERT_TRUE(write_long(second, lf_longname));  // replaces the first
  ASSERT_TRUE(write_long(target, lf_longlink));
  struct stat st = file_status(0);
  record* rec = start_header("plain", st);
  // These edits must precede finish_header so that the checksum covers them; read_header would
  // otherwise return 0 below.
  rec->header.typeflag = lf_link;
  put_text(rec->header.linkname, target.substr(0, 99));
  (void)put_octal(rec->header.size, 0777);  // a link has no data, whatever size says
  finish_header(rec);
  rec = start_header("next", st);
  finish_header(rec);
  open_for_reading(finish_archive());
  ASSERT_EQ(read_header(), 1);
  EXPECT_EQ(current_file_name, second);
  EXPECT_EQ(current_link_name, target);
  EXPECT_EQ(hstat.st_size, 0);
  userec(head);
  ASSERT_EQ(read_header(), 1);
  // Both pending names were spent on the header before, so this one shows its own short name and
  // no link.
  EXPECT_EQ(current_file_name, "next");
  EXPECT_EQ(current_link_name, "");
}

TEST_F(Header, LongNameCutShortByTheEnd) {
  // Octal 3000 promises 1536 bytes, three records, but only one follows.
  std::string h = raw_header("././@LongLink", 'L', "       3000 ");
  testing::internal::CaptureStderr();
  open_for_reading(h + std::string(512, 'n'));
  EXPECT_EQ(read_header(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kipo: Unexpected EOF on archive file\n");
}

TEST_F(Header, GoldenBytesOfACreatedHeader) {
  f_uname = "tester";
  char group[32];
  dos_findgname(group, 99);
  // The group name is part of the golden bytes and so of the golden checksum; with another name
  // the comparison would mean nothing.
  if (std::string(group) != "DOS----") GTEST_SKIP() << "the DOS attribute table is not in place";
  open_for_writing();
  record* rec = start_header("dir/file.txt", file_status(1234));
  ASSERT_NE(rec, nullptr);
  finish_header(rec);
  const std::string bytes = finish_archive();
  std::string expected(512, '\0');
  expected.replace(0, 12, "dir/file.txt");
  expected.replace(100, 8, "100644 \0", 8);
  // The uid is 0, the gid 99 is octal 143, and the size 1234 is octal 2322.
  expected.replace(108, 8, "     0 \0", 8);
  expected.replace(116, 8, "   143 \0", 8);
  expected.replace(124, 12, "       2322 ");
  expected.replace(136, 12, " 7346545000 ");
  // The record sums to 5070, octal 11716. This field ends in NUL then space, the reverse of the
  // 8-byte number fields.
  expected.replace(148, 8, " 11716\0 ", 8);
  expected[156] = '0';
  expected.replace(257, 8, "ustar  \0", 8);
  expected.replace(265, 6, "tester");
  expected.replace(297, 7, "DOS----");
  EXPECT_EQ(bytes.substr(0, 512), expected);
  EXPECT_EQ(bytes.size(), 10240u);
  EXPECT_EQ(bytes.substr(512), std::string(10240 - 512, '\0'));
}

TEST_F(Header, OldFormatWritesPermissionsOnlyAndNoMagic) {
  f_oldarch = 1;
  open_for_writing();
  finish_header(start_header("f", file_status(0)));
  const std::string bytes = finish_archive();
  EXPECT_EQ(bytes.substr(100, 8), std::string("   644 \0", 8));
  EXPECT_EQ(bytes[156], '\0');
  // The 72 bytes are the magic and version (8), the user name (32) and the group name (32).
  EXPECT_EQ(bytes.substr(257, 72), std::string(72, '\0'));
}

// The first name that loses something decides which notice appears; later names are stripped
// silently, even when they lose the other kind of prefix. With f_absolute_paths set, names are
// stored as given.
TEST_F(Header, DrivesAndLeadingSlashesAreStrippedWithOneNotice) {
  struct Case {
    int absolute;
    std::vector<std::string> names;
    std::vector<std::string> stored;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {0,
       {"c:/x", "//y", "z"},
       {"x", "y", "z"},
       "kipo: Removing drive spec from names in the archive\n"},
      {0,
       {"///abs", "d:rel"},
       {"abs", "rel"},
       "kipo: Removing leading / from absolute path names in the archive.\n"},
      {1, {"c:/x", "/y"}, {"c:/x", "/y"}, ""},
  };
  for (const Case& c : cases) {
    reset_archive_state();
    f_absolute_paths = c.absolute;
    open_for_writing();
    testing::internal::CaptureStderr();
    for (const std::string& name : c.names)
      finish_header(start_header(name.c_str(), file_status(0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice);
    const std::string bytes = finish_archive();
    // The files are empty, so their headers sit in consecutive records.
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      EXPECT_EQ(std::string(bytes.data() + 512 * i), c.stored[i]);
  }
}

// The old format has digits only; the default format stores these values
// in base 256 (test_numbers.cpp).
TEST_F(Header, OldFormatRefusesValuesThatDoNotFitAndWritesNothing) {
  struct Case {
    struct stat st;
    const char* message;
  };
  struct stat huge = file_status(077777777777 + 1);
  struct stat before_1970 = file_status(0, -1);
  struct stat big_uid = file_status(0);
  big_uid.st_uid = 01000000;
  const std::vector<Case> cases = {
      {huge, "kipo: f: size 8589934592 does not fit in the archive header; not dumped\n"},
      {before_1970,
       "kipo: f: modification time -1 does not fit in the archive header; not dumped\n"},
      {big_uid, "kipo: f: user id 262144 does not fit in the archive header; not dumped\n"},
  };
  for (const Case& c : cases) {
    reset_archive_state();
    f_oldarch = 1;
    open_for_writing();
    testing::internal::CaptureStderr();
    const std::string long_name = std::string(200, 'x');
    EXPECT_EQ(start_header("f", c.st), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // ar_record is still at the start of the block, so the refused file leaves no half-written
    // entry for readers to trip over.
    EXPECT_EQ(ar_record, ar_block) << "no record taken";
    testing::internal::CaptureStderr();
    // A 200-character name would need a long-name record first. The values must be checked before
    // that is written, or the stray name would attach itself to the next file's header.
    EXPECT_EQ(start_header(long_name.c_str(), c.st), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ar_record, ar_block) << "no long-name record before a refused header";
  }
  // The largest size that fits is taken.
  reset_archive_state();
  f_oldarch = 1;
  open_for_writing();
  EXPECT_NE(start_header("f", file_status(077777777777)), nullptr);
}

// With the "ustar  " magic the numeric owner is taken only when want_owner is set; the other two
// formats take it regardless.
TEST_F(Header, DecodesOldAndNewFormats) {
  struct Case {
    std::string magic;
    char type;
    int want_owner;
    int standard;
    uid_t uid;
    dev_t rdev;
  };
  const std::vector<Case> cases = {
      {std::string(8, '\0'), '\0', 0, 0, 012, 0},  // old format: owner always
      {std::string("ustar\0"
                   "00",
                   8),
       '0', 0, 1, 012, 0},  // the later standard: owner names, owner ids always
      {std::string("ustar  \0", 8), '0', 0, 1, 777, 0},  // listing keeps the owner
      {std::string("ustar  \0", 8), '0', 1, 1, 012, 0},
      {std::string("ustar  \0", 8), '3', 1, 1, 012, 3 * 256 + 1},
  };
  for (const Case& c : cases) {
    std::string bytes = raw_header("dev", c.type, "          0 ", c.magic);
    // This makes the checksum stale, which does not matter here because the record goes straight
    // to decode_header and not through read_header.
    bytes.replace(329, 8, "     3 \0", 8);
    bytes.replace(337, 8, "     1 \0", 8);
    record rec;
    std::memcpy(&rec, bytes.data(), 512);
    struct stat st {};
    // Marker values: a uid still 777 after the call was left alone, while 012 came from the
    // header.
    st.st_uid = 777;
    st.st_rdev = 99;
    int standard = -1;
    decode_header(&rec, &st, &standard, c.want_owner);
    EXPECT_EQ(standard, c.standard);
    // The header says 100644, so decoding keeps the permissions and drops the file type bits.
    EXPECT_EQ(st.st_mode, 0644u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_uid, c.uid);
    // The device number is checked for the old format, where it becomes 0, and for type '3', where
    // major 3 and minor 1 give 3 * 256 + 1 = 769.
    if (c.standard == 0 || c.type == '3') {
      EXPECT_EQ(st.st_rdev, c.rdev);
    }
  }
}

// Octal 1274 is 700, the length of the data. An all-NUL magic must not stop read_header from
// accepting the record, since the checksum decides.
TEST_F(Header, OldStyleHeadersReadWithoutMagic) {
  const std::string data(700, 'd');
  const std::string bytes =
      padded(raw_header("old.txt", '\0', "       1274 ") + data) + std::string(1024, '\0');
  open_for_reading(padded(bytes));
  ASSERT_EQ(read_header(), 1);
  EXPECT_EQ(current_file_name, "old.txt");
  EXPECT_EQ(hstat.st_size, 700);
  decode_header(head, &hstat, &head_standard, 0);
  EXPECT_EQ(head_standard, 0);
  EXPECT_EQ(hstat.st_uid, 012u);
  EXPECT_EQ(hstat.st_gid, 034u);
}

TEST_F(Header, EndOfArchiveZeroesTheRestOfTheBlock) {
  // Four records make a block of 2048 bytes. The header takes the first, which leaves 1536 bytes
  // for the end of the archive to clear.
  set_blocking(4);
  open_for_writing();
  finish_header(start_header("a", file_status(0)));
  ar_block[2].charptr[0] = 'x';  // stale bytes in the block must not survive
  const std::string bytes = finish_archive();
  ASSERT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(bytes.substr(512), std::string(1536, '\0'));
}

TEST_F(Header, VolumeLabelIsAZeroedRecordWithNameTimeAndType) {
  f_volhdr = "backup";
  open_for_writing();
  // No file is added, so the first record can only be the label that opening the archive wrote.
  const std::string bytes = finish_archive();
  EXPECT_EQ(std::string(bytes.data()), "backup");
  EXPECT_EQ(bytes[156], 'V');
  // Bytes 100 to 135 hold mode, uid, gid and size (8 + 8 + 8 + 12); the time follows at 136 and is
  // the one number set besides the checksum.
  EXPECT_EQ(bytes.substr(100, 36), std::string(36, '\0')) << "no mode, owner or size";
  EXPECT_GT(from_oct(13, bytes.data() + 136), 0);
  EXPECT_EQ(bytes.substr(257, 8), std::string(8, '\0')) << "no magic";
}
