// Directory reading: a directory's entries are captured whole when it is
// opened, so that files created or removed while it is walked do not disturb
// the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kipo {

struct dir_entry {
  std::uint64_t d_ino = 0;   // inode number of the entry
  std::size_t d_reclen = 0;  // equal to d_namlen
  std::size_t d_namlen = 0;  // length of d_name
  std::string d_name;        // the name as it is
};

struct DIR {
  std::vector<std::string> contents;  // the names, in directory order
  std::size_t current = 0;            // index of the name the next read returns
  dir_entry entry;                    // the record returned by readdir
};

// A new stream over path's entries (without "." and ".."), or null when path
// does not exist or is not a directory.
std::unique_ptr<DIR> opendir(const char* path);
// The next entry, or null at the end. Valid until the next read of the stream.
const dir_entry* readdir(DIR& stream);
// Releases the stream.
void closedir(std::unique_ptr<DIR> stream);

}  // namespace kipo
