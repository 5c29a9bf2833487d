// The volume change of the record buffer over the driver set of
// volume_devices.h, without files: the header records placed in front of
// the block that did not fit (each of the four combinations of -V and a
// member in transfer), the records they push into the next block, what is
// in transfer at the start of those records when the next volume is full at
// once (the member that was cut, less what went; nothing; another member),
// a block too small for its headers, a failed close, and the same archives
// read back across their volumes. The archive is made of stand-in headers
// (records tagged "H:name") and members whose every record is tagged
// "name@offset", so a record out of place shows at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/volume.h"
#include "archive_support.h"
#include "core/tar.h"
#include "volume_devices.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// One piece of a test archive: a stand-in header (records 0) or a member
// of that many records.
struct item {
  std::string name;
  int records;
};
using layout = std::vector<item>;

void set_names(const std::vector<std::string>& names) {
  static std::vector<std::string> kept;  // alive for ar_files
  kept = names;
  ar_files.clear();
  for (const std::string& n : kept) ar_files.push_back(n.c_str());
  n_ar_files = static_cast<int>(ar_files.size());
  cur_ar_file = 0;
}

std::string tag_of(const char* rec) { return std::string(rec, strnlen(rec, 64)); }

void write_layout(const layout& items) {
  for (const item& it : items) {
    if (it.records == 0) {
      record* const rec = findrec();
      std::memset(rec, 0, sizeof *rec);
      std::snprintf(rec->charptr, 64, "H:%s", it.name.c_str());
      userec(rec);
      continue;
    }
    const std::int64_t size = std::int64_t{it.records} * 512;
    const member_in_transfer guard(it.name.c_str(), size);
    archive_pieces pieces(size);
    for (std::int64_t offset = 0; char* data = pieces.next(512); offset += 512) {
      std::memset(data, 0, 512);
      std::snprintf(data, 64, "%s@%lld", it.name.c_str(), static_cast<long long>(offset));
    }
  }
  write_eot();
}

// Reads the layout back as the operations would, the tags of its records in
// order.
std::vector<std::string> read_layout(const layout& items) {
  std::vector<std::string> tags;
  if (f_volhdr) {
    record* const label = findrec();
    tags.push_back(get_text(label->header.name));
    userec(label);
  }
  for (const item& it : items) {
    if (it.records == 0) {
      record* const rec = findrec();
      if (!rec) return tags;
      tags.push_back(tag_of(rec->charptr));
      userec(rec);
      continue;
    }
    const std::int64_t size = std::int64_t{it.records} * 512;
    const member_in_transfer guard(it.name.c_str(), size);
    archive_pieces pieces(size);
    while (char* data = pieces.next(512)) tags.push_back(tag_of(data));
  }
  return tags;
}

// The tags of the records of bytes, from record first on.
std::vector<std::string> tags_of(const std::string& bytes, std::size_t first = 0) {
  std::vector<std::string> tags;
  for (std::size_t at = first * 512; at + 512 <= bytes.size(); at += 512) {
    const record* rec = reinterpret_cast<const record*>(bytes.data() + at);
    tags.push_back(rec->header.typeflag == lf_volhdr ? get_text(rec->header.name)
                                                     : tag_of(rec->charptr));
  }
  return tags;
}

// Without the zero records that end the archive (the volumes end their
// last block where a single volume ends its own).
std::vector<std::string> trimmed(std::vector<std::string> tags) {
  while (!tags.empty() && tags.back().empty()) tags.pop_back();
  return tags;
}

const record& record_at(const std::string& bytes, std::size_t index) {
  return *reinterpret_cast<const record*>(bytes.data() + index * 512);
}

// The header records at the start of a volume: a label, a continuation.
int headers_at_start(const std::string& bytes) {
  int n = 0;
  while (static_cast<std::size_t>(n + 1) * 512 <= bytes.size() && n < 2) {
    const char type = record_at(bytes, static_cast<std::size_t>(n)).header.typeflag;
    if (type != lf_volhdr && type != lf_multivol) break;
    ++n;
  }
  return n;
}

bool checksum_holds(const record& rec) {
  return get_octal(rec.header.chksum) == header_checksums(rec).unsigned_sum;
}

