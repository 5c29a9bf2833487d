// Extracting members: the extract command's action in the reading loop,
// which turns each member back into a file, directory, link or node and
// gives it the member's owner, times, mode and DOS attributes; and the
// creation of the missing directories on the way to a member.
#pragma once

#include <string>
#include <string_view>

namespace kipo {

// Takes the start time of the run (the access time given to extracted
// files) and whether this process is the super-user. Runs once before the
// first member.
void extr_init();

// Ends the extraction: every directory extracted as a member gets its
// modification time (unless -m) and its mode, now that its contents are in.
// Runs once after the last member.
void extr_finish();

// Extracts the member in hand (head, hstat, current_file_name; head not yet
// released) and consumes it: its header, extended sparse records and data.
// Problems are reported, and a member that could not be extracted counts in
// errors; its data are passed over, so the next member is read from its
// header. Failures to set the owner, times or mode of what was made are
// only reported. When the archive ends inside the member's data, the file
// is closed without its times and the run ends with ex_badarch. Without -P
// a member (or hard-link target) with a ".." component, a symbolic link on
// its path, or a last component that is a settings file is not extracted,
// and a symbolic link, FIFO, socket or device at the member's own name is
// replaced instead of opened. Nothing is ever written onto the archive.
// A symbolic-link member becomes a symbolic link; without -P one whose
// target is absolute or climbs above the extraction directory is refused.
// A directory member's mode (exactly the member's under -p, else through
// the umask) and time wait for extr_finish; the directory is made open to
// its owner meanwhile, so that it can be filled.
void extract_archive();

// Given a name whose creation has just failed, with errno as the failure
// left it: when errno is ENOENT, creates the missing directories on the way
// to path (mode 0777, owner as the member's for the super-user, listed under
// -vv), walking them as the safe path layer does (extract_path.h): without
// -P the walk stops at a symbolic link. Returns the number of directories
// made; 0 means the caller must give up. errno is the same on return as on
// entry.
int make_dirs(const std::string& path);

// True when one of the "/"-separated components of name is "..": a name
// that could reach above the directory of the extraction.
bool climbs_above(std::string_view name);

// True when a symbolic link at the extraction name name (which climbs above
// nothing, see climbs_above) whose target is target would lead outside the
// extraction directory: the target is absolute, or its ".." components,
// counted from the directory that holds the link, go above the top.
// "a/../x" stays inside, "a/../../x" leaves.
bool link_target_leaves(std::string_view name, std::string_view target);

// True when the last component of name (trailing "/" left out) is the
// settings file KIPO.INI, in any letter case: one taken from an archive
// would change every later run in the directory it lands in.
bool names_settings_file(std::string_view name);

// The refusals that the renames of mangled names share with members, each
// with its message: a name that is a settings file (unless -P), and a name
// that is the archive being read.
void report_settings_file(const std::string& name);
void report_the_archive(const std::string& name);

// Forgets the start time, the super-user flag and the one-time notice (unit
// tests).
void extract_reset_for_tests();

}  // namespace kipo
