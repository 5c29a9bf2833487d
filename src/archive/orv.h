// Incremental dumps: the snapshot file, the directory records and the
// directory-contents texts that travel as the data of 'D' members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kipo {

// The directory-contents text of dir as it stands now: entries of a flag
// character ('Y', 'N' or 'D'), a name and a NUL, sorted by name, ended by an
// empty entry, so that the text's size is that of a 'D' member's data.
// device is the device of the walk (0 when no walk is in progress). Nothing
// when the directory cannot be opened (after a message) or has no entries.
std::optional<std::string> get_dir_contents(const char* dir, std::int64_t device);

}  // namespace kipo
