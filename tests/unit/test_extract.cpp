// Extraction helpers that the end-to-end tests reach only indirectly: the
// ".." rule, the reach of a symbolic link's target, the making of missing parent directories, and the sparse map
// read from a header and its extended records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/buffer.h"
#include "archive/extract.h"
#include "archive/header.h"
#include "archive/sparse.h"
#include "archive_support.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// Only a component that is exactly ".." counts, wherever it stands. So "a/../b" is true here
// although it ends inside the top, while a link target such as "a/../x" passes the depth count
// tested next.
TEST(ExtractNames, OnlyAWholeDotDotComponentClimbs) {
  const std::pair<const char*, bool> cases[] = {
      {"..", true},           {"../x", true},        {"a/../b", true},   {"a/..", true},
      {"a//../b", true},      {"/../etc", true},     {"a/b/c", false},   {"...", false},
      {"a/..b/c", false},     {"..a", false},        {"a/b..", false},   {".", false},
      {"./a/./b", false},     {"", false},           {"a/.../b", false}, {"a/b/", false},
  };
  for (const auto& [name, climbs] : cases)
    EXPECT_EQ(climbs_above(name), climbs) << name;
}

// The target is walked from the directory holding the link, and it leaves once the depth drops
// below zero. "d/ln" starts at depth 1: "../x" reaches 0 and stays, "../../x" reaches -1 and
// leaves. Empty and "." components add no depth, so "d//./ln" also starts at 1. An absolute target
// leaves at once, even a bare "/".
TEST(ExtractNames, ALinkTargetLeavesWhenItsDotDotsClimbAboveTheTop) {
  struct Case {
    const char* name;
    const char* target;
    bool leaves;
  };
  const Case cases[] = {
      {"ln", "x", false},          {"ln", "/x", true},            {"ln", "/", true},
      {"ln", "..", true},          {"ln", "a/../x", false},       {"ln", "a/../../x", true},
      {"d/ln", "../x", false},     {"d/ln", "../../x", true},     {"d/e/ln", "../../x", false},
      {"d//./ln", "../x", false},  {"d//./ln", "./../../x", true}, {"d/ln/", "../x", false},
      {"./ln", "../x", true},      {"ln", "a//./../x", false},    {"ln", "", false},
      {"d/ln", "a/../../..", true}, {"ln", "...", false},         {"ln", "..a/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_target_leaves(c.name, c.target), c.leaves) << c.name << " -> " << c.target;
}

class MakeDirs : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }

  // False both for a missing path and for one that exists but is no directory, so a false result
  // alone does not prove that nothing is there.
  bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  TempDir dir;
};

// The result counts the directories made: a, b and c give 3. The last component is taken as the
// file to come and is never made.
TEST_F(MakeDirs, MakesEveryMissingParentAndKeepsErrno) {
  const std::string path = dir.file("a/b/c/file");
  errno = ENOENT;
  EXPECT_EQ(make_dirs(path), 3);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(is_directory(dir.file("a/b/c")));
  EXPECT_FALSE(is_directory(dir.file("a/b/c/file")));
  // Everything on the way exists now: nothing more to make.
  errno = ENOENT;
  EXPECT_EQ(make_dirs(path), 0);
}

TEST_F(MakeDirs, PassesOverEmptyAndDotComponents) {
  errno = ENOENT;
  EXPECT_EQ(make_dirs(dir.file("x//./y/./z/f")), 3);
  EXPECT_TRUE(is_directory(dir.file("x/y/z")));
}

