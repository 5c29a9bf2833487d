// Shell-pattern matching for the name list and the exclusions.
#pragma once

namespace kipo {

inline constexpr int FNM_PATHNAME = 1 << 0;    // wildcards do not match "/"
inline constexpr int FNM_NOESCAPE = 1 << 1;    // backslash is an ordinary character
inline constexpr int FNM_PERIOD = 1 << 2;      // a leading "." must be matched literally
inline constexpr int FNM_LEADING_DIR = 1 << 3; // a match may be followed by "/" and anything
inline constexpr int FNM_NOMATCH = 1;

// 0 when string matches pattern, FNM_NOMATCH when not, -1 (errno EINVAL) for
// flags above the lowest four bits.
int fnmatch(const char* pattern, const char* string, int flags);

}  // namespace kipo
