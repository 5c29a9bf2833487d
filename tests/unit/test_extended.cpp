// The parsers of what other archivers write: numeric fields in octal or base
// 256 at the edges of 64 bits, the decimal numbers and times of extended
// records, and the records themselves (lengths, keys, values, malformed
// records and where parsing stops).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "archive/extended.h"
#include "archive/tar_header.h"

using namespace kipo;

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

struct number_case {
  std::string field;  // the whole field, 8 or 12 bytes
  std::optional<std::int64_t> value;
};

// One record "LENGTH KEY=VALUE\n", its length counting its own digits.
std::string record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string base256(std::vector<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A 12-byte base-256 field: first, then the value's 8 bytes big-endian
// behind fill bytes.
std::string wide(unsigned char first, unsigned char fill, std::uint64_t value) {
  std::string f(1, static_cast<char>(first));
  f.append(3, static_cast<char>(fill));
  for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((value >> shift) & 0xff);
  return f;
}

TEST(NumberField, ReadsOctalAndBase256AtTheEdges) {
  const std::vector<number_case> cases = {
      {std::string("0000644\0", 8), 0644},
      {std::string("    644 ", 8), 0644},
      {std::string("77777777777\0", 12), 077777777777},
      {std::string("77777777777 ", 12), 077777777777},
      {std::string(12, ' '), std::nullopt},  // blank
      {std::string(12, '\0'), 0},            // empty, as old writers leave fields
      {std::string("12z\0\0\0\0\0\0\0\0\0", 12), std::nullopt},
      {std::string("0000009\0", 8), std::nullopt},  // no octal digit
      {base256({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), 5},
      {base256({0x80, 0, 0, 0, 0, 0, 0, 0}), 0},
      {base256({0x80, 0, 0, 0, 0, 0, 0x12, 0x34}), 0x1234},
      {base256({0x80, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 1}), (std::int64_t{2} << 56) + 1},
      {base256({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -1},
      {base256({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xae, 0x80}), -86400},
      {base256({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -1},
      {wide(0x80, 0, static_cast<std::uint64_t>(max64)), max64},
      {wide(0xff, 0xff, static_cast<std::uint64_t>(min64)), min64},
      // One bit beyond 64, either way.
      {wide(0x80, 0, static_cast<std::uint64_t>(max64) + 1), std::nullopt},
      {wide(0x80, 1, 0), std::nullopt},
      {wide(0xff, 0xff, static_cast<std::uint64_t>(max64)), std::nullopt},
      {wide(0xff, 0xfe, 0), std::nullopt},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.field));
    EXPECT_EQ(from_number(c.field.data(), c.field.size()), c.value);
  }
}

TEST(NumberField, NeverReadsBeyondTheField) {
  // The byte after an 8-byte field of digits belongs to the next field.
  const std::string fields = std::string("00006441", 8) + "7";
  EXPECT_EQ(from_number(fields.data(), 8), 06441);
}

TEST(ExtendedNumbers, DecimalsAndTimes) {
  EXPECT_EQ(parse_decimal("0"), 0);
  EXPECT_EQ(parse_decimal("9223372036854775807"), max64);
  EXPECT_EQ(parse_decimal("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "-1", "+1", "1 ", " 1", "1x", "0x10", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_decimal(bad), std::nullopt);
  }
  struct time_case {
    const char* text;
    std::optional<std::pair<long long, long>> time;  // seconds, nanoseconds
  };
  const std::vector<time_case> times = {
      {"1234567890", std::pair{1234567890LL, 0L}},
      {"1234567890.25", std::pair{1234567890LL, 250000000L}},
      {"1.", std::pair{1LL, 0L}},
      {"1.123456789999", std::pair{1LL, 123456789L}},  // digits past the ninth dropped
      {"-86400", std::pair{-86400LL, 0L}},
      {"-1.25", std::pair{-2LL, 750000000L}},
      {"12x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.5x", std::nullopt},
      {".5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const time_case& c : times) {
    SCOPED_TRACE(c.text);
    const std::optional<timespec> t = parse_time(c.text);
    ASSERT_EQ(t.has_value(), c.time.has_value());
    if (t) {
      EXPECT_EQ(t->tv_sec, c.time->first);
      EXPECT_EQ(t->tv_nsec, c.time->second);
    }
  }
}

TEST(ExtendedRecords, EveryKeyAndRecordsOfAnyLength) {
  const std::string path(600, 'p');
  const std::string text = record("path", "a/b/cde") + record("linkpath", "t") +
                           record("size", "123") + record("mtime", "1000.5") +
                           record("uid", "3000") + record("gid", "4000") + record("uname", "xu") +
                           record("gname", "xg") + record("comment", "passed over=x") +
                           record("path", path);
  ASSERT_EQ(text.substr(text.size() - path.size() - 10, 10), "610 path=p");
  extended_values v;
  const extended_parse parsed = parse_extended_records(text + std::string(100, '\0'), v);
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(v.path, path);  // the later record stands
  EXPECT_EQ(v.linkpath, "t");
  EXPECT_EQ(v.size, 123);
  ASSERT_TRUE(v.mtime);
  EXPECT_EQ(v.mtime->tv_sec, 1000);
  EXPECT_EQ(v.mtime->tv_nsec, 500000000);
  EXPECT_EQ(v.uid, 3000);
  EXPECT_EQ(v.gid, 4000);
  EXPECT_EQ(v.uname, "xu");
  EXPECT_EQ(v.gname, "xg");
  EXPECT_FALSE(v.size_unreadable);
}

TEST(ExtendedRecords, ValuesThatAreNoValue) {
  extended_values v;
  v.uid = 7;
  v.path = "kept";
  // A uid or time that is no number leaves the value; an empty value
  // removes it; a size that is no number marks the size unreadable.
  EXPECT_TRUE(parse_extended_records(record("uid", "12x") + record("mtime", "12x") +
                                         record("path", "") + record("size", "-5"),
                                     v)
                  .ok);
  EXPECT_EQ(v.uid, 7);
  EXPECT_FALSE(v.mtime);
  EXPECT_FALSE(v.path);
  EXPECT_FALSE(v.size);
  EXPECT_TRUE(v.size_unreadable);
}

TEST(ExtendedRecords, MalformedRecordsStopTheParse) {
  struct bad_case {
    std::string text;
    std::size_t at;  // the offset of the malformed record
  };
  const std::vector<bad_case> cases = {
      {"abc path=x\n", 0},  // length not a number
      {"10path=abc\n", 0},  // no space after the length
      {"11 uname=u\n"
       "12 pathzzz\n",
       11},                   // no "="
      {"99 path=zz\n", 0},    // runs past the data
      {"10 path=zz\n", 0},    // does not end in a newline
      {"3 \n", 0},            // no key at all
      {"12 path=z\0z\n", 0},  // a NUL in the value
      {"11 uid=100\n"
       "x",
       11},  // garbage after the last record
      {"99999999999999999999 path=x\n", 0},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    extended_values v;
    const extended_parse parsed = parse_extended_records(c.text, v);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.bad_at, c.at);
  }
  extended_values v;
  EXPECT_TRUE(parse_extended_records("", v).ok);
  EXPECT_TRUE(parse_extended_records(std::string(512, '\0'), v).ok);
  EXPECT_TRUE(parse_extended_records("6 k=v\n", v).ok);  // the shortest record with a key
}

}  // namespace