// errno is an input to make_dirs: it acts only on ENOENT, left by the caller's failed operation.
// That is why each test sets errno before the call; with EACCES nothing is made and the value
// stays.
TEST_F(MakeDirs, OnlyAMissingNameIsMended) {
  errno = EACCES;
  EXPECT_EQ(make_dirs(dir.file("p/q/f")), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(is_directory(dir.file("p")));
}

// Nothing can be made below a plain file, so the count is 0 although errno asked for the parents.
TEST_F(MakeDirs, StopsAtAParentThatIsAFile) {
  write_file(dir.file("plain"), "x");
  errno = ENOENT;
  EXPECT_EQ(make_dirs(dir.file("plain/sub/f")), 0);
  EXPECT_FALSE(is_directory(dir.file("plain/sub")));
}

// Byte-built records of sparse members.
std::string octal12(std::int64_t value) {
  // Eleven places of space-padded octal and a closing space fill the 12-byte field; 512 becomes
  // seven spaces, "1000" and a space. The terminating NUL is left out of the returned string.
  char text[16];
  std::snprintf(text, sizeof text, "%11llo ", static_cast<long long>(value));
  return std::string(text, 12);
}

// Overwrites as many bytes as it inserts, so the record keeps its 512 bytes as long as offset plus
// length stays within them. Past the end the string would grow and shift every later record.
void put(std::string& rec, std::size_t offset, const std::string& bytes) {
  rec.replace(offset, bytes.size(), bytes);
}

// An entry takes 24 bytes, offset first and length second. Four entries from 386 end at 482, and
// 21 entries from 0 end at 504, in both cases right at the byte flagging a further record. One
// entry more would overwrite that flag.
void put_entries(std::string& rec, std::size_t offset, const std::vector<sparse>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put(rec, offset + i * 24, octal12(entries[i].offset));
    put(rec, offset + i * 24 + 12, octal12(entries[i].numbytes));
  }
}

std::string sparse_header(const std::string& name, const std::vector<sparse>& entries,
                          bool extended) {
  std::string rec(512, '\0');
  put(rec, 0, name);
  put(rec, 100, "   644 ");
  put(rec, 124, octal12(0));
  put(rec, 136, octal12(1000000000));
  rec[156] = 'S';
  // The explicit length keeps the NUL inside the literal, which would otherwise end the string one
  // byte early.
  put(rec, 257, std::string("ustar  \0", 8));
  put_entries(rec, 386, entries);
  // The flag is a binary 1, not the digit '1'.
  rec[482] = extended ? 1 : 0;
  put(rec, 483, octal12(1 << 20));
  // The checksum is summed with its own field read as eight spaces, and every other field must be
  // in place by now. A field changed later would make the sum wrong.
  put(rec, 148, "        ");
  unsigned sum = 0;
  for (const char c : rec)
    sum += static_cast<unsigned char>(c);
  char chk[8];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(chk, sizeof chk, "%6o", sum);
  put(rec, 148, std::string(chk, 6) + std::string("\0 ", 2));
  return rec;
}

std::string extended_record(const std::vector<sparse>& entries, bool more) {
  std::string rec(512, '\0');
  put_entries(rec, 0, entries);
  rec[504] = more ? 1 : 0;
  return rec;
}

// Each fragment is 512 bytes long and starts 4096 after the one before, so neighbours never touch
// and each offset tells which entry it came from.
std::vector<sparse> fragments(int count, std::int64_t first) {
  std::vector<sparse> list;
  for (int i = 0; i < count; ++i)
    list.push_back(sparse{first + i * 4096LL, 512});
  return list;
}

class SparseMap : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }

  void open_for_reading(const std::string& bytes) {
    std::string archive = bytes + std::string(1024, '\0');
    // Rounds up to whole blocks of 10240 bytes, or 20 records, after the two zero records that end
    // an archive. A content of 2048 bytes becomes 3072 and then 10240.
    archive.resize((archive.size() + 10239) / 10240 * 10240, '\0');
    write_file(dir.file("s.tar"), archive);
    set_archive_name(dir.file("s.tar"));
    open_archive(ar_mode_read);
  }

  // Reads the next header and its map, as extraction does.
  bool read_next_map(sparse_use use) {
    EXPECT_EQ(read_header(), 1);
    // The header must be used up first, so that the next record read_sparse_map finds is the first
    // extended one.
    userec(head);
    return read_sparse_map(head->header, use);
  }

  std::string marker(const char* text) {
    std::string rec(512, '\0');
    put(rec, 0, text);
    return rec;
  }

  void expect_entries(const std::vector<sparse>& want, std::size_t from) {
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the loop from
    // indexing past the end.
    ASSERT_GE(sparsearray.size(), from + want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(sparsearray[from + i].offset, want[i].offset) << i;
      EXPECT_EQ(sparsearray[from + i].numbytes, want[i].numbytes) << i;
    }
  }

  TempDir dir;
};

