// Incremental dumps in process: the flags and order of directory-contents
// texts, the records of renamed and new directories, the snapshot file
// written and read back (quoting, separators, dropped records), the expanded
// name list, and deletion that never follows a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/orv.h"
#include "archive_support.h"
#include "core/exclude.h"
#include "dos/dosstat.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

constexpr std::int64_t reference_time = 1000000000;

class Orv : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    ASSERT_EQ(::getcwd(saved_cwd, sizeof saved_cwd), saved_cwd);
    ASSERT_EQ(::chdir(dir.file("").c_str()), 0);
    savecwd();
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(saved_cwd), 0);
    reset_archive_state();
  }
  TempDir dir;
  char saved_cwd[4096] = {};
};

void make_file(const char* path, std::int64_t mtime) {
  write_file(path, "data");
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

// The entries of a contents text, each with its flag.
std::vector<std::string> entries_of(const std::string& text) {
  std::vector<std::string> entries;
  for (const char* p = text.c_str(); *p; p += std::strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST_F(Orv, ContentsAreSortedByNameWithTheirFlags) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  make_file("d/b", reference_time + 10);  // changed: Y
  ASSERT_EQ(::mkdir("d/a", 0755), 0);     // D
  make_file("d/c", reference_time - 10);  // unchanged: N
  make_file("d/x.o", reference_time + 10);
  ASSERT_EQ(::mkdir("d/skipped", 0755), 0);
  f_new_files = 2;  // modification times alone, which the test can set
  new_time = reference_time;
  f_exclude = 1;
  char obj[] = "*.o";
  char skipped[] = "d/skipped";
  add_exclude(obj);
  add_exclude(skipped);
  const auto text = get_dir_contents("d", 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(entries_of(*text), (std::vector<std::string>{"Da", "Yb", "Nc", "Nskipped", "Nx.o"}));
  // The text ends with the empty entry: its size is that of the member data.
  EXPECT_EQ(text->size(), std::string("Da0Yb0Nc0Nskipped0Nx.o00").size());
  EXPECT_EQ(text->back(), '\0');
  // Only the subdirectory that is not excluded got a record.
  ASSERT_NE(get_dir("d/a"), nullptr);
  EXPECT_EQ(get_dir("d/skipped"), nullptr);
}

TEST_F(Orv, EntryTimesAgainstTheReferenceTime) {
  struct row {
    int new_files;
    std::int64_t mtime;
    const char* flag;
  };
  // The status-change time of a file made now is after reference_time, so
  // under -N (1) a file counts as unchanged only under --newer-mtime (2).
  const row rows[] = {
      {0, reference_time - 10, "Y"},  // no reference time: everything
      {1, reference_time - 10, "Y"},  // changed status
      {2, reference_time - 10, "N"},
      {2, reference_time, "Y"},  // not older: the same second counts as changed
      {2, reference_time + 1, "Y"},
  };
  ASSERT_EQ(::mkdir("d", 0755), 0);
  for (const row& r : rows) {
    make_file("d/f", r.mtime);
    f_new_files = r.new_files;
    new_time = reference_time;
    const auto text = get_dir_contents("d", 0);
    ASSERT_TRUE(text);
    EXPECT_EQ(entries_of(*text), std::vector<std::string>{std::string(r.flag) + "f"})
        << r.new_files << " " << r.mtime;
  }
}

TEST_F(Orv, DirectoriesOfAnAllNewDirectoryAreAllNew) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::mkdir("d/sub", 0755), 0);
  make_file("d/sub/old", reference_time - 10);
  f_new_files = 2;
  new_time = reference_time;
  ASSERT_TRUE(get_dir_contents("d", 0));
  const dir_record* sub = get_dir("d/sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->all_new, 1);
  EXPECT_TRUE(sub->dir_text);
  // In a new directory even an old file is archived.
  EXPECT_EQ(entries_of(*get_dir_contents("d/sub", 0)), std::vector<std::string>{"Yold"});
}

TEST_F(Orv, KnownDirectoryWithAnotherInodeHasBeenRenamed) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::mkdir("d/sub", 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat("d/sub", &st), 0);
  dir_record& same = add_dir("d/sub", st.st_dev, st.st_ino, std::nullopt);
  f_verbose = 1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(get_dir_contents("d", 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(same.all_new, 0);
  EXPECT_TRUE(same.dir_text);

  dir_record& moved = add_dir("d/sub", st.st_dev, st.st_ino + 1, std::nullopt);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(get_dir_contents("d", 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kipo: directory d/sub has been renamed.\n");
  EXPECT_EQ(moved.all_new, 1);
  EXPECT_EQ(moved.ino, static_cast<std::uint64_t>(st.st_ino));
}

TEST_F(Orv, EmptyOrMissingDirectoryHasNoContents) {
  ASSERT_EQ(::mkdir("empty", 0755), 0);
  EXPECT_FALSE(get_dir_contents("empty", 0));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(get_dir_contents("missing", 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kipo: can't open directory missing : No such file or directory\n");
}

TEST_F(Orv, SnapshotIsWrittenAndReadBack) {
  this_time = 1234567890;
  add_dir("dropped", 1, 2, std::nullopt);  // known before, not met in this run
  add_dir("plain", 1, 3, std::string());
  add_dir("7 x/we\nird\\", 18446744073709551615ull, 4294967296ull, std::string());
  orv_dumpfile = "snap";
  write_dir_file();
  EXPECT_EQ(lines_of(read_file(dir.file("snap"))),
            (std::vector<std::string>{
                "1234567890", "18446744073709551615 4294967296 7 x/we\\nird\\\\", "1 3 plain"}));

  orv_reset_for_tests();
  read_dir_file();
  EXPECT_EQ(f_new_files, 1);
  EXPECT_EQ(new_time, 1234567890);
  const dir_record* odd = get_dir("7 x/we\nird\\");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->dev, 18446744073709551615ull);
  EXPECT_EQ(odd->ino, 4294967296ull);
  EXPECT_FALSE(odd->dir_text);
  ASSERT_NE(get_dir("plain"), nullptr);
  EXPECT_EQ(get_dir("dropped"), nullptr);
}

TEST_F(Orv, SnapshotReadingKeepsAGivenDateAndSkipsBadLines) {
  write_file(dir.file("snap"), "1234567890\n5 6 good\n7 8 bad\\qescape\n9 10 \n");
  orv_dumpfile = "snap";
  f_new_files = 1;
  new_time = 42;
  testing::internal::CaptureStderr();
  read_dir_file();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kipo: snap: bad escape in the directory name bad\\\\qescape\n");
  EXPECT_EQ(new_time, 42);
  ASSERT_NE(get_dir("good"), nullptr);
  EXPECT_EQ(get_dir("good")->ino, 6u);
  EXPECT_EQ(std::distance(dir_list.begin(), dir_list.end()), 1);
}

TEST_F(Orv, MissingSnapshotIsAFirstDumpAndSaysNothing) {
  orv_dumpfile = "nothing-here";
  testing::internal::CaptureStderr();
  read_dir_file();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f_new_files, 0);
  EXPECT_GT(this_time, 0);
}

TEST_F(Orv, CollectionExpandsAndSortsTheNameList) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::mkdir("d/b", 0755), 0);
  ASSERT_EQ(::mkdir("d/a", 0755), 0);
  ASSERT_EQ(::mkdir("d/a/inner", 0755), 0);
  make_file("d/a/f", reference_time);
  make_file("zfile", reference_time);
  name_add("zfile");
  name_add("d");
  name_add("d");  // twice: both entries must carry the same contents
  name_init(0, nullptr);
  collect_and_sort_names();
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (const name_entry* e = namelist; e; e = e->next) {
    names.emplace_back(e->name);
    EXPECT_EQ(e->found, 0);
    contents.push_back(e->dir_contents ? entries_of(e->dir_contents).empty()
                                             ? "-"
                                             : entries_of(e->dir_contents).front()
                                       : "null");
  }
  // The directories named by the user first, then everything else by name.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "d", "d/a", "d/a/inner", "d/b", "zfile"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"Da", "Da", "Yf", "-", "-", "null"}));
  EXPECT_EQ(std::string(namelast->name), "zfile");
}

TEST_F(Orv, DeletionRemovesLinksNotWhatTheyName) {
  ASSERT_EQ(::mkdir("outside", 0755), 0);
  write_file(dir.file("outside/precious"), "keep me");
  ASSERT_EQ(::mkdir("victim", 0755), 0);
  ASSERT_EQ(::mkdir("victim/sub", 0755), 0);
  write_file(dir.file("victim/sub/f"), "x");
  ASSERT_EQ(::symlink("../../outside", "victim/sub/link"), 0);
  EXPECT_EQ(recursively_delete("victim"), 0);
  EXPECT_NE(::access("victim", F_OK), 0);
  EXPECT_EQ(read_file(dir.file("outside/precious")), "keep me");
  EXPECT_EQ(recursively_delete("victim"), 1);  // nothing left to delete
}

TEST_F(Orv, ComparisonsOfNamesAndEntries) {
  EXPECT_LT(dirent_cmp("Yb", "Dc"), 0);  // the flags do not count
  EXPECT_GT(dirent_cmp("Db", "Ya"), 0);
  EXPECT_EQ(dirent_cmp("Na", "Ya"), 0);
  EXPECT_LT(dirent_cmp("Ya", "Y\xe9"), 0);  // bytes, unsigned
  name_entry found_z;
  name_entry plain_a;
  char z[] = "z";
  char a[] = "a";
  found_z.name = z;
  found_z.found = 1;
  plain_a.name = a;
  EXPECT_LT(name_cmp(&found_z, &plain_a), 0);
  plain_a.found = 1;
  EXPECT_GT(name_cmp(&found_z, &plain_a), 0);
  EXPECT_EQ(is_dot_or_dotdot("."), 1);
  EXPECT_EQ(is_dot_or_dotdot(".."), 1);
  EXPECT_EQ(is_dot_or_dotdot("..."), 0);
}

}  // namespace
