// Shell-pattern matching with each flag, and the exclusions of --exclude and
// -X: patterns with the leading-directory rule, plain names with the
// first-occurrence rule, and exclusion files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/exclude.h"
#include "core/fnmatch.h"
#include "core/tar.h"
#include "windows/reset.h"

using namespace kipo;

namespace {

struct match_case {
  const char* pattern;
  const char* string;
  int expected;  // 0 or FNM_NOMATCH
};

void expect_matches(const std::vector<match_case>& cases, int flags) {
  for (const auto& c : cases)
    EXPECT_EQ(fnmatch(c.pattern, c.string, flags), c.expected)
        << "pattern '" << c.pattern << "' string '" << c.string << "' flags " << flags;
}

constexpr int no = FNM_NOMATCH;

}  // namespace

TEST(Fnmatch, LeadingDirectoryAsTheProgramUsesIt) {
  expect_matches(
      {
          {"*.o", "a.o", 0},
          {"*.o", "dir/a.o", 0},        // "*" crosses "/"
          {"*.o", "dir/x.o/inner", 0},  // a matched directory takes what is below it
          {"*.o", "a.oo", no},
          {"*.o", "a.o.c", no},
          {"a**b", "ab", 0},
          {"a**b", "a/b", 0},
          {"a**b", "axxb", 0},
          {"a**b", "axxc", no},
          {"a*?", "a", no},
          {"a*?", "ab", 0},
          {"?", "/", 0},
          {"?", "", no},  // the end of the string ends every attempt
          {"a?", "a", no},
          {"[a]", "", no},
          {"[!a]*", "b", 0},
          {"[!a]*", "abc", no},
          {"[^a]*", "xyz", 0},
          {"[a-c]x", "bx", 0},
          {"[a-c]x", "dx", no},
          {"[c-a]", "b", no},  // a reversed range is empty
          {"[]]", "]", 0},     // "]" first in the set is a member
          {"[!]]", "]", no},
          {"[!]]", "a", 0},
          {"[a-]", "-", 0},   // "-" before the closing "]" is a member
          {"[\\]]", "]", 0},  // an escape inside a set
          {"[\\!a]", "!", 0},
          {"[\xe0-\xef]", "\xe9", 0},  // bytes above 127 compare unsigned
          {"[ab", "[ab", 0},           // a set never closed is an ordinary "["
          {"[ab", "a", no},
          {"\\*", "*", 0},
          {"\\*", "a", no},
          {"a\\", "a\\", 0},  // a backslash ending the pattern stands for itself
          {".*", ".x", 0},
          {"*", ".hidden", 0},  // a leading "." needs no special match
          {"a/b", "a/b/c", 0},
          {"a/b", "a/bc", no},
          {"A", "a", no},  // case counts
          {"", "", 0},
          {"", "/x", 0},
          {"", "x", no},
      },
      FNM_LEADING_DIR);
}

TEST(Fnmatch, WithoutLeadingDirectoryTheWholeStringMustMatch) {
  expect_matches({{"*.o", "dir/x.o/inner", no}, {"a/b", "a/b/c", no}, {"*", "a/b", 0}}, 0);
}

TEST(Fnmatch, NoEscapeMakesBackslashOrdinary) {
  expect_matches({{"\\*", "\\xyz", 0}, {"\\*", "*", no}, {"[\\]]", "\\]", 0}, {"a\\b", "a\\b", 0}},
                 FNM_NOESCAPE);
  expect_matches({{"a\\b", "ab", 0}, {"a\\b", "a\\b", no}}, 0);
}

TEST(Fnmatch, PathnameKeepsWildcardsInsideOneComponent) {
  expect_matches({{"*", "a/b", no},
                  {"*/b", "a/b", 0},
                  {"a*", "abc", 0},
                  {"a*", "a/b", no},
                  {"a*b", "a/b", no},
                  {"a*/c", "ab/c", 0},
                  {"?", "/", no},
                  {"[/]", "/", no},
                  {"a/*/c", "a/b/c", 0}},
                 FNM_PATHNAME);
  expect_matches({{"a*", "a/b", 0}, {"*", "a/b/c", 0}, {"?", "/", no}},
                 FNM_PATHNAME | FNM_LEADING_DIR);
}

TEST(Fnmatch, PeriodMustBeMatchedLiterally) {
  expect_matches({{"*", ".x", no},
                  {"?x", ".x", no},
                  {"[.]x", ".x", no},
                  {".*", ".x", 0},
                  {"a*", "a.x", 0},
                  {"a/*", "a/.x", 0}},  // only the string's first "." without FNM_PATHNAME
                 FNM_PERIOD);
  expect_matches({{"a/*", "a/.x", no}, {"a/?x", "a/.x", no}, {"a/.*", "a/.x", 0}},
                 FNM_PERIOD | FNM_PATHNAME);
}

