// The name list: the names given on the command line or in a -T file, the -C
// directory changes among them, matching of archive members against them in
// unsorted and sorted mode, the names never found, and the -w question.
#pragma once

#include <cstdio>
#include <string>

namespace kipo {

// One requested name (or a chdir record carrying only a directory change).
struct name_entry {
  name_entry* next = nullptr;          // next entry of the list
  int length = 0;                      // length of name, without a trailing "/" when plain
  int found = 0;                       // set when a member matched the entry
  bool check_first_char = false;       // name starts with an ordinary character
  bool is_pattern = false;             // name holds "*", "[" or "?": a shell pattern
  const char* change_dir = nullptr;    // directory to change to on a match, or null
  const char* dir_contents = nullptr;  // directory-contents text of the incremental dump
  bool is_chdir_only = false;          // a chdir record: no name
  char* name = nullptr;                // the name, NUL-terminated
};

extern name_entry* namelist;       // first entry, null when empty (every member selected)
extern name_entry* namelast;       // last entry
extern name_entry* orv_list_name;  // cursor of name_from_list, null: start at namelist

// True when the archive arrives on standard input, so that the answers of
// confirm must come from the terminal. The record buffer, which sits above
// the name list, sets it when the program starts; while it is null the
// archive is taken for a file.
extern bool (*archive_on_stdin_hook)();

// Appends a name (not copied; it must outlive the name list) to the names
// taken before the command line's remaining words. The option parser gives
// every file name, and "-C" followed by the directory for each -C.
void name_add(const char* name);
// Keeps the argument vector whose words from optind on are names. With -T
// opens the names file; file names besides -T end the program with ex_usage
// ("too many args with -T option"), a names file that cannot be opened with
// ex_badfile.
void name_init(int argc, char** argv);
// The next name, un-quoted, or null at the end of the names. The text stays
// valid until the next call. With do_chdirs nonzero, "-C" and its directory
// are carried out with dos_chdir and not returned; a directory that cannot
// be entered is reported, counted in errors and stops the names (null from
// then on, see names_stopped). "-C" lines of a -T file read under --null are
// ordinary names. A name with an unknown escape ends the names (reported
// once, counted in errors).
const char* name_next(int do_chdirs);
// Closes the -T stream unless it is standard input.
void name_close();
// Unsorted: appends an entry for every remaining name. Sorted: loads the
// next name into the one-name buffer; leaves namelist alone when no name is
// left. "-C" without a directory ends the program with ex_usage.
void name_gather();
// Makes and appends an entry for name, or a chdir record (no name) when name
// is null; "-C" takes the directory and the name to add from name_next.
// Returns the entry; no memory ends the program with ex_system.
name_entry* addname(const char* name);
// 1 when the member is selected (marking the entry found and changing to its
// directory), else 0. An empty list selects everything. A plain name with a
// trailing "/" selects what the name without it selects. A directory that
// cannot be entered is reported and counted, stops the names and gives 0:
// the reading loop then ends (names_stopped).
int name_match(const char* member);
// Reports every name that matched nothing ("%s not found in archive"), each
// counted in errors, forgets the list, and in sorted mode reports the names
// not read yet. After a stop nothing is reported.
void names_notfound();
// True once a -C directory could not be entered: the names after it are not
// handled, and the command ends as after its last name.
bool names_stopped();
// Hook called by update before the archive is read; does nothing.
void name_expand();
// The entry that accepts the member, or null; marks nothing, changes no
// directory (sorted mode still advances past found names).
name_entry* name_scan(const char* member);
// The name of the next entry not yet found, after marking it and changing to
// its directory; null when none is left, and from a directory that cannot be
// entered on (reported, counted, the names stopped).
const char* name_from_list();
// Resets the name_from_list cursor and every found flag.
void blank_name_list();
// A new "%s/%s" of the two, to be released with std::free; no memory ends
// the program with ex_system.
char* new_name(const char* dir, const char* name);
// Asks "%s %s?" on msg_file and returns 1 for an answer starting with y or Y,
// else 0. Answers come from standard input, or from the terminal when the
// archive is read from standard input; no terminal ends with ex_system.
int confirm(const char* action, const char* name);
// Reads characters up to filename_terminator or end of file into buffer.
// Returns the name (buffer's text), or null at end of file with nothing read.
const char* read_name_from_file(std::string& buffer, std::FILE* stream);

// Resets the name list state (unit tests).
void names_reset_for_tests();

}  // namespace kipo
