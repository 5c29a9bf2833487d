// Command-line splitting, wildcard matching and expansion in a real directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tar.h"
#include "dos/dosargs.h"
#include "host/dosattr.h"
#include "host/findfirst.h"
#include "windows/reset.h"

using namespace kipo;

namespace {

std::vector<std::string> words_of(const arg_vector& argv) {
  EXPECT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), nullptr);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    out.emplace_back(argv[i]);
  return out;
}

// The words that parse_option makes of line.
std::vector<std::string> split(const std::string& line) {
  arg_vector argv;
  parse_option(keep_word(line), argv);
  return argv.empty() ? std::vector<std::string>{} : words_of(argv);
}

// The words that add_arg makes of word.
std::vector<std::string> expand(const std::string& word) {
  arg_vector argv;
  add_arg(keep_word(word), argv);
  return words_of(argv);
}

// The entries of directory in the order readdir gives them, as prefix + name,
// keeping those that keep accepts.
template <typename Keep>
std::vector<std::string> in_directory_order(const std::string& directory,
                                            const std::string& prefix, Keep keep) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  EXPECT_NE(dir, nullptr);
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (keep(name))
      names.push_back(prefix + name);
  }
  if (dir)
    ::closedir(dir);
  return names;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test runs inside a fresh temporary directory of its own.
class DosArgsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "dosargs.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    reset_program_for_tests();
  }
  static void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(name) << content;
  }

  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

}  // namespace

TEST(DosArgsMatch, FollowsTheMatchingTable) {
  struct Case {
    const char* text;
    const char* pattern;
    int expected;
  };
  const std::vector<Case> cases = {
      // Ordinary characters, compared with their case.
      {"abc", "abc", 1}, {"abc", "abd", 0}, {"ab", "abc", 0}, {"abc", "ab", 0},
      {"", "", 1}, {"ABC", "abc", 0},
      // A backslash takes the next character literally; a final one is itself.
      {"a*c", "a\\*c", 1}, {"abc", "a\\*c", 0}, {"a?", "a\\?", 1}, {"ab", "a\\?", 0},
      {"[x]", "\\[x]", 1}, {"x", "\\[x]", 0}, {"a\\", "a\\", 1}, {"a", "a\\", 0},
      {"\\", "\\\\", 1},
      // "?" is one character of any kind, never the end of the text.
      {"a", "?", 1}, {"/", "?", 1}, {"", "?", 0}, {"ab", "?", 0}, {"ab", "?*", 1},
      {"", "?*", 0},
      // "*" is any sequence, "/" and the empty one included.
      {"", "*", 1}, {"abc", "*", 1}, {"a/b", "*", 1}, {".profile", "*", 1},
      {"abc", "a*", 1}, {"abc", "*c", 1}, {"ac", "a*c", 1}, {"abbc", "a*c", 1},
      {"abd", "a*c", 0}, {"abc", "*b", 0}, {"abcbc", "*bc", 1}, {"sub/a.c", "*.c", 1},
      {"ab", "ab**", 1}, {"", "**", 1}, {"ab", "a**b", 1}, {"abc.c", "*.[ch]", 1},
      {"abc.o", "*.[ch]", 0},
      // Sets, ranges and negation.
      {"b", "[abc]", 1}, {"d", "[abc]", 0}, {"a", "[a-c]", 1}, {"c", "[a-c]", 1},
      {"d", "[a-c]", 0}, {"d", "[!a-c]", 1}, {"b", "[!a-c]", 0}, {"!", "[a!]", 1},
      {"d", "[a-c-e]", 1}, {"m", "[z-a]", 0}, {"\xe9", "[\xe0-\xef]", 1},
      {"\\", "[\\]", 1}, {"", "[!a]", 0}, {"", "[a]", 0},
      // A "-" with nothing before it is no member.
      {"-", "[-a]", 0}, {"a", "[-a]", 1}, {"-", "[!-]", 1},
      // A "]" right after "-" is the upper end and does not close the set.
      {"]", "[+-]]", 1}, {"A", "[+-]]", 1}, {"a", "[+-]]", 0}, {"x", "[+-]x]", 1},
      // Otherwise the first "]" closes: "]" is never a member.
      {"]", "[]]", 0}, {"]]", "[]]", 0}, {"a]", "[a]]", 1},
      // An empty set matches nothing, an empty negated set any one character.
      {"a", "[]", 0}, {"", "[]", 0}, {"a", "[!]", 1}, {"]", "[!]", 1}, {"", "[!]", 0},
      {"ab", "[!]", 0},
      // An unclosed set ends with the pattern; so does a cut-off range.
      {"b", "[abc", 1}, {"d", "[abc", 0}, {"ab", "[abc", 0}, {"a", "a[", 0}, {"ab", "a[", 0},
      {"a", "[a-", 1}, {"b", "[a-", 0}, {"b", "[!a-", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wild_match(c.text, c.pattern), c.expected)
        << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
}

TEST(DosArgsBasename, TakesTheLastComponentAfterSlashOrColon) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"plain", "plain"}, {"a/b/c", "c"},   {"c:x", "x"},      {"a:b/c:d", "d"},
      {"a\\b", "a\\b"},   {"C:\\BIN\\KIPO", "\\BIN\\KIPO"},    {"dir/", ""}, {"", ""},
  };
  for (const auto& [name, base] : cases)
    EXPECT_STREQ(kipo::basename(name), base) << name;
}

