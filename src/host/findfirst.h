// The directory search of DOS (find first / find next) on a Linux file
// system: what a search for "*.*" over a directory reports, which on DOS is
// every directory and ordinary file that is neither hidden nor system.
#pragma once

#include <string>
#include <vector>

namespace kipo::host {

inline constexpr int dos_attr_hidden = 0x02;  // left out of the search
inline constexpr int dos_attr_system = 0x04;  // left out of the search

// The names that a search for directory + "*.*" reports, in the host's
// directory order and exactly as the file system holds them (no change of
// case). directory is the text before the last component of a name: empty
// for the current directory, or ending in "/" or ":". Only directories and
// ordinary files are reported (symbolic links count as what they name);
// hidden and system files, "." and ".." are not. A prefix ending in ":"
// names a DOS drive, which this host does not have: nothing is reported,
// and neither is anything for a directory that cannot be read.
std::vector<std::string> find_all_entries(const std::string& directory);

}  // namespace kipo::host
