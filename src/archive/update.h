// Appending, updating, concatenating and deleting.
#pragma once

namespace kipo {

// -r, -u and -A: reads to the end of the archive and writes behind it.
void update_archive();
// --delete: removes the named members and rewrites the rest in place.
void junk_archive();

}  // namespace kipo
