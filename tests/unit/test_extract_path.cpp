// The safe path layer of extraction where the end-to-end tests cannot reach
// it: links and FIFOs raced in between the walk and the use (here put in
// place by the test between the two calls), status changes on a link, and
// what the walk reports at the link it meets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "archive/extract_path.h"
#include "archive_support.h"
#include "core/tar.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

class ExtractPath : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    f_absolute_paths = 0;
    ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0755), 0);
    write_file(dir.file("outside/secret"), "secret");
  }
  void TearDown() override {
    f_absolute_paths = 0;
    reset_archive_state();
  }

  static struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  TempDir dir;
};

TEST_F(ExtractPath, TheDirectoryWalkedStaysTheOneWrittenIn) {
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
  const path_place at = locate(dir.file("d/f"));
  ASSERT_TRUE(at.ok());
  // The directory is swapped for a link to outside after the walk.
  ASSERT_EQ(::rename(dir.file("d").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink("outside", dir.file("d").c_str()), 0);
  opened_file file = open_new_file(at, 0, 0644);
  ASSERT_TRUE(file.fd.valid());
  EXPECT_EQ(::access(dir.file("moved/f").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("outside/f").c_str(), F_OK), 0);
}

TEST_F(ExtractPath, ANewFileIsNeverALinkOrAFifoRacedIn) {
  const path_place at = locate(dir.file("f"));
  ASSERT_EQ(::symlink("outside/secret", dir.file("f").c_str()), 0);
  opened_file file = open_new_file(at, 0, 0644);
  EXPECT_FALSE(file.fd.valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(dir.file("outside/secret")), "secret");
  ASSERT_EQ(::unlink(dir.file("f").c_str()), 0);
  // A FIFO without a reader does not block the open, and one with a reader
  // is not written.
  ASSERT_EQ(::mkfifo(dir.file("f").c_str(), 0644), 0);
  EXPECT_FALSE(open_new_file(at, 0, 0644).fd.valid());
  EXPECT_EQ(errno, ENXIO);
  const unique_fd reader(::open(dir.file("f").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(open_new_file(at, 0, 0644).fd.valid());
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(ExtractPath, AFileOpenedIsBlockingAndCutOnlyOnceChecked) {
  write_file(dir.file("old"), "old contents");
  opened_file file = open_new_file(locate(dir.file("old")), O_APPEND, 0644);
  ASSERT_TRUE(file.fd.valid());
  EXPECT_EQ(::fcntl(file.fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
  EXPECT_EQ(status_of(dir.file("old")).st_size, 0);
  EXPECT_FALSE(open_new_file(locate(dir.file("old")), O_EXCL, 0644).fd.valid());
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(ExtractPath, StatusChangesNeverFollowALink) {
  const struct stat before = status_of(dir.file("outside/secret"));
  ASSERT_EQ(::symlink("outside/secret", dir.file("f").c_str()), 0);
  const path_place at = locate(dir.file("f"));
  EXPECT_NE(set_mode_at(at, 0600), 0);
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  set_times_at(at, times);  // the link's own times may change
  const struct stat after = status_of(dir.file("outside/secret"));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Under -P they are meant for what the name names.
  f_absolute_paths = 1;
  EXPECT_EQ(set_mode_at(locate(dir.file("f")), 0600), 0);
  EXPECT_EQ(status_of(dir.file("outside/secret")).st_mode & 07777, 0600u);
}

TEST_F(ExtractPath, TheWalkNamesTheLinkItMeets) {
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../outside", dir.file("a/l").c_str()), 0);
  const std::string name = dir.file("a/l/b/f");
  const path_place refused = locate(name, [](const std::string&, std::size_t) {});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.link, dir.file("a/l"));
  EXPECT_EQ(refused.made, 0);
  EXPECT_NE(::access(dir.file("outside/b").c_str(), F_OK), 0);
  // The last component is no directory of the walk: a link there is the
  // caller's to replace.
  EXPECT_TRUE(locate(dir.file("a/l")).ok());
  const path_place itself = locate_directory(dir.file("a/l"));
  EXPECT_EQ(itself.link, dir.file("a/l"));
  f_absolute_paths = 1;
  const path_place followed = locate(name, [](const std::string&, std::size_t) {});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.made, 1);
  EXPECT_EQ(followed.leaf, "f");
  EXPECT_TRUE(S_ISDIR(status_of(dir.file("outside/b")).st_mode));
}

TEST_F(ExtractPath, AWalkThatCannotMakeADirectoryFailsAsTheCreationWould) {
  write_file(dir.file("plain"), "x");
  const path_place through_file = locate(dir.file("plain/sub/f"));
  EXPECT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error, ENOTDIR);
  EXPECT_TRUE(through_file.link.empty());
  const path_place missing = locate(dir.file("none/f"));
  EXPECT_EQ(missing.error, ENOENT);
}

TEST_F(ExtractPath, ListingLeavesOutDotAndDotDot) {
  write_file(dir.file("outside/b"), "b");
  ASSERT_EQ(::symlink("secret", dir.file("outside/a").c_str()), 0);
  const path_place at = locate_directory(dir.file("outside"));
  ASSERT_TRUE(at.ok());
  std::vector<std::string> names;
  ASSERT_TRUE(list_directory(at.dir.get(), names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "secret"}));
  // Listing twice gives the same names: the descriptor is not used up.
  ASSERT_TRUE(list_directory(at.dir.get(), names));
  EXPECT_EQ(names.size(), 3u);
}

}  // namespace
