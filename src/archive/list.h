// The reading loop that list, extract and compare share, the list command
// and the listing line of a member.
#pragma once

#include <cstdint>

namespace kipo {

extern int listing_width;  // long listing: columns for owner, group and size; only grows

// Reads the archive member by member: opens it for reading, hands each
// selected member (and every 'V', 'M', 'N' member) to do_something with the
// header in hand, passes over the others, crosses damaged regions with their
// messages (each region counted in errors), and closes the archive, then
// reports the names not found. A -C directory that cannot be entered ends the
// reading at the member that needed it. do_something must consume the member.
void read_and(void (*do_something)());

// The list command's action: lists the member in hand and passes over its data.
void list_archive();

// Writes the listing line of the header in hand to msg_file: the name
// (f_verbose 1) or the long form (f_verbose above 1).
void print_header();

// Under -vv, the line for a directory that extraction creates, showing the
// first length characters of path.
void pr_mkdir(const char* path, int length, unsigned mode);

// Writes the nine permission characters of mode and a NUL into text.
void demode(unsigned mode, char* text);

// Resets listing_width (unit tests).
void list_reset_for_tests();

}  // namespace kipo
