// The name list: names from the command line and from -T files, "-C"
// directory changes in a real directory tree, matching in unsorted and
// sorted mode, the report of names never found, the confirmation question,
// and the fatal conditions with their texts and statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "core/getopt.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "windows/reset.h"

using namespace kipo;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_for_tests();
    tar = "kipo";
    start_dir_ = fs::current_path();
    root_ =
        fs::path(::testing::TempDir()) /
        ("names_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    set_words({});
  }
  void TearDown() override {
    reset_program_for_tests();
    fs::current_path(start_dir_);
    fs::remove_all(root_);
  }

  // Makes words the command line's names: optind points at the first.
  void set_words(std::vector<std::string> words) {
    words_ = std::move(words);
    words_.insert(words_.begin(), "kipo");
    argv_.clear();
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    kipo::optind = 1;
    name_init(static_cast<int>(words_.size()), argv_.data());
  }

  // Names as the option parser gives them (kept alive by the fixture).
  void add_names(const std::vector<std::string>& names) {
    for (const auto& name : names)
      name_add(kept_.emplace_back(std::make_unique<std::string>(name))->c_str());
  }

  std::string write_file(const std::string& file, const std::string& contents) {
    const fs::path path = root_ / file;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  // Opens file as the -T names file.
  void use_names_file(const std::string& path) {
    kept_.push_back(std::make_unique<std::string>(path));
    f_namefile = 1;
    name_file = kept_.back()->c_str();
    set_words({});
  }

  // Every name name_next yields, until null.
  static std::vector<std::string> all_names(int do_chdirs) {
    std::vector<std::string> out;
    while (const char* name = name_next(do_chdirs)) out.emplace_back(name);
    return out;
  }

  // The members of archive order that name_match selects.
  static std::vector<std::string> selected(const std::vector<std::string>& members) {
    std::vector<std::string> out;
    for (const auto& member : members)
      if (name_match(member.c_str())) out.push_back(member);
    return out;
  }

  static std::string notfound_report() {
    ::testing::internal::CaptureStderr();
    names_notfound();
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path start_dir_;
  fs::path root_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

using strings = std::vector<std::string>;

TEST_F(Names, UnsortedMatchingTable) {
  struct Case {
    strings names;
    strings members;
    strings expected;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b/c"}, {"a", "b/c"}},  // no names select everything
      {{"dir"}, {"dir", "dir/", "dir/sub/file", "dirx", "di"}, {"dir", "dir/", "dir/sub/file"}},
      // A trailing "/" (shell completion's) takes what the name without it takes.
      {{"dir/"}, {"dir/", "dir/file", "dir", "dirx"}, {"dir/", "dir/file", "dir"}},
      {{"dir//"}, {"dir/sub/file", "dir"}, {"dir/sub/file", "dir"}},
      {{"/"}, {"/", "/etc", "etc"}, {"/"}},  // "/" itself stays
      {{"usr/lib"},
       {"usr/lib", "usr/lib/", "usr/lib/x", "usr/library"},
       {"usr/lib", "usr/lib/", "usr/lib/x"}},
      {{"*.c"}, {"a.c", "src/x.c", "a.c/inner", "a.h"}, {"a.c", "src/x.c", "a.c/inner"}},
      {{"a?c"}, {"abc", "a/c", "ac"}, {"abc", "a/c"}},
      {{"[bc]*"}, {"a1", "b2", "c3/d"}, {"b2", "c3/d"}},
      {{"x", "*y"}, {"x/1", "zy", "y", "q"}, {"x/1", "zy", "y"}},
      {{"a\\tb"}, {"a\tb", "a\\tb"}, {"a\tb"}},  // names are un-quoted
  };
  for (const auto& c : cases) {
    names_reset_for_tests();
    add_names(c.names);
    set_words({});
    name_gather();
    EXPECT_EQ(selected(c.members), c.expected) << (c.names.empty() ? "" : c.names[0]);
  }
}

TEST_F(Names, EntryFlagsFollowTheName) {
  struct Case {
    const char* name;
    bool is_pattern;
    bool check_first_char;
  };
  for (const Case c :
       {Case{"abc", false, true}, Case{"a*.c", true, true}, Case{"*.c", true, false},
        Case{"?x", true, false}, Case{"[ab]", true, false}, Case{"a]", false, true}}) {
    const name_entry* entry = addname(c.name);
    EXPECT_EQ(entry->is_pattern, c.is_pattern) << c.name;
    EXPECT_EQ(entry->check_first_char, c.check_first_char) << c.name;
    EXPECT_EQ(entry->length, static_cast<int>(std::strlen(c.name)));
    EXPECT_STREQ(entry->name, c.name);
    EXPECT_EQ(entry->found, 0);
    EXPECT_FALSE(entry->is_chdir_only);
  }
}

TEST_F(Names, CommandLineWordsFollowNameAddNames) {
  add_names({"first", "second"});
  set_words({"third", "dir/"});
  EXPECT_EQ(all_names(0), (strings{"first", "second", "third", "dir/"}));
}

TEST_F(Names, NotFoundReportsEachUnmatchedNameOnce) {
  add_names({"a", "b", "c"});
  name_gather();
  EXPECT_EQ(selected({"b/x", "d"}), (strings{"b/x"}));
  EXPECT_EQ(notfound_report(), "kipo: a not found in archive\nkipo: c not found in archive\n");
  EXPECT_EQ(namelist, nullptr);
  EXPECT_EQ(notfound_report(), "");
}

TEST_F(Names, SortedModeHoldsOneNameInArchiveOrder) {
  struct Case {
    strings names;
    strings members;
    strings expected;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{"a", "c"}, {"a", "b", "c"}, {"a", "c"}, ""},
      // "a" passes while the held "b" is still unfound.
      {{"b", "a"}, {"a", "b"}, {"b"}, "kipo: a not found in archive\n"},
      {{"d", "a/"}, {"d", "d/x", "e", "a/"}, {"d", "d/x", "a/"}, ""},
      {{"*.c", "z"}, {"a.c", "b.c", "y", "z"}, {"a.c", "b.c", "z"}, ""},
      {{"a", "x", "y"},
       {"a", "b"},
       {"a"},
       "kipo: x not found in archive\nkipo: y not found in archive\n"},
  };
  for (const auto& c : cases) {
    names_reset_for_tests();
    f_sorted_names = 1;
    add_names(c.names);
    set_words({});
    name_gather();
    EXPECT_EQ(selected(c.members), c.expected) << c.names[0];
    EXPECT_EQ(notfound_report(), c.report) << c.names[0];
  }
}

TEST_F(Names, ScanFindsWithoutMarking) {
  add_names({"a", "b*"});
  name_gather();
  name_entry* entry = name_scan("bee/x");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "b*");
  EXPECT_EQ(entry->found, 0);
  EXPECT_EQ(name_scan("c"), nullptr);
  EXPECT_EQ(notfound_report(), "kipo: a not found in archive\nkipo: b* not found in archive\n");
}

