// Directory reading: a directory's entries are captured whole when it is
// opened, so that a walk can recurse while its parent stream is open and
// files created or removed while it is walked do not disturb the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kipo {

struct dir_entry {
  std::uint64_t d_ino = 0;   // always 0: the status record carries the inode
  std::size_t d_reclen = 0;  // equal to d_namlen
  std::size_t d_namlen = 0;  // length of d_name
  std::string d_name;        // the name as the file system holds it
};

struct DIR {
  std::vector<std::string> contents;  // the names, in directory order
  std::size_t current = 0;            // index of the name the next read returns
  dir_entry entry;                    // the record returned by readdir
};

// A new stream over the entries of path (the current directory when path
// is empty), taken at this moment in the host's directory order, with the
// names unchanged. "." and ".." are among them, like any other name, and so
// are hidden and system files; callers skip "." and "..". A symbolic link to
// a directory is opened as that directory.
// Returns null when path does not exist (errno set), is not a directory
// (errno left as it was) or cannot be read (errno set).
std::unique_ptr<DIR> opendir(const char* path);
// The next entry, or null at the end. Valid until the next read of the stream.
const dir_entry* readdir(DIR& stream);
// Releases the stream.
void closedir(std::unique_ptr<DIR> stream);

}  // namespace kipo
