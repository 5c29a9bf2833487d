// The name list: the names given on the command line or in a -T file, the -C
// directory changes among them, matching of archive members against them in
// unsorted and sorted mode, the names never found, and the -w question.
#pragma once

#include <cstdio>

namespace kipo {

// One requested name (or a chdir record carrying only a directory change).
struct name_entry {
  name_entry* next = nullptr;      // next entry of the list
  int length = 0;                  // length of name
  int found = 0;                   // set when a member matched the entry
  bool check_first_char = false;   // name starts with an ordinary character
  bool is_pattern = false;         // name holds "*", "[" or "?": a shell pattern
  const char* change_dir = nullptr;     // directory to change to on a match, or null
  const char* dir_contents = nullptr;   // directory-contents text of the incremental dump
  bool is_chdir_only = false;      // a chdir record: no name
  char* name = nullptr;            // the name, NUL-terminated
};

extern name_entry* namelist;       // first entry, null when empty
extern name_entry* namelast;       // last entry

// Appends a name (not copied) to the names given before the list is built.
void name_add(const char* name);
// Keeps the argument vector for the names; with -T opens the names file.
void name_init(int argc, char** argv);
// The next name, or null at the end; with do_chdirs, "-C" pairs are carried out.
const char* name_next(int do_chdirs);
// Closes the -T stream unless it is standard input.
void name_close();
// Builds the list (unsorted) or loads the next name (sorted).
void name_gather();
// Makes and appends an entry for name (a chdir record when null).
name_entry* addname(const char* name);
// 1 when the member is selected, else 0.
int name_match(const char* member);
// Reports the names that matched nothing.
void names_notfound();
// Hook called by update before the archive is read; does nothing.
void name_expand();
// The entry matching the member, or null; marks nothing.
name_entry* name_scan(const char* member);
// The next entry not yet found: marked, its directory changed to; null at the end.
const char* name_from_list();
// Resets the name_from_list cursor and every found flag.
void blank_name_list();
// A new "%s/%s" of the two.
char* new_name(const char* dir, const char* name);
// Asks "%s %s?" and returns 1 for yes, 0 for no.
int confirm(const char* action, const char* name);
// Reads up to filename_terminator into buffer (grown by 100 when full);
// null at end of file with nothing read.
char* read_name_from_file(char*& buffer, std::size_t& size, FILE* stream);

// Resets the name list state (unit tests).
void names_reset_for_tests();

}  // namespace kipo
