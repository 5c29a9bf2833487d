// Incremental dumps: the snapshot file, the directory records and the
// directory-contents texts that travel as the data of 'D' members, the
// collection of the incremental name list before create writes anything, and
// the restore step that deletes what a dumped directory no longer held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

namespace kipo {

struct name_entry;

// One directory known to the snapshot file or met in this run.
struct dir_record {
  std::string name;                     // the directory's path as used in the archive
  std::optional<std::string> dir_text;  // set (empty) once the directory is met in this run
  std::uint64_t dev = 0;                // device of the directory
  std::uint64_t ino = 0;                // inode number of the directory
  int all_new = 0;                      // 1: every file of the directory is archived
};

extern std::forward_list<dir_record> dir_list;  // every record, the newest first
extern std::int64_t this_time;                  // -g: run time, the next run's reference time

// Prepares the name list for an incremental create, before anything is
// written: gathers the names (reading the snapshot under -g), adds "." when
// there are none, gives every directory its contents text and an entry for
// each subdirectory below it, sorts the list (directories given by the user
// first, then by name) and, under -g, checks that the snapshot can be
// written. Failures of single names are reported and leave them unexpanded.
void collect_and_sort_names();

// Takes this_time from the clock, then reads the snapshot file orv_dumpfile
// (relative to the start directory) into dir_list; without -N its first line
// becomes the reference time (f_new_files 1). A missing file is a first dump
// and says nothing; any other failure is "Can't open %s" and reads nothing.
void read_dir_file();

// Writes the snapshot file orv_dumpfile (relative to the start directory):
// this_time, then "dev ino name" for every record met in this run, names
// quoted where needed. A failure is "Can't write to %s"; the run goes on.
void write_dir_file();

// Makes a record (all_new 0) at the head of dir_list and returns it.
dir_record& add_dir(const char* name, std::uint64_t dev, std::uint64_t ino,
                    std::optional<std::string> text);

// The newest record named exactly name, or null.
dir_record* get_dir(const char* name);

// The directory-contents text of dir as it stands now: entries of a flag
// character ('Y', 'N' or 'D'), a name and a NUL, sorted by name, ended by an
// empty entry, so that the text's size is that of a 'D' member's data.
// device is the device of the walk for --one-file-system (0 when no walk is
// in progress: nothing is then foreign). Subdirectories get records in
// dir_list (new ones reported under -v). Nothing when the directory cannot
// be opened (after a message) or has no entries.
std::optional<std::string> get_dir_contents(const char* dir, std::int64_t device);

// Stores the contents of dir in its (first) name-list entry and adds an entry
// for every subdirectory, recursively, each with its own contents and the
// directory change of dir's entry. Nothing happens when dir has no entry.
void add_dir_entries(const char* dir, std::int64_t device);

// The order of the incremental name list: found entries first, then by
// name in byte order. Negative, 0 or positive.
int name_cmp(const name_entry* a, const name_entry* b);

// Two contents entries by their names, the flag characters not counted.
// Negative, 0 or positive.
int dirent_cmp(std::string_view a, std::string_view b);

// 1 for "." and "..", else 0.
int is_dot_or_dotdot(const char* name);

// Extract's step for a directory member under -G/-g, before the directory is
// made: the member's data is its contents text, and every entry the
// directory now holds that the text does not name is deleted (asked for
// under -w, listed under -v; a failure is reported and counts in errors).
// skip is the number of leading characters of current_file_name that are
// not part of the local path. Consumes the member's data. Only names read
// from the directory itself are deleted, so the text can never reach
// outside it; a member without contents data deletes nothing. Without -P
// the directory is reached through no symbolic link: a link on the way or
// in its place deletes nothing, after a message, counted. A text of more
// than 16 MiB is not used (message, counted). When the archive ends inside
// the text, nothing is deleted and the run ends with ex_badarch.
void orv_restore(std::size_t skip);

// Removes path: a file (a symbolic link itself, never what it names), or a
// directory with everything below it, each entry removed relative to its
// directory's descriptor. Without -P the directories of path are walked
// without following a link. 0 on success, 1 on the first failure. The
// archive being read is never removed ("%s: is the archive being read; not
// deleted").
int recursively_delete(const char* path);

// Forgets the records, the contents texts and this_time (unit tests).
void orv_reset_for_tests();

}  // namespace kipo
