// The reading loop and listing.
#pragma once

namespace kipo {

// Reads the archive member by member and hands each selected member to do_something.
void read_and(void (*do_something)());
// Lists the member in hand.
void list_archive();

}  // namespace kipo
