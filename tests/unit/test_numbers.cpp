// Numbers of the default format that the octal digits of their field
// cannot hold: seven digits in an 8-byte field, then base 256 (0x80 and the
// value big-endian, 0xFF and the two's complement for a negative value), at
// the edges of each form; and the headers start_header writes with them,
// while the old format still refuses them (test_header.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive_support.h"
#include "core/tar.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// A field's bytes from their hexadecimal text.
std::string bytes_of(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2)
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

struct Case {
  std::int64_t value;
  std::string expected;  // empty: refused, field untouched
};

template <std::size_t N>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    struct {
      char numeric[N];
      char next;
    } field;
    std::memset(&field, 'x', sizeof field);
    const bool written = put_number(field.numeric, c.value);
    EXPECT_EQ(written, !c.expected.empty());
    EXPECT_EQ(std::string(field.numeric, N), c.expected.empty() ? std::string(N, 'x') : c.expected);
    EXPECT_EQ(field.next, 'x') << "the next field touched";
  }
}

TEST(DefaultFormatNumber, EightByteFieldsAtEachEdge) {
  check_cases<8>({
      {0777777, std::string("777777 x", 8)},  // the octal form leaves its NUL to the record
      {01000000, std::string("1000000\0", 8)},
      {07777777, std::string("7777777\0", 8)},
      {010000000, bytes_of("8000000000200000")},
      {4294967295, bytes_of("80000000ffffffff")},
      {(std::int64_t{1} << 56) - 1, bytes_of("80ffffffffffffff")},
      {std::int64_t{1} << 56, ""},
      {-1, bytes_of("ffffffffffffffff")},
      {-(std::int64_t{1} << 56), bytes_of("ff00000000000000")},
      {-(std::int64_t{1} << 56) - 1, ""},
  });
}

TEST(DefaultFormatNumber, TwelveByteFieldsAtEachEdge) {
  check_cases<12>({
      {077777777777, "77777777777 "},
      {0100000000000, bytes_of("800000000000000200000000")},  // 8 GiB
      {0100000000001, bytes_of("800000000000000200000001")},
      {INT64_MAX, bytes_of("800000007fffffffffffffff")},
      {-1, bytes_of("ffffffffffffffffffffffff")},
      {-1000000000, bytes_of("ffffffffffffffffc4653600")},
      {INT64_MIN, bytes_of("ffffffff8000000000000000")},
  });
}

class Numbers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    f_uname = "tester";
    set_archive_name(dir.file("a.tar"));
    open_archive(ar_mode_write);
  }
  void TearDown() override { reset_archive_state(); }
  // Ends the archive; its first record.
  std::string first_record() {
    write_eot();
    close_archive();
    return read_file(dir.file("a.tar")).substr(0, recordsize);
  }
  TempDir dir;
};

struct stat status_with(std::int64_t size, std::int64_t mtime, uid_t uid, gid_t gid) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  st.st_mtime = mtime;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

TEST_F(Numbers, HeaderStoresWhatDigitsCannotHoldAndSumsItsBytes) {
  f_orvdump = 1;  // atime and ctime are stored too
  struct stat st = status_with(0100000000001, -1, 07777777, 010000000);
  st.st_atime = INT64_C(1) << 40;
  st.st_ctime = -2;
  testing::internal::CaptureStderr();
  record* const rec = start_header("f", st);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(rec, nullptr);
  finish_header(rec);
  const std::string h = first_record();
  EXPECT_EQ(h.substr(108, 8), std::string("7777777\0", 8));
  EXPECT_EQ(h.substr(116, 8), bytes_of("8000000000200000"));
  EXPECT_EQ(h.substr(124, 12), bytes_of("800000000000000200000001"));
  EXPECT_EQ(h.substr(136, 12), bytes_of("ffffffffffffffffffffffff"));
  EXPECT_EQ(h.substr(345, 12), bytes_of("800000000000010000000000"));
  EXPECT_EQ(h.substr(357, 12), bytes_of("fffffffffffffffffffffffe"));
  // The checksum counts the bytes of 128 and more as unsigned.
  std::string summed = h;
  summed.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : summed)
    sum += static_cast<unsigned char>(c);
  char expected[9];
  std::snprintf(expected, sizeof expected, "%6o", sum);
  EXPECT_EQ(h.substr(148, 8), std::string(expected) + std::string("\0 ", 2));
}

TEST_F(Numbers, ValuesThatFitKeepTheirOctalBytes) {
  // The largest of each field that the digits hold, as the old format and
  // every earlier archive wrote them.
  record* const rec = start_header("f", status_with(077777777777, 077777777777, 0777777, 0777777));
  ASSERT_NE(rec, nullptr);
  finish_header(rec);
  const std::string h = first_record();
  EXPECT_EQ(h.substr(108, 16), std::string("777777 \0" "777777 \0", 16));
  EXPECT_EQ(h.substr(124, 24), "77777777777 77777777777 ");
}

}  // namespace