TEST_F(DosArgsDir, SplitsWordsWithBothKindsOfQuotes) {
  touch("a.c");  // single quotes must keep *.c from matching it
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"KIPO -cvf x.tar \"my dir\"", {"KIPO", "-cvf", "x.tar", "my dir"}},
      {"a\tb\nc\vd\fe\rf  g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"   lead trail   ", {"lead", "trail"}},
      {"", {}},
      {" \t ", {}},
      {"\"a b\"c", {"a b", "c"}},          // glued text after a double quote
      {"\"a b\"\"c d\"", {"a b", "c d"}},
      {"x \"open to the end", {"x", "open to the end"}},
      {"\"\" x", {"", "x"}},
      {"\"it's\"", {"it's"}},
      {"'*.c' x", {"*.c", "x"}},
      {"'a b' c", {"a b", "c"}},
      {"'a'b c", {"a", "b", "c"}},         // glued text after a single quote
      {"'a'\"b c\"", {"a", "b c"}},
      {"'open to the end", {"open to the end"}},
      {"'' x", {"'", "x"}},              // the close is looked for from the second character
      {"'", {""}},
      {"ab\"c d", {"ab\"c", "d"}},          // quotes inside a word are kept
      {"*.c", {"a.c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split(c.line), c.words) << c.line;
}

TEST_F(DosArgsDir, ExpandsInDirectoryOrderWithDotAndCaseRules) {
  for (const char* name : {"b.c", "a.c", "zz.c", "m.h", ".dot.c", ".profile", "Up.C", "x.cc"})
    touch(name);
  std::filesystem::create_directory("sub");
  std::filesystem::create_directory("Sub");
  touch("sub/one.c");
  touch("sub/two.c");
  touch("sub/.three.c");
  touch("Sub/four.c");

  const auto plain_c = [](const std::string& n) { return ends_with(n, ".c") && n[0] != '.'; };
  EXPECT_EQ(expand("*.c"), in_directory_order(".", "", plain_c));
  EXPECT_EQ(expand("sub/*.c"), in_directory_order("sub", "sub/", plain_c));
  EXPECT_EQ(expand("Sub/*.c"), std::vector<std::string>{"Sub/four.c"});
  EXPECT_EQ(expand(".*"), in_directory_order(".", "", [](const std::string& n) {
              return n[0] == '.' && n != "." && n != "..";
            }));
  EXPECT_EQ(expand("sub/.*.c"), std::vector<std::string>{"sub/.three.c"});
  EXPECT_EQ(expand("[ab].c"), in_directory_order(".", "", [](const std::string& n) {
              return n == "a.c" || n == "b.c";
            }));
  // Names keep their case; a word matches only as it was typed.
  EXPECT_EQ(expand("*.C"), std::vector<std::string>{"Up.C"});
  EXPECT_EQ(expand("up.*"), std::vector<std::string>{"up.*"});
  // Directories are found like files.
  EXPECT_EQ(expand("?ub"), in_directory_order(".", "", [](const std::string& n) {
              return n == "sub" || n == "Sub";
            }));
  // No match, or a wildcard behind a backslash: the word goes on unchanged.
  for (const char* word : {"*.xyz", "\\*.c", "nosuch/*.c", "c:*.c", "*/one.c"})
    EXPECT_EQ(expand(word), std::vector<std::string>{word});
  EXPECT_EQ(expand("plain"), std::vector<std::string>{"plain"});
  // A single-quoted word is literal; its closing quote is looked for from
  // the second character after the opening one.
  const std::pair<const char*, const char*> literal[] = {
      {"'*.c'", "*.c"}, {"'*.c", "*.c"}, {"''", "'"}, {"'''", "'"}, {"'a''", "a"},
      {"'", ""},        {"'x'y'", "x"},
  };
  for (const auto& [word, result] : literal)
    EXPECT_EQ(expand(word), std::vector<std::string>{result}) << word;
}

TEST_F(DosArgsDir, LeavesOutHiddenSystemFifosAndDanglingLinks) {
  for (const char* name : {"plain.c", "hidden.c", "system.c", "archive.c", "readonly.c"})
    touch(name);
  ASSERT_EQ(host::set_dos_attributes("hidden.c", 0x02), 0) << "no user xattrs here";
  ASSERT_EQ(host::set_dos_attributes("system.c", 0x24), 0);
  ASSERT_EQ(host::set_dos_attributes("archive.c", 0x20), 0);
  ASSERT_EQ(host::set_dos_attributes("readonly.c", 0x01), 0);
  ASSERT_EQ(::symlink("plain.c", "link.c"), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling.c"), 0);
  ASSERT_EQ(::mkfifo("fifo.c", 0600), 0);
  std::filesystem::create_directory("hiddendir.c");
  ASSERT_EQ(host::set_dos_attributes("hiddendir.c", 0x12), 0);

  std::vector<std::string> found = expand("*.c");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"archive.c", "link.c", "plain.c", "readonly.c"}));
  EXPECT_EQ(expand("hidden*"), std::vector<std::string>{"hidden*"});
}

