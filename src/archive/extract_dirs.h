// The directories of an extraction whose modification times and modes wait
// until the whole archive has been read: a time set at once would change
// again with every member put inside, and a mode without owner write or
// search would keep out the members that follow.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace kipo {

// What an extracted directory is to become once the archive has been read.
struct directory_status {
  mode_t mode = 0;                // the mode to set, when set_mode
  bool set_mode = false;
  struct timespec times[2] = {};  // access and modification time, when set_times
  bool set_times = false;
};

// Remembers that the directory name (an extraction name, taken from the
// current directory as it is now) is to get status when
// apply_directory_statuses runs. When a directory is named several times,
// the last member's status wins.
void defer_directory_status(const std::string& name, const directory_status& status);

// Follows a rename made during the extraction (a mangled-names table):
// remembered directories named from, or below it, taken from the current
// directory, are named from to instead.
void rename_directory_statuses(const std::string& from, const std::string& to);

// Gives every remembered directory its status, deepest first, so that the
// mode of a directory never keeps the walk out of one below it. Each is
// found again through the safe path layer (extract_path.h), from the
// directory its name was taken from: without -P a directory that has become
// a symbolic link meanwhile is left alone. Failures are reported, not
// counted. Forgets them all; the current directory is the same on return.
void apply_directory_statuses();

// Forgets every remembered directory without setting anything (a new run,
// unit tests).
void forget_directory_statuses();

}  // namespace kipo