// Callers that pass the flags as numbers get 1 for "/" matched only by "/",
// 2 for an ordinary backslash, 4 for the leading period, 8 for the leading
// directory.
TEST(Fnmatch, FlagValuesAreTheDocumentedNumbers) {
  expect_matches({{"*", "a/b", no}, {"\\*", "*", 0}}, 1);
  expect_matches({{"\\*", "\\x", 0}, {"*", "a/b", 0}}, 2);
  expect_matches({{"*", ".x", no}}, 4);
  expect_matches({{"a", "a/b", 0}}, 8);
}

TEST(Fnmatch, RefusesUnknownFlags) {
  errno = 0;
  EXPECT_EQ(fnmatch("a", "a", 16), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fnmatch("a", "a", 15), 0);
}

class Exclude : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_for_tests();
    tar = "kipo";
    dir_ =
        std::filesystem::path(::testing::TempDir()) /
        ("exclude_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    reset_program_for_tests();
    std::filesystem::remove_all(dir_);
  }

  // add_exclude un-quotes its argument in place, so it gets a copy.
  static void add(std::string name) { add_exclude(name.data()); }

  std::string write_file(const std::string& contents) {
    const auto path = dir_ / "exclusions";
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  struct name_case {
    std::string name;
    int excluded;
  };
  static void expect_excluded(const std::vector<name_case>& cases) {
    for (const auto& c : cases)
      EXPECT_EQ(check_exclude(c.name.c_str()), c.excluded) << "'" << c.name << "'";
  }

  std::filesystem::path dir_;
};

TEST_F(Exclude, PlainNameMatchesWholeNameOrTrailingComponents) {
  add("tmp");
  expect_excluded({{"tmp", 1},
                   {"a/tmp", 1},
                   {"a/b/tmp", 1},
                   {"tmp/x", 0},
                   {"xtmp", 0},
                   {"tmp.c", 0},
                   {"a/xtmp", 0},
                   {"", 0}});
}

TEST_F(Exclude, PlainNameLooksOnlyAtItsFirstOccurrence) {
  add("b");
  expect_excluded({{"b", 1}, {"c/b", 1}, {"ab/b", 0}, {"ab", 0}});
}

TEST_F(Exclude, PatternsUseTheLeadingDirectoryRule) {
  add("*.o");
  add("[!a]*x");
  expect_excluded({{"a.o", 1},
                   {"dir/a.o", 1},
                   {"dir/x.o/inner", 1},
                   {"a.c", 0},
                   {"bx", 1},
                   {"bx/y", 1},
                   {"ax", 0}});
}

TEST_F(Exclude, RegexIsRecognisedByItsSpecialCharacters) {
  for (const char* name : {"a*", "[x]", "?", "a/b?c"}) EXPECT_EQ(is_regex(name), 1) << name;
  for (const char* name : {"", "abc", "a]b", "a\\b", "a-b"}) EXPECT_EQ(is_regex(name), 0) << name;
}

TEST_F(Exclude, EscapesAreUnquotedAndUnknownOnesKept) {
  add("a\\tb");
  add("c\\qd");
  expect_excluded({{"a\tb", 1}, {"a\\tb", 0}, {"c\\qd", 1}, {"cqd", 0}});
}

TEST_F(Exclude, NothingExcludedWithoutExclusions) { expect_excluded({{"a", 0}, {"", 0}}); }

TEST_F(Exclude, FileLinesAreTakenAsTheyAre) {
  const std::string long_name = std::string(1500, 'x') + "/core";
  add_exclude_file(
      write_file(" lead\ntrail \n\n*.bak\n" + long_name + "\nlast-without-newline").c_str());
  expect_excluded({{" lead", 1},
                   {"lead", 0},
                   {"trail ", 1},
                   {"trail", 0},
                   {"", 1},  // an empty line excludes only the empty name
                   {"a", 0},
                   {"x.bak", 1},
                   {"d/y.bak", 1},
                   {long_name, 1},
                   {"last-without-newline", 1}});
}

// A line longer than the reader's buffer must not become several exclusions,
// one of them matching names nobody asked to leave out.
TEST_F(Exclude, LongFileLineStaysOneExclusion) {
  const std::string line = std::string(1023, 'a') + "core";
  add_exclude_file(write_file(line + "\n").c_str());
  expect_excluded({{"core", 0}, {"d/core", 0}, {std::string(1023, 'a'), 0}, {line, 1}});
}

TEST_F(Exclude, FileThatCannotBeOpenedEndsWithStatus2) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EXIT(add_exclude_file(missing.c_str()), ::testing::ExitedWithCode(2),
              "^kipo: can't open " + missing + " : No such file or directory\n$");
}
