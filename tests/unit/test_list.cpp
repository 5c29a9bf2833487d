// The listing pieces that the reading loop's end-to-end tests do not reach
// on their own: the permission text, the line for a directory created by
// extraction and its alignment under the long listing, and the listing of
// headers while they are written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive_support.h"
#include "core/port.h"
#include "core/tar.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }
  TempDir dir;
};

}  // namespace

TEST(Demode, NinePermissionCharactersWithoutSetIdBits) {
  struct Case {
    unsigned mode;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "---------"},    {0644, "rw-r--r--"}, {0755, "rwxr-xr-x"},    {07777, "rwxrwxrwx"},
      {0400, "r--------"}, {01, "--------x"},   {0100644, "rw-r--r--"},  // type bits are not shown
                                                                         // either
  };
  for (const Case& c : cases) {
    char text[10];
    demode(c.mode, text);
    EXPECT_STREQ(text, c.text) << std::oct << c.mode;
  }
}

TEST_F(Listing, CreatedDirectoryLineAlignsUnderTheListing) {
  msg_file = stdout;
  struct Case {
    int verbose;
    int width;
    const char* path;
    int length;
    const char* shown;  // null: no line
  };
  const std::vector<Case> cases = {
      {1, 18, "dir/sub", 7, nullptr},  // only under -vv
      {2, 18, "dir/sub", 7, "dir/sub"},
      {2, 18, "dir/sub/deeper", 7, "dir/sub"},  // only the first length characters
      {2, 25, "t\tab", 4, "t\\tab"},
  };
  for (const Case& c : cases) {
    f_verbose = c.verbose;
    listing_width = c.width;
    testing::internal::CaptureStdout();
    pr_mkdir(c.path, c.length, 0755);
    // "Creating directory:" ends where the listing's date ends: width + 19.
    const std::string expected = c.shown ? "drwxr-xr-x " +
                                               std::string(static_cast<std::size_t>(c.width), ' ') +
                                               "Creating directory: " + c.shown + "\n"
                                         : "";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << c.path;
  }
}

TEST_F(Listing, HeadersAreListedAsTheyAreWritten) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  set_archive_name(dir.file("a.tar"));
  f_verbose = 2;
  f_sayblock = 1;
  f_uname = "u";
  open_archive(ar_mode_write);
  struct stat st {};
  st.st_mode = S_IFREG | 0640;
  st.st_gid = 99;
  st.st_size = 5;
  st.st_mtime = 1000000000;
  hstat = st;
  testing::internal::CaptureStdout();
  finish_header(start_header("f", hstat));
  const std::string line = testing::internal::GetCapturedStdout();
  close_archive();
  // The record number is that of the record after the header, now in hand.
  EXPECT_EQ(line.substr(0, 16), "rec          1: ");
  EXPECT_NE(line.find("-rw-r----- u/"), std::string::npos) << line;
  EXPECT_NE(line.find(" 5 Sep  9 01:46 2001 f\n"), std::string::npos) << line;
}