// The 30 fragments split into 4 in the header, a full 21 in the first extended record and 5 in the
// second.
TEST_F(SparseMap, ThirtyFragmentsInTwoExtendedRecords) {
  const std::vector<sparse> all = fragments(30, 0);
  const std::vector<sparse> head_part(all.begin(), all.begin() + 4);
  const std::vector<sparse> first_ext(all.begin() + 4, all.begin() + 25);
  const std::vector<sparse> second_ext(all.begin() + 25, all.end());
  open_for_reading(sparse_header("thirty", head_part, true) + extended_record(first_ext, true) +
                   extended_record(second_ext, false) + marker("data"));
  ASSERT_TRUE(read_next_map(sparse_use::extracting));
  expect_entries(all, 0);
  // The unused entries of the last record are empty, never stray values.
  for (std::size_t i = all.size(); i < sparsearray.size(); ++i)
    EXPECT_EQ(sparsearray[i].numbytes, 0) << i;
  EXPECT_GE(sp_array_size, sparsearray.size());
  // The archive is left at the first data record.
  EXPECT_STREQ(findrec()->charptr, "data");
}

TEST_F(SparseMap, ExtendedEntriesStartAtFourForEveryMember) {
  // Two header fragments: the map ends at the empty third entry, and the
  // extended entries still go to index 4, for the second member as well.
  const std::vector<sparse> head_part = fragments(2, 0);
  // Starting at 65536 keeps these offsets apart from the header's 0 and 4096, so entries put in
  // the wrong place show up.
  const std::vector<sparse> ext = fragments(3, 1 << 16);
  open_for_reading(sparse_header("one", head_part, true) + extended_record(ext, false) +
                   marker("first") + sparse_header("two", head_part, true) +
                   extended_record(ext, false) + marker("second"));
  for (const char* data : {"first", "second"}) {
    ASSERT_TRUE(read_next_map(sparse_use::extracting));
    expect_entries(head_part, 0);
    EXPECT_EQ(sparsearray[2].numbytes, 0);
    expect_entries(ext, 4);
    record* const rec = findrec();
    EXPECT_STREQ(rec->charptr, data);
    // Steps over the data record by hand, since the header gives a size of 0; the next read_header
    // must start at the second member's header.
    userec(rec);
    free_sparse_map();
  }
}

// The second entry has length 0. Extracting ends the map there, leaving a size of 2, while
// comparing also keeps the two entries behind it.
TEST_F(SparseMap, ComparingTakesAllFourHeaderEntries) {
  const std::vector<sparse> entries = {{0, 512}, {8192, 0}, {4096, 512}, {12288, 100}};
  const std::string bytes = sparse_header("gap", entries, false) + marker("data");
  open_for_reading(bytes);
  ASSERT_TRUE(read_next_map(sparse_use::extracting));
  EXPECT_EQ(sparsearray.size(), 2u);
  close_archive();
  reset_archive_state();
  open_for_reading(bytes);
  ASSERT_TRUE(read_next_map(sparse_use::comparing));
  expect_entries(entries, 0);
}

// The file is written without open_for_reading because its zero padding would pass for an extended
// record: one with no entries and no successor is also 512 zero bytes. The read must fail, yet the
// four header entries stay in the map.
TEST_F(SparseMap, ArchiveEndingAmongTheExtendedRecords) {
  const std::vector<sparse> head_part = fragments(4, 0);
  const std::string header = sparse_header("cut", head_part, true);
  // No zero records behind: the announced extended record never comes.
  write_file(dir.file("s.tar"), header);
  set_archive_name(dir.file("s.tar"));
  open_archive(ar_mode_read);
  EXPECT_FALSE(read_next_map(sparse_use::extracting));
  expect_entries(head_part, 0);
}

}  // namespace