class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    use_test_volumes();
    f_multivol = 1;
  }
  void TearDown() override { reset_archive_state(); }

  // Writes items to the named volumes; returns the volumes' bytes.
  void write_volumes(const layout& items, const std::vector<std::string>& names) {
    set_names(names);
    open_archive(ar_mode_write);
    write_layout(items);
    close_archive();
  }

  // The same archive on one volume with room for all of it.
  std::vector<std::string> one_volume_tags(const layout& items) {
    const int saved = blocking;
    write_volumes(items, {"vol:single"});
    set_blocking(saved);
    const std::vector<std::string> tags = trimmed(tags_of(volume("single").bytes));
    test_volumes.erase("single");
    reset_for_next_run();
    return tags;
  }

  void reset_for_next_run() {
    const int b = blocking;
    const char* const label = f_volhdr;
    reset_archive_state();
    use_test_volumes_keeping();
    f_multivol = 1;
    f_volhdr = label;
    set_blocking(b);
  }

  // Keeps the volumes written so far; registers the rule again.
  static void use_test_volumes_keeping() { add_name_rule(is_test_volume, &test_volume_devices); }

  // The tags of the volumes in turn, each without its header records.
  static std::vector<std::string> joined_tags(const std::vector<std::string>& names) {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& bytes = volume(names[i]).bytes;
      // The first volume's label is the archive's own.
      const std::size_t skip = i == 0 ? 0 : static_cast<std::size_t>(headers_at_start(bytes));
      const std::vector<std::string> part = tags_of(bytes, skip);
      tags.insert(tags.end(), part.begin(), part.end());
    }
    return trimmed(tags);
  }
};

// Checks the continuation header at index of bytes: it names member, and
// the record after the headers is the member's record at its offset.
void expect_continuation(const std::string& bytes, std::size_t index, const std::string& member) {
  const record& m = record_at(bytes, index);
  ASSERT_EQ(m.header.typeflag, lf_multivol);
  EXPECT_EQ(get_text(m.header.name), member);
  EXPECT_TRUE(checksum_holds(m));
  const std::int64_t offset = get_octal(m.header.continuation_offset);
  const std::int64_t size = get_octal(m.header.size);
  EXPECT_EQ(tag_of(record_at(bytes, index + 1).charptr), member + "@" + std::to_string(offset));
  EXPECT_EQ((offset + size) % 512, 0);
}

struct header_case {
  const char* what;
  bool label;
  bool member_cut;
  int headers;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.what; }

class HeaderCount : public Volumes, public ::testing::WithParamInterface<header_case> {};

// Blocking 5; the first volume takes one block. The member x either runs
// on through the second block or ends with the first.
TEST_P(HeaderCount, HeadersGoInFrontOfTheBlockThatDidNotFit) {
  const header_case c = GetParam();
  set_blocking(5);
  if (c.label) f_volhdr = "lab";
  const int x_in_first = c.label ? 3 : 4;
  const layout items = {{"x", 0}, {"dir/x", c.member_cut ? 12 : x_in_first}, {"y", 0}, {"y", 6}};
  const std::vector<std::string> single = one_volume_tags(items);
  volume("a").full_at_write = 2;
  write_volumes(items, {"vol:a", "vol:b"});
  const std::string& a = volume("a").bytes;
  const std::string& b = volume("b").bytes;
  EXPECT_EQ(a.size(), 5u * 512);
  ASSERT_EQ(headers_at_start(b), c.headers);
  if (c.label) {
    EXPECT_EQ(get_text(record_at(b, 0).header.name), "lab Volume 2");
    EXPECT_TRUE(checksum_holds(record_at(b, 0)));
  }
  if (c.member_cut) {
    expect_continuation(b, c.label ? 1 : 0, "dir/x");
    const record& m = record_at(b, c.label ? 1 : 0);
    EXPECT_EQ(get_octal(m.header.size), (12 - x_in_first) * 512);
    EXPECT_EQ(get_octal(m.header.continuation_offset), x_in_first * 512);
  }
  // Whole blocks, and the archive's records all there in their order.
  EXPECT_EQ(b.size() % (5 * 512), 0u);
  EXPECT_EQ(joined_tags({"a", "b"}), single);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderCount,
                         ::testing::Values(header_case{"none", false, false, 0},
                                           header_case{"label", true, false, 1},
                                           header_case{"continuation", false, true, 1},
                                           header_case{"both", true, true, 2}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Volumes, ChangeAtAMemberBoundaryWithoutLabelStartsWithTheBlockUnchanged) {
  set_blocking(4);
  const layout items = {{"x", 0}, {"x", 3}, {"y", 0}, {"y", 7}};
  volume("a").full_at_write = 2;
  write_volumes(items, {"vol:a", "vol:b"});
  const std::vector<std::string> b = tags_of(volume("b").bytes);
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(b.begin(), b.begin() + 4),
            (std::vector<std::string>{"H:y", "y@0", "y@512", "y@1024"}));
}

struct backtoback_case {
  const char* what;
  layout items;
  int headers_on_c;
  const char* continued_on_c;  // member of the continuation on vol:c, or ""
};

