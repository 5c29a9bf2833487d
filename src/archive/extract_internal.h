// What the files of extraction share: the member in hand as extraction sees
// it, and the helpers that report on it and give it its status. Private to
// extract.cpp and extract_links.cpp.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "archive/extract_path.h"
#include "archive/tar_header.h"

namespace kipo::extraction {

// The member in hand as extraction sees it. The header itself may move to
// the buffer's save area while data are read, so what is needed of it is
// copied here first.
struct member {
  std::string full_name;  // the name in the archive
  std::string name;       // the extraction name: full_name without leading "/" unless -P
  char type = lf_normal;
  bool has_extended = false;  // extended sparse records follow the header
  bool map_read = false;      // ... and have been consumed with the map
  bool failed = false;        // not extracted, or not whole: counts in errors
};

extern bool we_are_root;  // the effective user is the super-user

// name without its leading "/"s unless -P; give_notice says so once a run.
std::string without_leading_slashes(const std::string& name, bool give_notice);

// A directory the walk to a member made (name's first length characters):
// the member's owner's for the super-user, listed under -vv.
void note_made_directory(const std::string& name, std::size_t length);

// Refuses the member because link, on the path to its name, is a symbolic link.
void refuse_link_on_path(member& m, const std::string& link);

// Reports a walk to the member's name that failed: a symbolic link on the
// way refuses the member; any other failure is the creation's own, given as
// failure (a format with the extraction name).
void report_walk_failure(member& m, const path_place& at, const char* failure);

// Refuses the member because its name is the archive being read.
void refuse_the_archive(member& m);

// Clears the way for a new entry at the member's name: the archive is never
// replaced, and (without -P or -k) a symbolic link, FIFO, socket or device
// there is removed rather than opened or followed. False when the member is
// not to be extracted, after the message.
bool make_room(member& m, const path_place& at);

// The access and modification times an extracted member gets.
void member_times(struct timespec (&times)[2]);

void report_chown_failure(const std::string& name);

// Owner, times, mode and DOS attributes of an extracted file or node at
// name, found at at. Only reported when they fail: the member itself is there.
void set_file_status(const std::string& name, const path_place& at);

// The members that are links or nodes (extract_links.cpp). Each consumes
// the member's records; what fails is reported and marks the member failed.
void extract_link(member& m);
void extract_symlink(member& m);
void extract_node(member& m);

}  // namespace kipo::extraction
