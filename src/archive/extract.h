// Extracting members.
#pragma once

namespace kipo {

// Prepares extraction (the umask and super-user rules).
void extr_init();
// Extracts the member in hand.
void extract_archive();

}  // namespace kipo
