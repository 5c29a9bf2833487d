// The DOS host layer in real temporary directories: file status with the
// attributes of user.DOSATTRIB, owner and group names, the attribute rules of
// extraction and of the archive attribute, directory changes from the start
// directory, the host operations and directory streams.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/tar.h"
#include "dos/dosstat.h"
#include "dos/msd_dir.h"
#include "host/dosattr.h"
#include "windows/reset.h"

using namespace kipo;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// contents also catches a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parameter is a reference to an array of exactly 32 chars, so the whole field is taken, NULs
// included. Comparing with padded() therefore checks the filling behind the name too, and a name
// that uses all 32 bytes needs no terminator.
std::string field_text(const char (&field)[32]) { return std::string(field, sizeof field); }

// A name padded with NULs to a 32-byte field.
std::string padded(const std::string& name) { return name + std::string(32 - name.size(), '\0'); }

// Size 0 asks getxattr for the length alone. A negative answer means the attribute could not be
// found or read, so a missing file counts as having none; an attribute that is stored but empty
// gives 0 and counts as present.
bool has_dos_xattr(const fs::path& path) {
  return ::getxattr(path.c_str(), "user.DOSATTRIB", nullptr, 0) >= 0;
}

// Each test runs in a fresh directory of its own (searchable by everyone, so
// that an unprivileged child can reach it) and is left where it started.
class DosStat : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_for_tests();
    // RefusedLinkIsCopied compares a message that begins with this name.
    tar = "kipo";
    std::string pattern = (fs::temp_directory_path() / "dosstat.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer has to be writable, and pattern
    // holds the real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp creates the directory with mode 0700. The child that gives up its privileges in
    // UnreadableAttributesGiveADosErrorCode needs search permission here to reach its file.
    fs::permissions(root_, fs::perms(0755));
    start_dir_ = fs::current_path();
  }

  void TearDown() override {
    // Some tests change into root_ or below it. Removing the current directory would leave the
    // process without a valid one, and the current_path() call of the next SetUp would throw.
    fs::current_path(start_dir_);
    // A failed test leaves its directory behind and prints the path, so the files can be looked
    // at. The directories in extra_dirs_ go in both cases.
    if (!HasFailure())
      fs::remove_all(root_);
    else
      std::fprintf(stderr, "kept %s\n", root_.c_str());
    for (fs::path& extra : extra_dirs_)
      fs::remove_all(extra);
    reset_program_for_tests();
  }

  fs::path make_file(const std::string& name, const std::string& contents = "data",
                     unsigned mode = 0644) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    // The mode is set by a separate call because the umask would cut it at creation, and after the
    // writing so that a file of mode 0000 can still be given contents.
    fs::permissions(path, fs::perms(mode));
    return path;
  }

  fs::path make_dir(const std::string& name, unsigned mode = 0755) {
    const fs::path path = root_ / name;
    // Missing parents are created as well, so "a/inner" makes both levels. The mode below goes to
    // the last one; a parent created on the way gets the default permissions.
    fs::create_directories(path);
    fs::permissions(path, fs::perms(mode));
    return path;
  }

  static int attributes(const fs::path& path) { return host::get_dos_attributes(path.c_str()); }

  // The ASSERT leaves this helper, not the test that called it: after a failure the test is marked
  // as failed but runs on.
  static void set_attributes(const fs::path& path, int bits) {
    ASSERT_EQ(host::set_dos_attributes(path.c_str(), bits), 0) << path;
  }

  fs::path root_;
  fs::path start_dir_;
  // Directories outside root_ that a test has created; TearDown removes them with their contents.
  std::vector<fs::path> extra_dirs_;
};