TEST_F(DosArgsDir, FindsEveryEntryOfALongDirectoryName) {
  // A name far longer than a DOS path still expands.
  const std::string deep(200, 'd');
  const std::string file = deep + "/" + std::string(150, 'f') + ".c";
  std::filesystem::create_directory(deep);
  touch(file);
  EXPECT_EQ(expand(deep + "/*.c"), std::vector<std::string>{file});
  EXPECT_EQ(host::find_all_entries(deep + "/").size(), 1u);
}

TEST_F(DosArgsDir, GrowsTheVectorPastManyWords) {
  for (int i = 0; i < 150; ++i)
    touch("f" + std::to_string(i));
  std::string line;
  for (int i = 0; i < 70; ++i)
    line += "w" + std::to_string(i) + " ";
  line += "f*";
  const std::vector<std::string> words = split(line);
  ASSERT_EQ(words.size(), 220u);
  EXPECT_EQ(words[69], "w69");
  EXPECT_EQ(words[70][0], 'f');
}

TEST_F(DosArgsDir, SecondPassExpandsWhatTheFirstKeptLiteral) {
  touch("a.c");
  touch("list", "w1 \"w 2\"\n");
  arg_vector first;
  std::string line = "KIPO '*.c' '@list' *.c 'c*'";
  parse_option(line.data(), first);
  EXPECT_EQ(words_of(first), (std::vector<std::string>{"KIPO", "*.c", "@list", "a.c", "c*"}));

  char* const program = first[0];
  const arg_vector second = expargs(static_cast<int>(first.size() - 1), first.data());
  EXPECT_EQ(words_of(second), (std::vector<std::string>{"kipo", "a.c", "w1", "w 2", "a.c", "c*"}));
  EXPECT_STREQ(tar, "kipo");
  EXPECT_STREQ(program, "kipo");  // lower-cased in place
}

TEST_F(DosArgsDir, SecondPassNamesTheProgramByItsLastComponent) {
  std::string path = "C:/TOOLS/KIPO.EXE";
  char* argv[] = {path.data(), nullptr};
  const arg_vector words = expargs(1, argv);
  EXPECT_EQ(words_of(words), std::vector<std::string>{"kipo.exe"});
  EXPECT_STREQ(tar, "kipo.exe");
  EXPECT_EQ(path, "C:/TOOLS/kipo.exe");
}

TEST_F(DosArgsDir, ArgumentFilesAreReadInPlaceAndToAnyDepth) {
  touch("a.c");
  touch("outer", "one @inner\nfour *.c");  // last line without newline
  touch("inner", "two\n\n  @innermost\n");
  touch("innermost", "'three *'\n");
  EXPECT_EQ(split("x @outer y @innermost"),
            (std::vector<std::string>{"x", "one", "two", "three *", "four", "a.c", "y",
                                      "three *"}));
}

TEST_F(DosArgsDir, ArgumentFileFailuresAreFatal) {
  touch("self", "@self\n");
  touch("ping", "@pong\n");
  touch("pong", "@ping\n");
  touch("long", std::string(1022, 'x') + "\n");
  std::filesystem::create_directory("adir");
  tar = "kipo";
  const auto fails = [](const char* line) { split(line); };
  EXPECT_EXIT(fails("@nosuch"), ::testing::ExitedWithCode(1),
              "^\nkipo: Can't open argument file nosuch\n$");
  EXPECT_EXIT(fails("@adir"), ::testing::ExitedWithCode(1), "Can't open argument file adir\n");
  EXPECT_EXIT(fails("@long"), ::testing::ExitedWithCode(1),
              "^\nkipo: Argument file long line too large\n$");
  EXPECT_EXIT(fails("@self"), ::testing::ExitedWithCode(1), "Argument file self names itself");
  EXPECT_EXIT(fails("@ping"), ::testing::ExitedWithCode(1), "Argument file ping names itself");
  tar = "";
  EXPECT_EXIT(args_fatal("memory exhausted"), ::testing::ExitedWithCode(1),
              "^\nmemory exhausted\n$");
}

TEST_F(DosArgsDir, TheSameArgumentFileMayComeTwice) {
  touch("twice", "w\n");
  touch("both", "@twice\n@twice\n");
  EXPECT_EQ(split("@both @twice"), (std::vector<std::string>{"w", "w", "w"}));
}