TEST_F(Names, SortedScanAdvancesPastFoundNames) {
  f_sorted_names = 1;
  add_names({"a", "b"});
  name_gather();
  name_entry* entry = name_scan("a");
  ASSERT_NE(entry, nullptr);
  entry->found = 1;  // update marks what it need not add
  entry = name_scan("b");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "b");
}

TEST_F(Names, StartingFileOpensTheListAtItsFirstMatch) {
  f_startfile = 1;
  addname("m");
  name_gather();
  EXPECT_EQ(selected({"a", "m", "b", "z"}), (strings{"m", "b", "z"}));
  EXPECT_EQ(notfound_report(), "");
}

TEST_F(Names, FromListHandsOutUnfoundNamesAndBlankStartsAgain) {
  add_names({"a", "b", "c"});
  name_gather();
  EXPECT_EQ(name_match("b"), 1);
  std::vector<std::string> handed;
  while (const char* name = name_from_list()) handed.emplace_back(name);
  EXPECT_EQ(handed, (strings{"a", "c"}));
  blank_name_list();
  handed.clear();
  while (const char* name = name_from_list()) handed.emplace_back(name);
  EXPECT_EQ(handed, (strings{"a", "b", "c"}));
}

TEST_F(Names, NamesFileWithNewlines) {
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
  use_names_file(write_file("list", "one\n\ntwo///\n/\n" + long_name + "\na\\tb\nlast"));
  EXPECT_EQ(all_names(0), (strings{"one", "two", "/", long_name, "a\tb", "last"}));
  name_close();
}