// Archive decides the result (32 or 0), system adds 0001 and hidden adds 0010 to the mode, and the
// combination of the three picks the gid. For 0x26 = 0x20 + 0x04 + 0x02 that gives result 32, mode
// 0644 | 0011 = 0655, gid 92 and the name "DOS-ash". Having no stored attribute gives the same
// answer as a stored 0x00.
TEST_F(DosStat, FileStatusForEveryAttributeCombination) {
  struct Case {
    int bits;        // stored in user.DOSATTRIB; -1 stores nothing
    int result;      // of dos_stat
    unsigned added;  // permission bits added to 0644
    int gid;
    const char* group;
  };
  const std::vector<Case> cases = {
      {-1, 0, 0, 99, "DOS----"},
      {0x00, 0, 0, 99, "DOS----"},
      {0x20, 32, 0, 98, "DOS-a--"},
      {0x04, 0, 0001, 97, "DOS--s-"},
      {0x02, 0, 0010, 96, "DOS---h"},
      {0x24, 32, 0001, 95, "DOS-as-"},
      {0x22, 32, 0010, 94, "DOS-a-h"},
      {0x06, 0, 0011, 93, "DOS--sh"},
      {0x26, 32, 0011, 92, "DOS-ash"},
      // Read-only and a stray directory bit on a file change nothing.
      {0x01, 0, 0, 99, "DOS----"},
      {0x31, 32, 0, 98, "DOS-a--"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new file for each case keeps attributes from carrying over. The number is the index of the
    // case, so a trace naming f7 points to the row with 0x06.
    const fs::path path = make_file("f" + std::to_string(n++), "12345");
    if (c.bits >= 0)
      set_attributes(path, c.bits);
    struct stat host {};
    ASSERT_EQ(::stat(path.c_str(), &host), 0);
    struct stat st {};
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(dos_stat(path.c_str(), &st), c.result);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644 | c.added);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.gid));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 5);
    // The host's own identity and times, for links and exact compares.
    EXPECT_EQ(st.st_dev, host.st_dev);
    EXPECT_EQ(st.st_ino, host.st_ino);
    EXPECT_EQ(st.st_nlink, host.st_nlink);
    EXPECT_EQ(st.st_mtim.tv_nsec, host.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, host.st_atim.tv_sec);
    char field[32];
    // The field is deliberately compared over its full length: dos_findgname has to write the NULs
    // behind the name as well, since the array starts out uninitialized.
    dos_findgname(field, static_cast<int>(st.st_gid));
    EXPECT_EQ(field_text(field), padded(c.group));
  }
}

// The archive attribute does not show in the result of a directory, which stays 16 rather than 16
// + 32. It still picks the gid, and hidden and system still add their bits: 0x26 turns 0500 into
// 0500 | 0011 = 0511.
TEST_F(DosStat, DirectoriesAnswerSixteenWhateverTheirAttributes) {
  struct Case {
    int bits;
    int gid;
    unsigned mode;  // after dos_stat, from 0500: the directory's own bits
  };
  for (const Case& c : std::vector<Case>{{-1, 99, 0500}, {0x20, 98, 0500}, {0x26, 92, 0511}}) {
    const fs::path dir = make_dir("d" + std::to_string(c.gid), 0500);
    if (c.bits >= 0)
      set_attributes(dir, c.bits);
    struct stat st {};
    EXPECT_EQ(dos_stat(dir.c_str(), &st), 16) << dir;
    EXPECT_EQ(st.st_mode, S_IFDIR | c.mode) << dir;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.gid)) << dir;
  }
}