void PrintTo(const backtoback_case& c, std::ostream* os) { *os << c.what; }

class BackToBack : public Volumes, public ::testing::WithParamInterface<backtoback_case> {};

// Blocking 5 with -V: the second volume takes only the block of its own
// change, so the records pushed out of it open the third volume. The
// member at their start is the cut one less its records now written, none
// (a header starts them), or the member that began inside the block.
TEST_P(BackToBack, ContinuationOffsetsAddUpOverOneBlockVolumes) {
  const backtoback_case& c = GetParam();
  set_blocking(5);
  f_volhdr = "lab";
  const std::vector<std::string> single = one_volume_tags(c.items);
  volume("a").full_at_write = 2;
  volume("b").full_at_write = 2;
  write_volumes(c.items, {"vol:a", "vol:b", "vol:c"});
  const std::string& b = volume("b").bytes;
  const std::string& cv = volume("c").bytes;
  EXPECT_EQ(b.size(), 5u * 512);
  expect_continuation(b, 1, "x");
  EXPECT_EQ(headers_at_start(cv), c.headers_on_c);
  EXPECT_EQ(get_text(record_at(cv, 0).header.name), "lab Volume 3");
  if (*c.continued_on_c) expect_continuation(cv, 1, c.continued_on_c);
  EXPECT_EQ(joined_tags({"a", "b", "c"}), single);

  // And read back across the three volumes, in order.
  reset_for_next_run();
  set_names({"vol:a", "vol:b", "vol:c"});
  open_archive(ar_mode_read);
  EXPECT_EQ(read_layout(c.items), single);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackToBack,
    ::testing::Values(
        // [L H:x x0 x1 x2] [x3..x7] on a; b: [L M x3 x4 x5], x6 x7 pushed on.
        backtoback_case{"the_cut_member_runs_on", {{"x", 0}, {"x", 20}}, 2, "x"},
        // Block 2 [x3 x4 x5 H:y y0]: b takes x3..x5, H:y opens c.
        backtoback_case{"a_header_starts_them", {{"x", 0}, {"x", 6}, {"y", 0}, {"y", 9}}, 1, ""},
        // Block 2 [x3 x4 H:y y0 y1]: y0 y1 open c, y in transfer from 0.
        backtoback_case{
            "another_member_runs_into_them", {{"x", 0}, {"x", 5}, {"y", 0}, {"y", 10}}, 2, "y"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Volumes, BlockOfOneRecordTakesLabelAndContinuationInBlocksOfTheirOwn) {
  set_blocking(1);
  f_volhdr = "lab";
  const layout items = {{"x", 0}, {"x", 6}};
  const std::vector<std::string> single = one_volume_tags(items);
  volume("a").full_at_write = 4;  // label, H:x, x0
  write_volumes(items, {"vol:a", "vol:b"});
  const std::string& b = volume("b").bytes;
  ASSERT_EQ(headers_at_start(b), 2);
  expect_continuation(b, 1, "x");
  EXPECT_EQ(get_octal(record_at(b, 1).header.continuation_offset), 512);
  EXPECT_EQ(joined_tags({"a", "b"}), single);
}

TEST_F(Volumes, VolumesHoldingOnlyTheirHeadersAreRefused) {
  set_blocking(2);
  f_volhdr = "lab";
  volume("a").full_at_write = 2;
  volume("b").full_at_write = 2;
  set_names({"vol:a", "vol:b", "vol:c"});
  EXPECT_EXIT(
      {
        open_archive(ar_mode_write);
        write_layout({{"x", 0}, {"x", 20}});
        close_archive();
      },
      ::testing::ExitedWithCode(3),
      "^kipo: vol:b has room for the volume headers only; the volumes are too small for "
      "blocking factor 2\n$");
}

TEST_F(Volumes, ShortWriteAtTheEndOfTheMediumAlsoChangesTheVolume) {
  set_blocking(4);
  volume("a").full_at_write = 3;
  volume("a").full_count = 1000;
  const layout items = {{"x", 0}, {"x", 15}};
  write_volumes(items, {"vol:a", "vol:b"});
  EXPECT_EQ(headers_at_start(volume("b").bytes), 1);
  expect_continuation(volume("b").bytes, 0, "x");
  EXPECT_EQ(get_octal(record_at(volume("b").bytes, 0).header.continuation_offset), 7 * 512);
}

TEST_F(Volumes, FirstBlockOfTheNewVolumeMustGoWhole) {
  set_blocking(4);
  set_names({"vol:a", "vol:b"});
  EXPECT_EXIT(
      {
        open_archive(ar_mode_write);
        volume("a").full_at_write = 2;
        volume("b").full_at_write = 1;  // the new volume's first block fails too
        write_layout({{"x", 0}, {"x", 15}});
      },
      ::testing::ExitedWithCode(3), "^kipo: can't write to vol:b : No space left on device\n$");
}

TEST_F(Volumes, FailedCloseOfAVolumeIsAWarningAndTheRunGoesOn) {
  set_blocking(4);
  volume("a").full_at_write = 2;
  volume("a").close_fails = true;
  ::testing::internal::CaptureStderr();
  write_volumes({{"x", 0}, {"x", 9}}, {"vol:a", "vol:b"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kipo: Warning: can't close vol:a(55,-1) : Input/output error\n");
  expect_continuation(volume("b").bytes, 0, "x");
}

// Reading: the end of a volume is a read of nothing, or a short one.
TEST_F(Volumes, ShortReadOrEndOfDataGoesOnOnTheNextVolume) {
  set_blocking(4);
  const layout items = {{"x", 0}, {"x", 14}, {"y", 0}, {"y", 3}};
  const std::vector<std::string> single = one_volume_tags(items);
  volume("a").full_at_write = 3;
  write_volumes(items, {"vol:a", "vol:b"});
  for (const long short_count : {0L, 1536L}) {
    reset_for_next_run();
    // The read after the volume's data is cut short; what it brings is no
    // block of the archive.
    volume("a").bytes.append(2048, 'J');
    volume("a").end_at_read = 3;
    volume("a").end_count = short_count;
    volume("a").reads = volume("b").reads = 0;
    set_names({"vol:a", "vol:b"});
    open_archive(ar_mode_read);
    EXPECT_EQ(read_layout(items), single) << short_count;
    close_archive();
    volume("a").bytes.resize(volume("a").bytes.size() - 2048);
  }
}

TEST_F(Volumes, VolumeNumbersRiseWithEachChange) {
  set_blocking(4);
  volume("a").full_at_write = 2;
  volume("b").full_at_write = 2;
  write_volumes({{"x", 0}, {"x", 20}}, {"vol:a", "vol:b", "vol:c"});
  EXPECT_EQ(global_volume_number, 3);
  EXPECT_EQ(label_volume_number, 3);
  EXPECT_EQ(cur_ar_file, 2);
  EXPECT_EQ(names_cycled, 0);
}

}  // namespace

namespace {

TEST_F(Volumes, LabelThatOutgrowsTheNameFieldIsRefusedBeforeItsVolume) {
  set_blocking(4);
  static const std::string text(90, 'L');  // " Volume 9" fits, " Volume 10" does not
  f_volhdr = text.c_str();
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i) {
    names.push_back("vol:" + std::to_string(i));
    volume(std::to_string(i)).full_at_write = 2;
  }
  set_names(names);
  EXPECT_EXIT(
      {
        open_archive(ar_mode_write);
        write_layout({{"x", 0}, {"x", 100}});
      },
      ::testing::ExitedWithCode(3),
      "^kipo: volume label \"L{90} Volume 10\" is longer than 99 characters\n$");
}

// A member too large for the octal digits, cut at a volume end: the
// continuation header holds its sizes in base 256, as the member's own
// header does; the old format refuses it instead of writing the sizes cut.
void write_part_of_a_huge_member() {
  constexpr std::int64_t huge = std::int64_t{9} << 30;
  open_archive(ar_mode_write);
  const member_in_transfer guard("huge", huge);
  archive_pieces pieces(huge);
  for (int i = 0; i < 12; ++i) std::memset(pieces.next(512), 'h', 512);
}

TEST_F(Volumes, ContinuationOfAMemberBeyondTheOctalDigitsIsInBase256) {
  set_blocking(4);
  volume("a").full_at_write = 2;
  set_names({"vol:a", "vol:b"});
  write_part_of_a_huge_member();
  const record& m = record_at(volume("b").bytes, 0);
  ASSERT_EQ(m.header.typeflag, lf_multivol);
  EXPECT_TRUE(checksum_holds(m));
  EXPECT_EQ(static_cast<unsigned char>(m.header.size[0]), 0x80);
  EXPECT_EQ(get_number(m.header.continuation_offset), 4 * 512);
  EXPECT_EQ(get_number(m.header.size), (std::int64_t{9} << 30) - 4 * 512);
}

TEST_F(Volumes, OldFormatRefusesAContinuationBeyondTheOctalDigits) {
  set_blocking(4);
  f_oldarch = 1;
  volume("a").full_at_write = 2;
  set_names({"vol:a", "vol:b"});
  EXPECT_EXIT(write_part_of_a_huge_member(), ::testing::ExitedWithCode(3),
              "^kipo: huge is too large for a continuation header\n$");
}

}  // namespace