TEST_F(Names, NamesFileWithNulls) {
  filename_terminator = '\0';
  const std::string long_name(101, 'z');
  use_names_file(write_file("list", "a\nb\0\0-C\0dir//\0"s + long_name + "\0"s));
  // Under --null a "-C" line is a name like any other, also when gathering.
  EXPECT_EQ(all_names(1), (strings{"a\nb", "-C", "dir", long_name}));
  names_reset_for_tests();
  use_names_file(write_file("list2", "-C\0sub\0x"s));
  name_gather();
  EXPECT_EQ(selected({"-C", "sub", "x", "y"}), (strings{"-C", "sub", "x"}));
  EXPECT_EQ(namelist->change_dir, nullptr);
}

TEST_F(Names, ReadNameFromFileGrowsForLongNames) {
  const std::string path = write_file("raw", std::string(250, 'q') + "\nend");
  std::FILE* stream = std::fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  std::string buffer;
  EXPECT_EQ(read_name_from_file(buffer, stream), std::string(250, 'q'));
  EXPECT_EQ(read_name_from_file(buffer, stream), std::string("end"));
  EXPECT_EQ(read_name_from_file(buffer, stream), nullptr);
  std::fclose(stream);
}

// An unknown escape ends the names there; it is reported, since the names
// after it would otherwise be left out without a word.
TEST_F(Names, UnknownEscapeEndsTheNames) {
  add_names({"a", "b\\qc", "d"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(all_names(0), (strings{"a"}));
  EXPECT_EQ(name_next(0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: Bad escape in name b\\\\qc: the names from here on are not used\n");
  EXPECT_EQ(errors, 1);
}

TEST_F(Names, NewNameJoinsWithASlash) {
  const std::unique_ptr<char, decltype(&std::free)> joined(new_name("dir", "x/y"), &std::free);
  EXPECT_STREQ(joined.get(), "dir/x/y");
}

class NamesChdir : public Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    for (const char* dir : {"d1", "d2", "d1/inner"}) fs::create_directories(root_ / dir);
    fs::current_path(root_);
    savecwd();
  }

  // The next name with -C carried out, and the directory it is taken in.
  std::pair<std::string, std::string> next_with_dir() {
    const char* name = name_next(1);
    return {name ? name : "(end)", fs::current_path().lexically_relative(root_).string()};
  }
};

using name_and_dir = std::pair<std::string, std::string>;

TEST_F(NamesChdir, CommandLinePairsAreCarriedOutRelativeToTheStart) {
  add_names({"a", "-C", "d1", "b", "-C", "d1/inner", "c", "-C", "d2", "d"});
  EXPECT_EQ(next_with_dir(), (name_and_dir{"a", "."}));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"b", "d1"}));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"c", "d1/inner"}));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"d", "d2"}));
  EXPECT_EQ(name_next(1), nullptr);
}

// The names after a directory that cannot be entered belong to it: none of
// them is handed out anywhere else, and the failure counts.
TEST_F(NamesChdir, FailedChangeIsReportedCountedAndStopsTheNames) {
  add_names({"-C", "nowhere", "x"});
  set_words({"y"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(next_with_dir(), (name_and_dir{"(end)", "."}));
  EXPECT_EQ(name_next(1), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: Can't chdir to nowhere : No such file or directory\n");
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(names_stopped());
}

TEST_F(NamesChdir, NamesFilePairsAreCarriedOut) {
  use_names_file(write_file("list", "a\n-C\nd1/\nb\n-C\nd2\nc\n-C\n"));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"a", "."}));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"b", "d1"}));
  // Every change starts from the start directory.
  EXPECT_EQ(next_with_dir(), (name_and_dir{"c", "d2"}));
  EXPECT_EQ(name_next(1), nullptr);  // a "-C" ending the file is dropped quietly
  EXPECT_FALSE(names_stopped());
}