TEST_F(DosStat, SymbolicLinksAreFollowedAndCarryTheTargetIdentity) {
  const fs::path file = make_file("target");
  // The attribute is stored on the target alone. The result 32 and the gid 98 obtained through the
  // link below show that attributes, like the status, come from the file behind it.
  set_attributes(file, dos_archive);
  const fs::path dir = make_dir("sub");
  fs::create_symlink(file, root_ / "to_file");
  fs::create_directory_symlink(dir, root_ / "to_dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  struct stat through {};
  struct stat direct {};
  EXPECT_EQ(dos_stat((root_ / "to_file").c_str(), &through), 32);
  EXPECT_EQ(dos_stat(file.c_str(), &direct), 32);
  EXPECT_TRUE(same_file(through, direct));
  EXPECT_EQ(through.st_gid, 98u);

  // A walker recognises a link back to a directory it is already in.
  struct stat link_dir {};
  struct stat real_dir {};
  EXPECT_EQ(dos_stat((root_ / "to_dir").c_str(), &link_dir), 16);
  EXPECT_EQ(dos_stat(dir.c_str(), &real_dir), 16);
  EXPECT_TRUE(same_file(link_dir, real_dir));
  // The counter-check: same_file must also be able to say no, here for a directory and a regular
  // file of the same file system.
  EXPECT_FALSE(same_file(link_dir, direct));

  struct stat st {};
  // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(dos_stat((root_ / "dangling").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DosStat, MissingPathsFailWithTheHostError) {
  struct stat st {};
  errno = 0;
  EXPECT_EQ(dos_stat((root_ / "missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  make_file("plain");
  errno = 0;
  // A regular file stands in the middle of this path, which the host reports as ENOTDIR and not as
  // ENOENT; dos_stat has to pass that difference on.
  EXPECT_EQ(dos_stat((root_ / "plain/below").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// An unprivileged user may see a file's status but not read its attributes:
// the result is the DOS code for "access denied", which create takes as
// "archive attribute set".
TEST_F(DosStat, UnreadableAttributesGiveADosErrorCode) {
  const fs::path path = make_file("secret", "x", 0000);
  // The attribute has to be stored before the fork, by a process that may write to a file of mode
  // 0000. Hidden would change both gid and mode if the child could read it, so the unchanged
  // status shows that it could not.
  set_attributes(path, dos_hidden);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone: 100 if it could not change its identity, 101
  // if the status was altered, otherwise the result of dos_stat. It leaves with _exit so that
  // neither TearDown nor the rest of the test run happens a second time.
  if (child == 0) {
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(100);
    struct stat st {};
    const int result = dos_stat(path.c_str(), &st);
    // The status is there, without the attribute changes.
    ::_exit(st.st_gid == 0 && st.st_mode == (S_IFREG | 0000) ? result : 101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A non-empty f_uname wins over the environment; an empty one counts as not given. Otherwise the
// variables named in f_envnames are tried from left to right, skipping those that are unset or
// empty, and "DOS" is the answer when none is left.
TEST_F(DosStat, UserNameComesFromTheFirstSetVariable) {
  struct Case {
    const char* uname;  // f_uname
    const char* envnames;
    std::optional<std::string> user, name, home;
    std::string expected;
  };
  // 6 + 40 = 46 characters, more than the field holds: the first 32 are kept, "/home/" and 26
  // times "h", with no NUL behind them.
  const std::string long_home = "/home/" + std::string(40, 'h');
  const std::vector<Case> cases = {
      {nullptr, "USER:NAME:HOME", "alice", "Alice A", "/home/a", "alice"},
      {nullptr, "USER:NAME:HOME", "", "Alice A", "/home/a", "Alice A"},
      {nullptr, "USER:NAME:HOME", std::nullopt, std::nullopt, "/home/a", "/home/a"},
      {nullptr, "USER:NAME:HOME", std::nullopt, "", "", "DOS"},
      {nullptr, "USER:NAME:HOME", std::nullopt, std::nullopt, std::nullopt, "DOS"},
      {nullptr, "USER:NAME:HOME", std::nullopt, std::nullopt, long_home, long_home.substr(0, 32)},
      {nullptr, "HOME::USER", "alice", std::nullopt, "/home/a", "/home/a"},
      {nullptr, "", "alice", std::nullopt, std::nullopt, "DOS"},
      {"operator", "USER:NAME:HOME", "alice", std::nullopt, std::nullopt, "operator"},
      {"", "USER:NAME:HOME", "alice", std::nullopt, std::nullopt, "alice"},
  };
  // An empty optional removes the variable, while an empty string sets it to nothing. The cases
  // need both, since the two states differ in the environment but must lead to the same choice.
  const auto put = [](const char* variable, const std::optional<std::string>& value) {
    if (value)
      ::setenv(variable, value->c_str(), 1);
    else
      ::unsetenv(variable);
  };
  // The values are copied into strings because a pointer from getenv may become invalid once
  // setenv or unsetenv changes the environment.
  std::vector<std::optional<std::string>> saved;
  for (const char* variable : {"USER", "NAME", "HOME"}) {
    const char* value = std::getenv(variable);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    // Forgets the name chosen for the previous case. Without this, "alice" from the first case
    // would answer the later ones too.
    dosstat_reset_for_tests();
    f_uname = c.uname;
    f_envnames = c.envnames;
    put("USER", c.user);
    put("NAME", c.name);
    put("HOME", c.home);
    char field[32];
    // Filled with "x" so that a byte dos_finduname leaves unwritten shows up in the comparison.
    std::memset(field, 'x', sizeof field);
    dos_finduname(field, 1234);
    // padded() subtracts the length from 32 and would wrap around for a longer name, so it is used
    // for the shorter ones only; a name of 32 characters fills the field unpadded.
    const std::string expected =
        c.expected.size() < 32 ? padded(c.expected) : c.expected.substr(0, 32);
    EXPECT_EQ(field_text(field), expected) << c.expected;
  }
  // The name is chosen once for the run.
  ::setenv("USER", "bob", 1);
  ::unsetenv("NAME");
  dosstat_reset_for_tests();
  f_uname = nullptr;
  f_envnames = "USER:NAME:HOME";
  char field[32];
  dos_finduname(field, 0);
  ::setenv("USER", "carol", 1);
  // USER has changed to "carol" in between, yet the name found by the first call is given again,
  // as no reset came between the two.
  dos_finduname(field, 0);
  EXPECT_EQ(field_text(field), padded("bob"));

  // The indexes follow the order of the loop that saved the values: USER, NAME, HOME. A variable
  // that was unset before is removed again.
  put("USER", saved[0]);
  put("NAME", saved[1]);
  put("HOME", saved[2]);
}

TEST_F(DosStat, GroupNameFromTheTableOrTheOption) {
  char field[32];
  for (const dos_attr_row& row : dos_attr_table) {
    // A negative attributes value marks the end of the table; its row holds no group to look up.
    if (row.attributes < 0)
      break;
    dos_findgname(field, row.gid);
    EXPECT_EQ(field_text(field), padded(row.name));
  }
  // Values outside the gids 92 to 99 that dos_stat hands out, with the nearest neighbours 91 and
  // 100. An unknown group gives a single blank followed by NULs, not an empty field.
  for (int gid : {0, 91, 100, -1}) {
    dos_findgname(field, gid);
    EXPECT_EQ(field_text(field), padded(" ")) << gid;
  }
  // The option replaces the table even for a gid that has a row: 99 would otherwise give
  // "DOS----".
  f_gname = "staff";
  dos_findgname(field, 99);
  EXPECT_EQ(field_text(field), padded("staff"));
}

// The way back from the mode bits of dos_stat: 0010 asks for hidden (0x02) and 0001 for system
// (0x04). With both options on, 0x21 and mode 0010 give 0x21 - 0x20 = 0x01 for the cleared archive
// attribute, then 0x01 | 0x02 = 0x03.
TEST_F(DosStat, FixmodesAddsHiddenAndSystemAndClearsArchive) {
  struct Case {
    int protection;     // f_use_protection
    int reset;          // f_reset_archive
    int before;         // stored attributes, -1 for none
    unsigned mode;      // of the member
    int after;          // stored attributes, -1 for still none
  };
  const std::vector<Case> cases = {
      {0, 0, -1, 0777, -1},           // nothing asked: nothing written
      {1, 0, -1, 0644, -1},           // nothing wanted: nothing written
      {1, 0, -1, 0011, 0x06},
      {1, 0, -1, 0010, 0x02},
      {1, 0, 0x20, 0001, 0x24},
      {1, 0, 0x07, 0000, 0x07},       // never removed
      {0, 0, -1, 0011, -1},           // without -p the mode adds nothing
      {0, 1, 0x27, 0011, 0x07},       // only the archive attribute goes
      {1, 1, 0x21, 0010, 0x03},
      {0, 1, -1, 0644, -1},           // nothing to clear: nothing written
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = make_file("f" + std::to_string(n++));
    if (c.before >= 0)
      set_attributes(path, c.before);
    f_use_protection = c.protection;
    f_reset_archive = c.reset;
    dos_fixmodes(path.c_str(), c.mode);
    SCOPED_TRACE(path.filename().string());
    // Absence is checked on the extended attribute itself, because a stored 0x00 and no attribute
    // at all mean the same to dos_stat and could hide a needless write.
    if (c.after < 0) {
      EXPECT_FALSE(has_dos_xattr(path));
    } else {
      EXPECT_EQ(attributes(path), c.after);
    }
  }
}

TEST_F(DosStat, AttributeFailuresAreWrittenToStderr) {
  const fs::path missing = root_ / "missing";
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  const fs::path fifo = root_ / "fifo";  // user attributes cannot be set on it
  // With protection on, the modes 0011 and 0010 ask for attributes to be added, so the call for
  // the fifo gets past reading and fails on setting. For the missing file reading fails already,
  // and no second message about setting follows.
  f_use_protection = 1;

  ::testing::internal::CaptureStderr();
  dos_fixmodes(missing.c_str(), 0011);
  dos_fixmodes(fifo.c_str(), 0010);
  reset_archive(missing.c_str());
  // When the attributes cannot be read, the answer is "set", together with a message. This is the
  // fourth line expected below.
  EXPECT_EQ(get_archive_bit(missing.c_str()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Can't get attributes of " + missing.string() + "\n" +
            "Can't set attributes of " + fifo.string() + "\n" +
            "Can't get attributes of " + missing.string() + "\n" +
            "Can't get attributes of " + missing.string() + "\n");
}

TEST_F(DosStat, ResetArchiveAndGetArchiveBit) {
  const fs::path plain = make_file("plain");
  const fs::path marked = make_file("marked");
  // Archive, hidden and read-only together. The reset below must take away 0x20 and leave 0x03.
  set_attributes(marked, 0x23);
  const fs::path dir = make_dir("dir");

  EXPECT_EQ(get_archive_bit(plain.c_str()), 0);
  EXPECT_EQ(get_archive_bit(marked.c_str()), 1);
  EXPECT_EQ(get_archive_bit(dir.c_str()), 1);

  reset_archive(marked.c_str());
  EXPECT_EQ(attributes(marked), 0x03);
  EXPECT_EQ(get_archive_bit(marked.c_str()), 0);
  reset_archive(plain.c_str());
  EXPECT_FALSE(has_dos_xattr(plain));
  // A directory answers 1 before and after the reset, so a caller cannot use the bit to tell
  // whether a directory has been dealt with.
  reset_archive(dir.c_str());
  EXPECT_EQ(get_archive_bit(dir.c_str()), 1);
}

TEST_F(DosStat, ChdirIsAlwaysTakenFromTheStartDirectory) {
  make_dir("a/inner");
  make_dir("b");
  make_dir("c:sub");  // no drives here: a plain directory name
  fs::current_path(root_);
  // Records the current directory as the start, so the change to root_ has to come before it. The
  // calls of dos_chdir and resetcwd below work from this point.
  savecwd();

  EXPECT_EQ(dos_chdir("a"), 0);
  EXPECT_EQ(fs::current_path(), root_ / "a");
  EXPECT_EQ(dos_chdir("b"), 0);  // not a/b
  EXPECT_EQ(fs::current_path(), root_ / "b");
  EXPECT_EQ(dos_chdir("a/inner"), 0);
  EXPECT_EQ(fs::current_path(), root_ / "a/inner");
  EXPECT_EQ(dos_chdir("c:sub"), 0);
  EXPECT_EQ(fs::current_path(), root_ / "c:sub");

  // Moves the process without dos_chdir. "inner" exists in a but not in root_, so a lookup from
  // the current directory would succeed and give the mistake away.
  fs::current_path(root_ / "a");
  errno = 0;
  EXPECT_LT(dos_chdir("inner"), 0);  // relative to the start, not to a
  EXPECT_EQ(errno, ENOENT);
  // The return to the start comes before the change that fails, so after a failure the process
  // stands in the start directory and not where it was before the call.
  EXPECT_EQ(fs::current_path(), root_);

  fs::current_path(root_ / "b");
  EXPECT_EQ(resetcwd(), 0);
  EXPECT_EQ(fs::current_path(), root_);
}

// Depends on the fixture's reset: savecwd must not have been called since, and the test above does
// call it. Even "." fails, because dos_chdir has to get back to the start directory first.
TEST_F(DosStat, ChdirWithoutSavedStartFails) {
  errno = 0;
  EXPECT_EQ(resetcwd(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_LT(dos_chdir("."), 0);
}

TEST_F(DosStat, LinkMakesARealHardLink) {
  const fs::path existing = make_file("existing", "contents");
  const fs::path linked = root_ / "linked";
  ::testing::internal::CaptureStderr();
  // The name is qualified because <unistd.h> declares a ::link too, and the using directive makes
  // both visible.
  EXPECT_EQ(kipo::link(existing.c_str(), linked.c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::equivalent(existing, linked));
  // Two names for one file. A copy would also have the right contents, but its source would keep a
  // count of 1.
  EXPECT_EQ(fs::hard_link_count(existing), 2u);

  // A missing target or a taken name: no copy, no new file.
  errno = 0;
  EXPECT_EQ(kipo::link((root_ / "missing").c_str(), (root_ / "new").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(root_ / "new"));
  const fs::path taken = make_file("taken", "old");
  errno = 0;
  EXPECT_EQ(kipo::link(existing.c_str(), taken.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(taken), "old");
}

// Across file systems the link is refused, and the file is copied.
TEST_F(DosStat, RefusedLinkIsCopied) {
  std::string pattern = "/dev/shm/dosstat.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    GTEST_SKIP() << "no /dev/shm";
  const fs::path other = pattern;
  // Noted right after creation, so that TearDown removes the directory even if the test is skipped
  // or stops early.
  extra_dirs_.push_back(other);
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::stat(other.c_str(), &a), 0);
  ASSERT_EQ(::stat(root_.c_str(), &b), 0);
  // On one file system the hard link would succeed, and the copying would not be tested.
  if (a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system";

  const std::string big(300000, 'z');  // several pieces
  const fs::path existing = make_file("existing", big);
  const fs::path copy = other / "copy";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kipo::link(existing.c_str(), copy.c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: " + existing.string() + ": cannot link to " + copy.string() +
                ", copying instead\n");
  EXPECT_EQ(read_file(copy), big);
  // Equal contents but separate files: later changes to one do not reach the other.
  EXPECT_FALSE(fs::equivalent(existing, copy));

  // A copy that cannot read its source leaves nothing behind.
  const fs::path dir = make_dir("dir");
  const fs::path not_copied = other / "dircopy";
  ::testing::internal::CaptureStderr();
  // A directory can be neither hard-linked nor read as a file, so both ways fail. The target must
  // not remain as an empty file that looks like a finished copy.
  EXPECT_EQ(kipo::link(dir.c_str(), not_copied.c_str()), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(not_copied));
}

TEST_F(DosStat, UtimeSetsExactTimes) {
  const fs::path path = make_file("f");
  // Access time first, then modification time. 300000000 seconds fall in 1979.
  const struct timespec times[2] = {{1000000000, 123456789}, {300000000, 987654321}};
  ASSERT_EQ(kipo::utime(path.c_str(), times), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  // Before 1980 is kept too.
  EXPECT_EQ(st.st_mtim.tv_sec, 300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  const std::time_t before = std::time(nullptr);
  // A null pointer stands for the current time. The clock is read beforehand, so the new time may
  // be equal to it or later, but not earlier.
  ASSERT_EQ(kipo::utime(path.c_str(), nullptr), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);

  errno = 0;
  EXPECT_EQ(kipo::utime((root_ / "missing").c_str(), times), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DosStat, OperationsThatDosLacks) {
  errno = 0;
  EXPECT_EQ(kipo::mknod((root_ / "node").c_str(), S_IFIFO | 0644, 0), -1);
  EXPECT_EQ(errno, 41);
  // symlink_status does not follow links, so anything left under this name would be noticed, even
  // a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "node")));

  const fs::path path = make_file("owned");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Success is reported although nothing changes: the comparison below finds the owner and group
  // as they were.
  EXPECT_EQ(kipo::chown(path.c_str(), 1234, 5678), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  EXPECT_EQ(kipo::geteuid(), static_cast<int>(::geteuid()));
  EXPECT_EQ(dos_error_handler(0, 2), 3);  // "fail"
}

// The names of a stream, in order.
std::vector<std::string> read_names(kipo::DIR& stream) {
  std::vector<std::string> names;
  // The name is copied out before the next readdir, so the list does not depend on how long an
  // entry stays valid.
  while (const dir_entry* entry = kipo::readdir(stream)) {
    EXPECT_EQ(entry->d_namlen, entry->d_name.size());
    EXPECT_EQ(entry->d_reclen, entry->d_namlen);
    EXPECT_EQ(entry->d_ino, 0u);
    names.push_back(entry->d_name);
  }
  return names;
}

// The names the host's own directory stream gives, in its order.
std::vector<std::string> host_names(const fs::path& path) {
  std::vector<std::string> names;
  ::DIR* dir = ::opendir(path.c_str());
  EXPECT_NE(dir, nullptr);
  // EXPECT_NE does not leave the function, so a directory that could not be opened has to be
  // guarded against here; it gives an empty list.
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr)
    names.emplace_back(entry->d_name);
  if (dir)
    ::closedir(dir);
  return names;
}

TEST_F(DosStat, OpendirDeliversEveryEntryAsItIs) {
  const fs::path dir = make_dir("dir");
  make_file("dir/README.TXT");
  make_file("dir/MixedCase.c");
  // Hidden and system entries are delivered like the others, unlike in the wildcard expansion,
  // which leaves them out.
  set_attributes(make_file("dir/hidden"), dos_hidden | dos_system);
  make_dir("dir/sub");

  auto stream = kipo::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr);
  const std::vector<std::string> names = read_names(*stream);
  EXPECT_EQ(kipo::readdir(*stream), nullptr);  // stays at the end
  // closedir takes the stream over, leaving the variable free to receive the next one below.
  kipo::closedir(std::move(stream));
  EXPECT_EQ(names, host_names(dir));  // the host's order
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "MixedCase.c", "README.TXT", "hidden",
                                              "sub"}));

  // The empty name is the current directory; dir/ and a link are dir.
  fs::current_path(dir);
  stream = kipo::opendir("");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_names(*stream), names);
  // The link is created beside dir and not inside it, so the listing compared with names stays the
  // same.
  fs::create_directory_symlink(dir, root_ / "link");
  for (const fs::path& same : {fs::path(dir.string() + "/"), root_ / "link"}) {
    stream = kipo::opendir(same.c_str());
    ASSERT_NE(stream, nullptr) << same;
    EXPECT_EQ(read_names(*stream), names) << same;
  }
}

TEST_F(DosStat, OpendirCapturesTheDirectoryAtOpen) {
  const fs::path dir = make_dir("dir");
  make_file("dir/early");
  make_file("dir/removed");
  // The entries are fixed by this call, not by readdir: outer still names "removed" after its
  // deletion and does not see "late". A caller must therefore expect that a delivered name may no
  // longer exist.
  auto outer = kipo::opendir(dir.c_str());
  ASSERT_NE(outer, nullptr);
  make_file("dir/late");
  fs::remove(dir / "removed");
  // A second stream open at the same time sees the directory as it is now.
  auto inner = kipo::opendir(dir.c_str());
  ASSERT_NE(inner, nullptr);

  std::vector<std::string> seen = read_names(*outer);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "early", "removed"}));
  seen = read_names(*inner);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "early", "late"}));
}

// Both refusals return null, and errno tells them apart: ENOENT for a missing path, 0 for
// something that exists but is no directory. A caller that wants to use the difference has to
// clear errno before the call.
TEST_F(DosStat, OpendirRefusesWhatIsNoDirectory) {
  errno = 0;
  EXPECT_EQ(kipo::opendir((root_ / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A file is there, so nothing in the system failed: errno stays clear.
  const fs::path file = make_file("file");
  errno = 0;
  EXPECT_EQ(kipo::opendir(file.c_str()), nullptr);
  EXPECT_EQ(errno, 0);
}

}  // namespace
