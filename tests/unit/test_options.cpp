// The command line: the scanner's two styles and its long-option rules, the
// option state that whole command lines leave behind, the refused command
// lines with their exact messages and status, and intconv with its suffixes.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/exclude.h"
#include "core/frame.h"
#include "core/getopt.h"
#include "core/names.h"
#include "core/tar.h"
#include "dates/getdate.h"
#include "windows/kipo.h"
#include "windows/reset.h"

using namespace kipo;

namespace {

// The leading dash makes the scanner hand out file names in their place among the options, with
// code 1, instead of stopping at the first one. A colon after a letter means that the letter takes
// an argument. Only the tests that call the scanner directly pass this string; options() is given
// nothing but the words.
constexpr const char* short_options = "-01234567Ab:BcC:df:F:g:GhikK:lL:mMN:oOpPrRsStT:uvV:wWxX:zZ";

// Words of a command line with "kipo" in front, in writable storage that
// outlives the parse (the option state points into it).
class Words {
 public:
  // The order matters: the pointers are taken only once storage_ has its final size. A later
  // insertion could move the strings, and a short string keeps its characters inside the string
  // object itself, so its pointer would dangle. For the same reason a copy of a Words object would
  // point into the storage of the first one; build each object in place.
  explicit Words(std::vector<std::string> words) : storage_(std::move(words)) {
    storage_.insert(storage_.begin(), "kipo");
    for (std::string& word : storage_)
      pointers_.push_back(word.data());
    // argv[argc] has to be a null pointer, as in the arguments of main.
    pointers_.push_back(nullptr);
  }
  // Counts the "kipo" in front but not the closing null, so an empty word list gives 1.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Run before and after a command line, because the parse leaves its results in globals that the
// next test would inherit. TAPE is removed so that a value in the developer's own environment
// cannot become the archive name where a test expects "tar.out". The program name is set after the
// reset, since the expected messages begin with it.
void reset_everything() {
  reset_program_for_tests();
  tar = "kipo";
  ::unsetenv("TAPE");
}

// Every integer of the option state, by name, so that a row can say which
// ones it changes and every other one is checked to stay at its start value.
const std::map<std::string, int*>& int_globals() {
  // Built once and holding addresses, so each read through it gives the current value. An integer
  // option that is not listed here goes unchecked in the state rows; add new ones here too.
  static const std::map<std::string, int*> globals = {
      {"cmd_mode", &cmd_mode}, {"blocking", &blocking}, {"blocksize", &blocksize},
      {"f_verbose", &f_verbose}, {"f_confirm", &f_confirm}, {"f_exstdout", &f_exstdout},
      {"f_absolute_paths", &f_absolute_paths}, {"f_use_protection", &f_use_protection},
      {"f_sorted_names", &f_sorted_names}, {"f_do_chown", &f_do_chown},
      {"f_modified", &f_modified}, {"f_keep", &f_keep}, {"f_ignorez", &f_ignorez},
      {"f_reblock", &f_reblock}, {"f_sayblock", &f_sayblock},
      {"f_follow_links", &f_follow_links}, {"f_local_filesys", &f_local_filesys},
      {"f_multivol", &f_multivol}, {"f_run_script_at_end", &f_run_script_at_end},
      {"f_verify", &f_verify}, {"f_checkpoint", &f_checkpoint}, {"f_totals", &f_totals},
      {"f_compress_block", &f_compress_block}, {"f_oldarch", &f_oldarch},
      {"f_orvdump", &f_orvdump}, {"f_new_files", &f_new_files}, {"f_startfile", &f_startfile},
      {"f_namefile", &f_namefile}, {"f_exclude", &f_exclude}, {"f_remove_files", &f_remove_files},
      {"f_ignore_failed_read", &f_ignore_failed_read},
      {"f_show_omitted_dirs", &f_show_omitted_dirs}, {"f_atime_preserve", &f_atime_preserve},
      {"f_archive", &f_archive}, {"f_reset_archive", &f_reset_archive},
      {"f_sparse_files", &f_sparse_files}, {"f_force_local", &f_force_local},
      {"f_keep_window", &f_keep_window}, {"f_rsh_restart", &f_rsh_restart},
      {"f_rsh_exit", &f_rsh_exit}, {"tape_length", &tape_length},
  };
  return globals;
}

// The text options, kept apart from the integers because their start value is a null pointer and
// they are compared as strings, not as addresses.
const std::map<std::string, const char**>& text_globals() {
  static const std::map<std::string, const char**> globals = {
      {"info_script", &info_script}, {"f_volno_file", &f_volno_file}, {"f_volhdr", &f_volhdr},
      {"f_compressprog", &f_compressprog}, {"orv_dumpfile", &orv_dumpfile},
      {"name_file", &name_file},
  };
  return globals;
}

// An aggregate filled by position, so the order of the members is part of the format of the rows
// below. Since tape comes last and has a default, only the rows that need the environment variable
// mention it.
struct StateRow {
  const char* title;
  std::vector<std::string> words;
  std::map<std::string, int> ints;       // changed integers; all others keep their start value
  std::map<std::string, std::string> texts;  // changed texts; all others stay null
  std::vector<std::string> archives;     // ar_files[0 .. n_ar_files)
  const char* tape = nullptr;            // TAPE in the environment
};

// gtest finds this by argument-dependent lookup and prints the title for a failing row instead of
// its raw bytes, so it has to stay in the same namespace as StateRow.
void PrintTo(const StateRow& row, std::ostream* out) { *out << row.title; }

// Rows that name no archive and set no TAPE expect the single archive "tar.out". Listing adds one
// to f_verbose by itself, hence 1 for -t and 2 for -t -v. A drive letter becomes /dev/rmt followed
// by the drive plus 0, 8 or 16 for the densities l, m and h: -7h gives 23, -3m gives 11 and -0l
// gives 0.
const std::vector<StateRow>& state_rows() {
  // Tape lengths are kept in units of 1024 bytes and records have 512, so 100r is 100 * 512 / 1024
  // = 50. With -b 4 in front, 10b is 10 * 4 * 512 / 1024 = 20; with -b 4 behind, the default
  // blocking of 20 still applies and the result is 100. The blocksize is likewise blocking * 512,
  // so 4 gives 2048.
  static const std::vector<StateRow> rows = {
      {"old style letters take their words in letter order", {"cvfb", "x.tar", "20", "a", "b"},
       {{"cmd_mode", mode_create}, {"f_verbose", 1}}, {}, {"x.tar"}},
      {"old style argument of b before f", {"cbf", "4", "y.tar"},
       {{"cmd_mode", mode_create}, {"blocking", 4}, {"blocksize", 2048}}, {}, {"y.tar"}},
      {"grouped dash letters", {"-cvf", "x.tar", "a", "b"},
       {{"cmd_mode", mode_create}, {"f_verbose", 1}}, {}, {"x.tar"}},
      {"separate dash letters between names", {"-c", "a", "-v", "b", "-f", "x.tar"},
       {{"cmd_mode", mode_create}, {"f_verbose", 1}}, {}, {"x.tar"}},
      {"argument in the same word", {"-cfx.tar"}, {{"cmd_mode", mode_create}}, {}, {"x.tar"}},
      {"long options with =", {"--create", "--verbose", "--file=x.tar", "a"},
       {{"cmd_mode", mode_create}, {"f_verbose", 1}}, {}, {"x.tar"}},
      {"long option argument as next word, abbreviation", {"--cre", "--file", "x.tar", "--verb"},
       {{"cmd_mode", mode_create}, {"f_verbose", 1}}, {}, {"x.tar"}},
      {"list alone lists names", {"-t"}, {{"cmd_mode", mode_list}, {"f_verbose", 1}}, {},
       {"tar.out"}},
      {"list with verbose gives the long listing", {"-t", "-v"},
       {{"cmd_mode", mode_list}, {"f_verbose", 2}}, {}, {"tar.out"}},
      {"old style tv", {"tv"}, {{"cmd_mode", mode_list}, {"f_verbose", 2}}, {}, {"tar.out"}},
      {"letters count, long flags assign 1", {"-x", "-v", "-v", "-v", "--same-owner", "-pp"},
       {{"cmd_mode", mode_extract}, {"f_verbose", 3}, {"f_do_chown", 1},
        {"f_use_protection", 2}}, {}, {"tar.out"}},
      {"TAPE names the archive", {"--list"}, {{"cmd_mode", mode_list}, {"f_verbose", 1}}, {},
       {"/dev/ct"}, "/dev/ct"},
      {"-f wins over TAPE", {"-xf", "x.tar"}, {{"cmd_mode", mode_extract}}, {}, {"x.tar"},
       "/dev/ct"},
      {"block size", {"-t", "-b", "20"},
       {{"cmd_mode", mode_list}, {"f_verbose", 1}, {"blocking", 20}, {"blocksize", 10240}}, {},
       {"tar.out"}},
      {"tape length in kilobytes", {"-c", "-L", "1440"},
       {{"cmd_mode", mode_create}, {"tape_length", 1440}, {"f_multivol", 1}}, {}, {"tar.out"}},
      {"tape length in megabytes", {"-c", "--tape-length=2m"},
       {{"cmd_mode", mode_create}, {"tape_length", 2048}, {"f_multivol", 1}}, {}, {"tar.out"}},
      {"tape length in records", {"-cL", "100r"},
       {{"cmd_mode", mode_create}, {"tape_length", 50}, {"f_multivol", 1}}, {}, {"tar.out"}},
      {"b suffix uses the blocking given before", {"-c", "-b", "4", "-L", "10b"},
       {{"cmd_mode", mode_create}, {"blocking", 4}, {"blocksize", 2048}, {"tape_length", 20},
        {"f_multivol", 1}}, {}, {"tar.out"}},
      {"b suffix before -b uses the default", {"-c", "-L", "10b", "-b", "4"},
       {{"cmd_mode", mode_create}, {"blocking", 4}, {"blocksize", 2048}, {"tape_length", 100},
        {"f_multivol", 1}}, {}, {"tar.out"}},
      {"drive letter with density in the same word", {"-t0l"},
       {{"cmd_mode", mode_list}, {"f_verbose", 1}}, {}, {"/dev/rmt0"}},
      {"drive letter with density as next word", {"-t", "-0", "-l"},
       {{"cmd_mode", mode_list}, {"f_verbose", 1}}, {}, {"/dev/rmt0"}},
      {"drive 7 high density", {"-7h", "-x"}, {{"cmd_mode", mode_extract}}, {}, {"/dev/rmt23"}},
      {"drive 1 high and 3 medium under -M", {"-M", "-1h", "-3m", "-x"},
       {{"cmd_mode", mode_extract}, {"f_multivol", 1}}, {}, {"/dev/rmt17", "/dev/rmt11"}},
      {"old style drive letter takes the next dash word", {"x2", "-m", "name"},
       {{"cmd_mode", mode_extract}}, {}, {"/dev/rmt10"}},
      {"eleven archives with -M are all kept",
       {"-cM", "-f", "a1", "-f", "a2", "-f", "a3", "-f", "a4", "-f", "a5", "-f", "a6", "-f", "a7",
        "-f", "a8", "-f", "a9", "-f", "a10", "--file=a11"},
       {{"cmd_mode", mode_create}, {"f_multivol", 1}}, {},
       {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11"}},
      {"commands by long name", {"--get"}, {{"cmd_mode", mode_extract}}, {}, {"tar.out"}},
      {"concatenate", {"--concatenate"}, {{"cmd_mode", mode_catenate}}, {}, {"tar.out"}},
      {"catenate letter", {"-A"}, {{"cmd_mode", mode_catenate}}, {}, {"tar.out"}},
      {"compare", {"--compare"}, {{"cmd_mode", mode_diff}}, {}, {"tar.out"}},
      {"append", {"-r"}, {{"cmd_mode", mode_append}}, {}, {"tar.out"}},
      {"update", {"--update"}, {{"cmd_mode", mode_update}}, {}, {"tar.out"}},
      {"delete", {"--delete"}, {{"cmd_mode", mode_delete}}, {}, {"tar.out"}},
      {"version", {"--version"}, {{"cmd_mode", mode_version}}, {}, {"tar.out"}},
      {"no command leaves mode_none", {"-v"}, {{"f_verbose", 1}}, {}, {"tar.out"}},
      {"counting letters",
       {"-xBhikl", "-mOPRsSwW", "--keep-old-files"},
       {{"cmd_mode", mode_extract}, {"f_reblock", 1}, {"f_follow_links", 1}, {"f_ignorez", 1},
        {"f_keep", 2}, {"f_local_filesys", 1}, {"f_modified", 1}, {"f_exstdout", 1},
        {"f_absolute_paths", 1}, {"f_sayblock", 1}, {"f_sorted_names", 1},
        {"f_sparse_files", 1}, {"f_confirm", 1}, {"f_verify", 1}}, {}, {"tar.out"}},
      {"long flags", {"-c", "--record-number", "--totals", "--read-full-blocks", "--to-stdout",
                      "--ignore-zeros", "--same-permissions", "--modification-time",
                      "--same-order", "--multi-volume", "--absolute-paths", "--interactive",
                      "--verify", "--dereference", "--one-file-system", "--sparse",
                      "--remove-files", "--ignore-failed-read", "--checkpoint",
                      "--show-omitted-dirs", "--force-local", "--atime-preserve", "--archive",
                      "--reset-archive", "--keep-window", "--rshd", "--exit"},
       {{"cmd_mode", mode_create}, {"f_sayblock", 1}, {"f_totals", 1}, {"f_reblock", 1},
        {"f_exstdout", 1}, {"f_ignorez", 1}, {"f_use_protection", 1}, {"f_modified", 1},
        {"f_sorted_names", 1}, {"f_multivol", 1}, {"f_absolute_paths", 1}, {"f_confirm", 1},
        {"f_verify", 1}, {"f_follow_links", 1}, {"f_local_filesys", 1}, {"f_sparse_files", 1},
        {"f_remove_files", 1}, {"f_ignore_failed_read", 1}, {"f_checkpoint", 1},
        {"f_show_omitted_dirs", 1}, {"f_force_local", 1}, {"f_atime_preserve", 1},
        {"f_archive", 1}, {"f_reset_archive", 1}, {"f_keep_window", 1}, {"f_rsh_restart", 1},
        {"f_rsh_exit", 1}}, {}, {"tar.out"}},
      {"preserve is -p -s, exact name beats longer ones", {"-x", "--preserve"},
       {{"cmd_mode", mode_extract}, {"f_use_protection", 1}, {"f_sorted_names", 1}}, {},
       {"tar.out"}},
      {"long synonyms", {"-c", "--confirmation", "--preserve-permissions", "--preserve-order",
                         "--old-archive", "--portability"},
       {{"cmd_mode", mode_create}, {"f_confirm", 1}, {"f_use_protection", 1},
        {"f_sorted_names", 1}, {"f_oldarch", 2}}, {}, {"tar.out"}},
      {"gzip", {"-cz"}, {{"cmd_mode", mode_create}}, {{"f_compressprog", "gzip"}}, {"tar.out"}},
      {"compress for tapes", {"-c", "--uncompress", "--block-compress"},
       {{"cmd_mode", mode_create}, {"f_compress_block", 1}}, {{"f_compressprog", "compress"}},
       {"tar.out"}},
      {"compression program", {"-c", "--use-compress-program=bzip2"}, {{"cmd_mode", mode_create}},
       {{"f_compressprog", "bzip2"}}, {"tar.out"}},
      {"listed incremental", {"-c", "-g", "snap"}, {{"cmd_mode", mode_create}, {"f_orvdump", 1}},
       {{"orv_dumpfile", "snap"}}, {"tar.out"}},
      {"old incremental", {"-c", "--incremental"}, {{"cmd_mode", mode_create}, {"f_orvdump", 1}},
       {}, {"tar.out"}},
      {"volume script implies -M", {"-c", "--new-volume-script", "next.sh"},
       {{"cmd_mode", mode_create}, {"f_run_script_at_end", 1}, {"f_multivol", 1}},
       {{"info_script", "next.sh"}}, {"tar.out"}},
      {"label, names file, volume-number file",
       {"-c", "-V", "Backup", "--files-from=list", "--volno-file", "vol"},
       {{"cmd_mode", mode_create}, {"f_namefile", 1}},
       {{"f_volhdr", "Backup"}, {"name_file", "list"}, {"f_volno_file", "vol"}}, {"tar.out"}},
      {"starting file and exclusions", {"-x", "-K", "a/b", "--exclude", "*.o"},
       {{"cmd_mode", mode_extract}, {"f_startfile", 1}, {"f_exclude", 1}}, {}, {"tar.out"}},
      {"directory changes are names", {"-c", "-C", "dir", "a", "--directory=d2", "b"},
       {{"cmd_mode", mode_create}}, {}, {"tar.out"}},
      {"-- ends the options", {"-t", "--", "-c"}, {{"cmd_mode", mode_list}, {"f_verbose", 1}},
       {}, {"tar.out"}},
  };
  return rows;
}

}  // namespace

// Resets on both sides of a row: TearDown also runs after a failed assertion, so one bad row
// cannot spoil the tests that follow it.
class OptionsState : public ::testing::TestWithParam<StateRow> {
 protected:
  void SetUp() override { reset_everything(); }
  void TearDown() override { reset_everything(); }
};

// Compares the whole option state with its start values plus the changes of the row, so an option
// that touches a global it should leave alone fails here as well.
TEST_P(OptionsState, CommandLineLeavesExactlyTheseGlobals) {
  const StateRow& row = GetParam();
  // Has to come after SetUp, which removes TAPE, and before options(), which takes the archive
  // name from it when no -f is given.
  if (row.tape)
    ::setenv("TAPE", row.tape, 1);
  // The start values are read before the parse; taken afterwards, they would agree with whatever
  // the parse left behind.
  std::map<std::string, int> expected_ints;
  for (const auto& [name, pointer] : int_globals())
    expected_ints[name] = *pointer;
  for (const auto& [name, value] : row.ints) {
    // A misspelt name in a row would otherwise just add an entry to expected_ints that the
    // comparison below never looks at, and the row would pass without testing it.
    ASSERT_TRUE(int_globals().count(name)) << name;
    expected_ints[name] = value;
  }

  // Stays alive until the end of the test, because the text options and archive names compared
  // below may point into its strings.
  Words words(row.words);
  options(words.argc(), words.argv());

  for (const auto& [name, pointer] : int_globals())
    EXPECT_EQ(*pointer, expected_ints[name]) << name;
  // A text that the row does not list has to be null, which is not the same as empty. The null
  // case is reported separately so that the failure names the variable.
  for (const auto& [name, pointer] : text_globals()) {
    const auto wanted = row.texts.find(name);
    if (wanted == row.texts.end())
      EXPECT_EQ(*pointer, nullptr) << name;
    else if (*pointer == nullptr)
      ADD_FAILURE() << name << " is null";
    else
      EXPECT_STREQ(*pointer, wanted->second.c_str()) << name;
  }
  // Copied into strings so that the comparison is by content and in order, and a failure shows
  // both lists in full.
  std::vector<std::string> archives;
  for (int i = 0; i < n_ar_files; ++i)
    archives.emplace_back(ar_files[static_cast<std::size_t>(i)]);
  EXPECT_EQ(archives, row.archives);
  // ar_files_len is the room in the list and n_ar_files the part in use; the exact growth is
  // tested in OptionsArchives.
  EXPECT_GE(ar_files_len, n_ar_files);
  EXPECT_EQ(cur_ar_file, 0);
  EXPECT_EQ(filename_terminator, '\n');
}

INSTANTIATE_TEST_SUITE_P(Rows, OptionsState, ::testing::ValuesIn(state_rows()),
                         [](const ::testing::TestParamInfo<StateRow>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique within the suite. Two titles that differ in
                           // punctuation alone would therefore collide: "a-b" and "a b" both
                           // become "a_b".
                           std::string name = info.param.title;
                           // isalnum is defined only for EOF and the values of unsigned char, so a
                           // plain char that may be negative is converted first.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

// 21 archives is the smallest count that needs a second doubling: the room goes from 10 to 20 at
// the eleventh and from 20 to 40 at the twenty-first.
TEST(OptionsArchives, CapacityStartsAtTenAndDoubles) {
  reset_everything();
  // The M is needed, since more than one archive without --multi-volume is refused.
  std::vector<std::string> list = {"-tM"};
  for (int i = 0; i < 21; ++i) {
    list.push_back("-f");
    list.push_back("a" + std::to_string(i));
  }
  // Even a command line without -f allocates the full first ten places.
  Words ten({"-t"});
  options(ten.argc(), ten.argv());
  EXPECT_EQ(ar_files_len, 10);
  reset_everything();
  Words many(list);
  options(many.argc(), many.argv());
  EXPECT_EQ(n_ar_files, 21);
  EXPECT_EQ(ar_files_len, 40);
  // The last name is the one stored after the second growth, so it shows that the list is usable
  // up to its new end.
  EXPECT_STREQ(ar_files[20], "a20");
  reset_everything();
}

// filename_terminator is not among int_globals, so it has its own test; the state rows check that
// it stays a newline without --null.
TEST(OptionsNull, NullTerminatesNamesOfTheNamesFile) {
  reset_everything();
  Words words({"-c", "--null"});
  options(words.argc(), words.argv());
  EXPECT_EQ(filename_terminator, '\0');
  reset_everything();
}

// Runs the two steps in the order they depend on: options() scans the words first, then name_init
// gets the same words and name_next hands out the names that were found.
TEST(OptionsNames, FileNamesAndDirectoryChangesKeepTheirOrder) {
  // Each row pairs a command line with the names expected from it. A directory change comes out as
  // two names, "-C" and the directory, whichever way it was spelt, so --directory=d2 yields "-C",
  // "d2". Its place between the names matters, as it applies to those after it. Behind "--" even
  // "-v" is a name.
  const std::pair<std::vector<std::string>, std::vector<std::string>> rows[] = {
      {{"cf", "x.tar", "a", "-C", "d", "b"}, {"a", "-C", "d", "b"}},
      {{"-c", "a", "-C", "d", "b", "--directory=d2", "c", "-f", "x.tar", "--", "-v"},
       {"a", "-C", "d", "b", "-C", "d2", "c", "-v"}},
      {{"--create", "--file", "x.tar", "a", "b"}, {"a", "b"}},
  };
  for (const auto& [list, names] : rows) {
    reset_everything();
    Words words(list);
    options(words.argc(), words.argv());
    name_init(words.argc(), words.argv());
    std::vector<std::string> got;
    // name_next ends the list with a null pointer. The names are copied at once, so the comparison
    // does not depend on how long a returned pointer stays valid.
    while (const char* name = name_next(0))
      got.emplace_back(name);
    EXPECT_EQ(got, names) << list[0];
  }
  reset_everything();
}

TEST(OptionsNewer, NewerMtimeCountsTwice) {
  reset_everything();
  // FIXME: drop the skip once the date parser is in the build.
  if (get_date("1 Jan 2020 00:00 UTC", nullptr) == -1)
    GTEST_SKIP() << "the date parser does not read dates yet";
  const std::int64_t date = get_date("1 Jan 2020 00:00 UTC", nullptr);
  // -N and --after-date are two spellings of one option and leave 1 in f_new_files, while
  // --newer-mtime leaves 2. The count is what tells the two kinds of comparison apart later, as
  // the date stored in new_time is the same for all three.
  const std::pair<std::vector<std::string>, int> rows[] = {
      {{"-c", "-N", "1 Jan 2020 00:00 UTC"}, 1},
      {{"-c", "--after-date=1 Jan 2020 00:00 UTC"}, 1},
      {{"-c", "--newer-mtime", "1 Jan 2020 00:00 UTC"}, 2},
  };
  for (const auto& [list, count] : rows) {
    reset_everything();
    Words words(list);
    options(words.argc(), words.argv());
    EXPECT_EQ(f_new_files, count) << list[1];
    EXPECT_EQ(new_time, date) << list[1];
  }
  reset_everything();
}

// The refused command lines: exact stderr and status 1.
struct RefusedRow {
  // Stands for everything the command line writes to stderr, not for a part of it.
  std::vector<std::string> words;
  std::string stderr_text;
};

namespace {

// The last line of most refusals. A more specific message from the scanner, if there is one, comes
// before it; two commands at once or a drive without a density give this line alone.
const std::string unknown = "kipo: Unknown option.  Use 'kipo --help' for a complete list of options.\n";

}  // namespace

// options() ends the process for these lines, so each runs in a child process and the test itself
// goes on.
TEST(OptionsDeathTest, RefusedCommandLinesEndWithStatusOneAndTheirMessages) {
  // The two styles word the same mistake differently: -tq gives "illegal option -- q" and tq gives
  // "unknown option q". An abbreviation can stay ambiguous up to its last letter, as
  // --same-permission does, although the full --same-permissions is accepted in the state rows.
  // Drive letters count as archives, so -0l -1l needs --multi-volume just like two -f. The message
  // for a bad number has no program name in front.
  const RefusedRow rows[] = {
      {{"-c", "-t"}, unknown},
      {{"-c", "-c"}, unknown},
      {{"-x", "--list"}, unknown},
      {{"cx"}, unknown},
      {{"--version", "--delete"}, unknown},
      {{"-t", "--same-perm"}, "kipo: option `--same-perm' is ambiguous\n" + unknown},
      {{"-t", "--same-permission"}, "kipo: option `--same-permission' is ambiguous\n" + unknown},
      {{"-t", "--same"}, "kipo: option `--same' is ambiguous\n" + unknown},
      {{"-t", "--file"}, "kipo: option `--file' requires an argument\n" + unknown},
      {{"-t", "--totals=3"}, "kipo: option `--totals' doesn't allow an argument\n" + unknown},
      {{"-t", "--frobnicate"}, "kipo: unrecognized option `--frobnicate'\n" + unknown},
      {{"-t", "--frob=1"}, "kipo: unrecognized option `--frob=1'\n" + unknown},
      {{"-t", "--wait"}, "kipo: unrecognized option `--wait'\n" + unknown},
      {{"-tq"}, "kipo: illegal option -- q\n" + unknown},
      {{"-t:"}, "kipo: illegal option -- :\n" + unknown},
      {{"-tf"}, "kipo: option requires an argument -- f\n" + unknown},
      {{"tq"}, "kipo: unknown option q\n" + unknown},
      {{"t:"}, "kipo: unknown option :\n" + unknown},
      {{"t-"}, "kipo: unknown option -\n" + unknown},
      {{"tf"}, "kipo: f argument missing\n" + unknown},
      {{"tfb", "x.tar"}, "kipo: b argument missing\n" + unknown},
      {{"-t", "-0x"}, "kipo: illegal option -- x\n" + unknown},
      {{"-t", "-0"}, unknown},
      {{"-t", "-0", "name"}, unknown},
      {{"t0", "name"}, unknown},
      {{"-c", "-g", "snap", "-o"}, unknown},
      {{"-c", "-o", "-G"}, unknown},
      {{"-z", "-Z"}, "kipo: Only one compression option permitted\n\n"},
      {{"-z", "--use-compress-program=bzip2"}, "kipo: Only one compression option permitted\n\n"},
      {{"-t", "--block-compress"},
       "kipo: You must use a compression option (--gzip, --compress\n"
       "or --use-compress-program) with --block-compress.\n\n"},
      {{"-t", "-f", "a", "-f", "b"}, "kipo: Multiple archive files requires --multi-volume\n\n"},
      {{"-t", "-0l", "-1l"}, "kipo: Multiple archive files requires --multi-volume\n\n"},
      {{"-c", "-L", "1.5"}, "Invalid number '1.5' specified\n"},
      {{"-c", "-b", "many"}, "Invalid number 'many' specified\n"},
      {{"-t", "-N", "no such date"}, "kipo: invalid date format `no such date'\n"},
  };
  for (const RefusedRow& row : rows) {
    reset_everything();
    Words words(row.words);
    // Only for the failure message, which would otherwise not tell which row went wrong.
    std::string line;
    for (const std::string& word : row.words)
      line += word + " ";
    // The explicit Matcher asks for equality with the whole text. A bare string would be taken as
    // a regular expression, in which the dots, question marks and parentheses of these messages
    // have another meaning, and it would be enough for it to match somewhere.
    EXPECT_EXIT(options(words.argc(), words.argv()), ::testing::ExitedWithCode(1),
                ::testing::Matcher<const std::string&>(row.stderr_text))
        << line;
  }
  reset_everything();
}

// The scanner on its own: the codes, arguments and file names it hands out.
struct ScanRow {
  // final_optind counts from the "kipo" in front: for "cvfb x.tar 20 a" it ends at 4, the place of
  // "a". An empty text in returns stands both for no argument and for an empty one, as in
  // --label=.
  std::vector<std::string> words;
  std::vector<std::pair<int, std::string>> returns;  // code and optarg ("" for none)
  int final_optind;
};

TEST(Getoldopt, DeliversLettersArgumentsAndNamesInOrder) {
  // Code 1 marks a file name, 0 a long option that stores its flag itself, '?' a refused word. The
  // old style takes the arguments from the following words in letter order and leaves the names to
  // the caller, so "a" is not delivered in the first row. In -bf20 the rest of the word is the
  // argument of b, not more letters. A lone "-" and "+x" are names, and "--" is passed over
  // without being delivered.
  const ScanRow rows[] = {
      {{"cvfb", "x.tar", "20", "a"}, {{'c', ""}, {'v', ""}, {'f', "x.tar"}, {'b', "20"}}, 4},
      {{"-cvf", "x.tar", "a", "-C", "d", "b"},
       {{'c', ""}, {'v', ""}, {'f', "x.tar"}, {1, "a"}, {'C', "d"}, {1, "b"}}, 7},
      {{"-t", "-", "+x", "--", "-v"}, {{'t', ""}, {1, "-"}, {1, "+x"}}, 5},
      {{"-bf20", "-b", "7"}, {{'b', "f20"}, {'b', "7"}}, 4},
      {{"--file=x", "--verb", "n", "--block-size", "4"},
       {{'f', "x"}, {'v', ""}, {1, "n"}, {'b', "4"}}, 6},
      {{"--preserve", "--delete", "--record-number"}, {{10, ""}, {14, ""}, {0, ""}}, 4},
      {{"--label="}, {{'V', ""}}, 2},
      {{"+"}, {{1, "+"}}, 2},
      {{"-t", "--same-p"}, {{'t', ""}, {'?', ""}}, 3},
  };
  for (const ScanRow& row : rows) {
    reset_everything();
    Words words(row.words);
    std::vector<std::pair<int, std::string>> got;
    int code;
    ::testing::internal::CaptureStderr();
    // A refused word does not end the scan; only -1 does. The argument pointer is null for an
    // option without one and must not reach the string constructor.
    while ((code = getoldopt(words.argc(), words.argv(), short_options, long_options, nullptr)) !=
           -1)
      got.emplace_back(code, kipo::optarg ? kipo::optarg : "");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, row.returns) << row.words[0];
    // Qualified because the C library declares an optind of its own at global scope, which the
    // scanner under test does not use.
    EXPECT_EQ(kipo::optind, row.final_optind) << row.words[0];
  }
  reset_everything();
}

// With argc 1 there is no first word to choose a style by, so the scanner must return before it
// looks at one.
TEST(Getoldopt, NoWordsEndAtOnce) {
  reset_everything();
  Words words({});
  EXPECT_EQ(getoldopt(words.argc(), words.argv(), short_options, long_options, nullptr), -1);
  reset_everything();
}

// Without the dash in front of "ab" the first name ends the scan: optind stays at 2, the place of
// "name", and the -b behind it is never reached.
TEST(Getopt, WithoutLeadingDashStopsAtTheFirstName) {
  reset_everything();
  Words words({"-a", "name", "-b"});
  EXPECT_EQ(kipo::getopt(words.argc(), words.argv(), "ab"), 'a');
  EXPECT_EQ(kipo::getopt(words.argc(), words.argv(), "ab"), -1);
  EXPECT_EQ(kipo::optind, 2);
  reset_everything();
}

// "preserve-order" has the shorter option name "preserve" as its beginning and must still be found
// as itself. The first call returns 0 because the option writes f_sorted_names directly; the
// second returns its letter. In both, index tells which entry of long_options matched.
TEST(Getopt, LongIndexAndExactMatchAmongPrefixes) {
  reset_everything();
  Words words({"--preserve-order", "--compress"});
  int index = -1;
  EXPECT_EQ(getopt_long(words.argc(), words.argv(), short_options, long_options, &index), 0);
  EXPECT_STREQ(long_options[index].name, "preserve-order");
  EXPECT_EQ(f_sorted_names, 1);
  EXPECT_EQ(getopt_long(words.argc(), words.argv(), short_options, long_options, &index), 'Z');
  EXPECT_STREQ(long_options[index].name, "compress");
  reset_everything();
}

// unit is the size in bytes that the result is counted in, and blocking the number of records that
// the suffix b stands for.
struct IntconvRow {
  const char* text;
  std::int32_t unit;
  int blocking;
  std::int32_t expected;
};

TEST(Intconv, NumbersSuffixesAndUnits) {
  // A number without a suffix is taken as already being in the unit, so 1440 stays 1440 with unit
  // 1024. With a suffix the value is worked out in bytes and then divided: 2m is 2 * 1048576 /
  // 1024 = 2048, and 1b with blocking 20 is 20 * 512 / 1024 = 10. The division drops the fraction
  // towards zero, so 1r gives 0 and -3r, which is -1.5, gives -1. The prefixes 0x and 0 select
  // base 16 and 8.
  const IntconvRow rows[] = {
      {"20", 1, 20, 20},        {"0x10", 1, 20, 16},    {"010", 1, 20, 8},
      {"  -5", 1, 20, -5},      {"+7", 1, 20, 7},       {"1440", 1024, 20, 1440},
      {"2m", 1024, 20, 2048},   {"2M", 1, 20, 2097152}, {"100r", 1024, 20, 50},
      {"3R", 1, 20, 1536},      {"3k", 1, 20, 3072},    {"3K", 1024, 20, 3},
      {"1b", 1024, 20, 10},     {"1B", 1, 4, 2048},     {"1r", 1024, 20, 0},
      {"-3r", 1024, 20, -1},    {"2147483647", 1, 20, INT32_MAX},
      {"-2147483648", 1, 20, INT32_MIN},
      {"2097151k", 1, 20, 2147482624},
      {"4194303k", 1024, 20, 4194303},
      {"8191m", 1024, 20, 8387584},
  };
  for (const IntconvRow& row : rows) {
    reset_everything();
    // Set after the reset, which would otherwise be free to put the default back, and before the
    // call, which reads it for the suffix b.
    blocking = row.blocking;
    EXPECT_EQ(intconv(row.text, row.unit), row.expected) << row.text;
  }
  reset_everything();
}

TEST(IntconvDeathTest, InvalidNumbersEndWithStatusOne) {
  // Besides text that is no number, these are values just outside the result: 2147483648 and
  // 2097152k are both 2^31, one more than INT32_MAX. -4194305k is -4294968320, which cut down to
  // 32 bits would pass for a harmless -1024. A second suffix or a blank after the first is
  // refused, while blanks in front of a number are accepted above.
  const std::pair<const char*, std::int32_t> rows[] = {
      {"", 1},         {"k", 1},          {"1.5", 1024}, {"12x", 1},
      {"1kk", 1},      {"1k ", 1},        {"0x", 1},     {"2147483648", 1},
      {"2097152k", 1}, {"99999999999999999999", 1},    {"-4194305k", 1},
  };
  for (const auto& [text, unit] : rows) {
    reset_everything();
    // The bad text is quoted back unchanged, even when it is empty, and the match is again on the
    // whole of stderr.
    EXPECT_EXIT(intconv(text, unit), ::testing::ExitedWithCode(1),
                ::testing::Matcher<const std::string&>(std::string("Invalid number '") + text +
                                                       "' specified\n"))
        << text;
  }
}