TEST_F(NamesChdir, NamesFileChangeThatFailsStopsTheNames) {
  use_names_file(write_file("list", "a\n-C\nmissing\nc\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(next_with_dir(), (name_and_dir{"a", "."}));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"(end)", "."}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: Can't change to directory missing : No such file or directory\n");
  EXPECT_EQ(errors, 1);
}

// The reading loop's side: the member that needs the directory is not
// selected, and no name is reported missing afterwards (the reading stops).
TEST_F(NamesChdir, MatchThatCannotChangeSelectsNothingAndStops) {
  add_names({"a", "-C", "gone", "b", "c"});
  name_gather();
  EXPECT_EQ(name_match("a"), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(name_match("b"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: Can't change to directory " + (root_ / "gone").string() +
                " : No such file or directory\n");
  EXPECT_TRUE(names_stopped());
  EXPECT_EQ(notfound_report(), "");
  EXPECT_EQ(errors, 1);
}

TEST_F(NamesChdir, ChdirAloneThatCannotChangeSelectsNothing) {
  add_names({"-C", "gone"});
  name_gather();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(name_match("p"), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(names_stopped());
  EXPECT_EQ(fs::current_path(), root_);
}

// A "-C" option given together with -T applies to the names of the file.
TEST_F(NamesChdir, CommandLineChdirAppliesToTheNamesFile) {
  add_names({"-C", "d2"});
  use_names_file(write_file("list", "x\n"));
  EXPECT_EQ(next_with_dir(), (name_and_dir{"x", "d2"}));
}

TEST_F(NamesChdir, ChdirAloneSelectsEveryMemberThere) {
  add_names({"-C", "d1"});
  name_gather();
  ASSERT_NE(namelist, nullptr);
  EXPECT_TRUE(namelist->is_chdir_only);
  EXPECT_EQ(selected({"p", "q/r"}), (strings{"p", "q/r"}));
  EXPECT_EQ(fs::current_path(), root_ / "d1");
  EXPECT_EQ(notfound_report(), "");
}

TEST_F(NamesChdir, SortedChdirAloneSelectsEveryMemberThere) {
  f_sorted_names = 1;
  add_names({"-C", "d2"});
  name_gather();
  EXPECT_EQ(selected({"p", "q"}), (strings{"p", "q"}));
  EXPECT_EQ(fs::current_path(), root_ / "d2");
}

TEST_F(NamesChdir, MatchChangesToTheEntrysDirectory) {
  add_names({"a", "-C", "d1", "b", "-C", "d2", "-C", "d1/inner", "c"});
  name_gather();
  EXPECT_EQ(namelist->change_dir, nullptr);
  ASSERT_NE(namelist->next, nullptr);
  // A relative directory is made absolute while the list is built.
  EXPECT_STREQ(namelist->next->change_dir, (root_ / "d1").c_str());
  EXPECT_EQ(name_match("b/x"), 1);
  EXPECT_EQ(fs::current_path(), root_ / "d1");
  EXPECT_EQ(name_match("c"), 1);  // the last of several "-C" counts
  EXPECT_EQ(fs::current_path(), root_ / "d1/inner");
}

TEST_F(NamesChdir, SortedGatherCarriesTheDirectory) {
  f_sorted_names = 1;
  use_names_file(write_file("list", "a\n-C\nd2\nb\nc\n"));
  name_gather();
  EXPECT_EQ(name_match("a"), 1);
  EXPECT_EQ(name_match("b"), 1);
  EXPECT_EQ(fs::current_path(), root_ / "d2");
  EXPECT_STREQ(namelist->change_dir, "d2");
  EXPECT_EQ(name_match("c"), 1);
  EXPECT_STREQ(namelist->change_dir, "d2");  // until the next "-C"
}

TEST_F(NamesChdir, FromListChangesToTheEntrysDirectory) {
  add_names({"-C", "d2", "x", "-C", "gone", "y"});
  name_gather();
  EXPECT_STREQ(name_from_list(), "x");
  EXPECT_EQ(fs::current_path(), root_ / "d2");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(name_from_list(), nullptr);  // y belongs to the directory that is not there
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kipo: can't chdir to " + (root_ / "gone").string() + " : No such file or directory\n");
  EXPECT_EQ(name_from_list(), nullptr);
  EXPECT_EQ(errors, 1);
}

TEST_F(NamesChdir, TrailingChdirRecordIsNeitherMatchedNorReported) {
  add_names({"a", "-C", "d1"});
  name_gather();
  EXPECT_EQ(selected({"b"}), strings{});
  EXPECT_EQ(notfound_report(), "kipo: a not found in archive\n");
  EXPECT_EQ(errors, 1);  // each name not found counts
}

TEST_F(Names, TooManyArgsWithNamesFile) {
  f_namefile = 1;
  name_file = "list";
  kipo::optind = 1;
  char word0[] = "kipo", word1[] = "extra";
  char* argv[] = {word0, word1, nullptr};
  EXPECT_EXIT(name_init(2, argv), ::testing::ExitedWithCode(1),
              "^kipo: too many args with -T option\n$");
  // Names delivered in order by the option parser count as well.
  add_names({"-C", "d", "extra"});
  EXPECT_EXIT(name_init(1, argv), ::testing::ExitedWithCode(1),
              "^kipo: too many args with -T option\n$");
}

TEST_F(Names, NamesFileThatCannotBeOpened) {
  const std::string missing = (root_ / "missing").string();
  f_namefile = 1;
  name_file = missing.c_str();
  kipo::optind = 1;
  char word0[] = "kipo";
  char* argv[] = {word0, nullptr};
  EXPECT_EXIT(name_init(1, argv), ::testing::ExitedWithCode(2),
              "^kipo: can't open file " + missing + " : No such file or directory\n$");
}

TEST_F(Names, ChdirWithoutDirectoryWhileGathering) {
  add_names({"a", "-C"});
  EXPECT_EXIT(name_gather(), ::testing::ExitedWithCode(1), "^kipo: Missing file name after -C\n$");
  f_sorted_names = 1;
  names_reset_for_tests();
  add_names({"-C"});
  EXPECT_EXIT(name_gather(), ::testing::ExitedWithCode(1), "^kipo: Missing file name after -C\n$");
}

// Answers are read in a child whose standard input is a file of answers;
// the prompts go to standard error, where the death test sees them.
TEST_F(Names, ConfirmReadsOneAnswerALine) {
  const std::string answers = write_file("answers", "yes\nNo\nY\n\nxy\nnever ends");
  auto ask_all = [&] {
    std::FILE* in = std::freopen(answers.c_str(), "r", stdin);
    if (!in) std::exit(99);
    msg_file = stderr;
    int bits = 0;
    for (int i = 0; i < 7; ++i) bits |= confirm("extract", ("m" + std::to_string(i)).c_str()) << i;
    std::exit(bits);
  };
  // yes, no, yes, empty line, x..., the last line without newline, end of file
  EXPECT_EXIT(ask_all(), ::testing::ExitedWithCode(0b0000101),
              "^extract m0\\?extract m1\\?extract m2\\?extract m3\\?extract m4\\?"
              "extract m5\\?extract m6\\?$");
}

TEST_F(Names, ConfirmNeedsATerminalWhenTheArchiveIsStandardInput) {
  auto ask = [] {
    ::setsid();  // no controlling terminal any more
    archive = 0;
    msg_file = stderr;
    confirm("delete", "x");
  };
  EXPECT_EXIT(ask(), ::testing::ExitedWithCode(4),
              "^delete x\\?kipo: Can't read confirmation from user\n$");
}

}  // namespace
