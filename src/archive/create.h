// Creating archives.
#pragma once

namespace kipo {

// Writes a new archive from the names of the name list.
void create_archive();

}  // namespace kipo
