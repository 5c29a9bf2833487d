// Exclusions given with --exclude and -X: plain names and shell patterns, and
// the question whether a name is excluded.
#pragma once

namespace kipo {

// Un-quotes name in place and files it as a pattern or a plain name.
void add_exclude(char* name);
// Reads exclusions from file, one per line; "-" is standard input.
void add_exclude_file(const char* file);
// 1 when name contains "*", "[" or "?".
int is_regex(const char* name);
// 1 when name is excluded.
int check_exclude(const char* name);

// Resets the exclusions (unit tests).
void exclude_reset_for_tests();

}  // namespace kipo
