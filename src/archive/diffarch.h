// Comparing the archive with the file system, and verifying after writing.
#pragma once

namespace kipo {

// Prepares comparison (the comparison buffer).
void diff_init();
// Compares the member in hand with the file system.
void diff_archive();

}  // namespace kipo
